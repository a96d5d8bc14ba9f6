// Reading the arguments of Redis commands: names, option words and unsigned numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::network::redis_service {

// One command as it arrived: the name first, then the arguments, each any bytes.
using Command = std::vector<std::string>;

// An unsigned 64-bit decimal number: an optional single "+" and one or more ASCII digits,
// nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// A name or option word as text (each invalid UTF-8 sequence replaced by U+FFFD) with its
// ASCII letters upper-cased (lower-cased for lower_word).
std::string upper_word(std::string_view bytes);
std::string lower_word(std::string_view bytes);

}  // namespace zududor::network::redis_service
