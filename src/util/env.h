// Reading the process environment as text.
#pragma once

#include <optional>
#include <string>

namespace zududor::env {

// The value of the environment variable `name`, verbatim (not trimmed), or nullopt when it is
// unset or its value is not valid UTF-8. An empty value is returned as an empty string.
std::optional<std::string> var(const char* name);

}  // namespace zududor::env
