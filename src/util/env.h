// Reading the process environment as text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zududor::env {

// The value of the environment variable `name`, verbatim (not trimmed), or nullopt when it is
// unset or its value is not valid UTF-8. An empty value is returned as an empty string.
std::optional<std::string> var(const char* name);

// The number the setting `name` holds, given its value `text` (as var() reads it): `fallback`
// when unset, else a decimal number from `min` to `max`, or the refusal
// "invalid {name}: {text quoted} is not a decimal number from {min} to {max}".
std::expected<std::uint64_t, std::string> number_setting(const char* name, const std::optional<std::string>& text,
                                                         std::uint64_t fallback, std::uint64_t min, std::uint64_t max);

}  // namespace zududor::env
