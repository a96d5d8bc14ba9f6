/*
 * Reads numbers and words byte by byte against ASCII ranges, so that the locale has no say in what
 * counts as a digit or a letter.
 */
#include "network/redis_service/arguments.h"

#include "util/text.h"

namespace zududor::network::redis_service {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap: at value 1844674407370955161 a digit 5
    // passes and gives 2^64 - 1, a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string upper_word(std::string_view bytes) {
  std::string word = text::from_utf8_lossy(bytes);
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

std::string lower_word(std::string_view bytes) {
  std::string word = text::from_utf8_lossy(bytes);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

}  // namespace zududor::network::redis_service
