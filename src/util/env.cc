#include "util/env.h"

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

}  // namespace zududor::env
