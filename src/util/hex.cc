/*
 * Converts bytes to hexadecimal text and back; decoding stops at the first bad digit and returns a
 * message instead of partial output.
 */
#include "util/hex.h"

#include <fmt/format.h>

namespace zududor::util {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character whose code point is the byte's value, in UTF-8.
std::string byte_as_char(unsigned char b) {
  // Two-byte UTF-8 covers the rest of the range: 0xE9 becomes C3 A9, so the error message stays
  // valid text.
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would shift to a negative index into kDigits.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::expected<std::string, std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    // Meaningful only when a digit is invalid. The high digit wins if both are: "zz" reports
    // position 0, "0z" position 1.
    const std::size_t bad = hi < 0 ? i : i + 1;
    if (hi < 0 || lo < 0) {
      return std::unexpected(
          fmt::format("Invalid character '{}' at position {}", byte_as_char(static_cast<unsigned char>(text[bad])), bad));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace zududor::util
