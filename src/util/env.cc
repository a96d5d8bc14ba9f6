/*
 * Turns environment variables into settings in two steps: one function fetches the text, the other
 * parses that text into a bounded number or a refusal message.
 */
#include "util/env.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "util/text.h"

namespace zududor::env {

std::optional<std::string> var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<std::uint64_t, std::string> number_setting(const char* name, const std::optional<std::string>& text,
                                                         std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  // The fallback is returned as is, without a range check.
  if (!text) return fallback;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto parsed = std::from_chars(text->data(), end, value);
  // Parsing must consume the whole text: "12k" stops at the k and is refused, as are "+5", " 5"
  // and overflow.
  if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end || value < min || value > max) {
    return std::unexpected(
        fmt::format("invalid {}: {} is not a decimal number from {} to {}", name, text::debug_str(*text), min, max));
  }
  return value;
}

}  // namespace zududor::env
