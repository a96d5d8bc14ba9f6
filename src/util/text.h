// Small formatting helpers for the texts this system prints: quoted debug renderings of
// strings, byte lists and optional values, and the top-level error report of a program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::text {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` without the white space (the Unicode White_Space characters, in UTF-8) at either end.
std::string_view trim_whitespace(std::string_view s);

// The first fault of a byte string that is not well-formed UTF-8.
struct Utf8Fault {
  std::size_t valid_up_to = 0;        // bytes of valid text before the fault
  std::optional<std::size_t> length;  // bytes of the invalid sequence; none when the input ends inside one
  // "invalid utf-8 sequence of {length} bytes from index {valid_up_to}", or
  // "incomplete utf-8 byte sequence from index {valid_up_to}" for a cut-off sequence.
  std::string describe() const;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view s);

// The words of `s`: the pieces between runs of white space (as for trim_whitespace), in
// order, with no empty piece.
std::vector<std::string_view> split_whitespace(std::string_view s);

// `s` as valid UTF-8: each maximal ill-formed part (a byte that cannot start a sequence, or
// the longest start of a sequence that is cut short) becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view s);

// The text between double quotes with escapes: \" \\ \n \r \t \0, other control characters
// as \u{1b}; invalid UTF-8 bytes as \x80. Printable non-ASCII text is kept as is.
std::string debug_str(std::string_view s);

// A path rendered like debug_str.
inline std::string debug_path(const std::filesystem::path& p) { return debug_str(p.native()); }

// A byte string as a list of decimal values: [1, 2, 255].
std::string debug_bytes(std::span<const std::uint8_t> bytes);
inline std::string debug_bytes(std::string_view bytes) {
  return debug_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Items already rendered, joined as a list: [a, b, c].
std::string debug_list(const std::vector<std::string>& items);

// Some(<rendered>) or None.
std::string debug_option(const std::optional<std::string>& rendered);
// Some("text") or None.
std::string debug_option_str(const std::optional<std::string_view>& value);

// The report a program writes to standard error when its main task fails:
//   "Error: <message>"                                   with no causes,
//   "...\n\nCaused by:\n    <cause>"                     with one cause,
//   "...\n\nCaused by:\n    0: <c0>\n    1: <c1>"        with several.
// No trailing newline.
std::string error_report(std::string_view message, const std::vector<std::string>& causes = {});

}  // namespace zududor::text
