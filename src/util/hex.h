// Hexadecimal text of byte strings.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zududor::util {

// Two lowercase digits per byte, most significant first; "" for the empty string.
std::string to_hex(std::string_view bytes);

// The bytes of `text` (digits 0-9, a-f, A-F, two per byte), or why it is not hexadecimal:
// "Odd number of digits" (checked first), or "Invalid character '{c}' at position {i}" for
// the first offending byte, scanning pairs from the start (a byte above 0x7F is shown as the
// character whose code is that byte's value).
std::expected<std::string, std::string> from_hex(std::string_view text);

}  // namespace zududor::util
