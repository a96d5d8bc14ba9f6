/*
 * Tests a key, then its value, against the write limits; when both are too large only the key is
 * reported.
 */
#include "network/service/kv_limits.h"

#include <fmt/format.h>

namespace zududor::network::service {

std::optional<std::string> size_refusal(std::string_view key, std::string_view value) {
  // A key of exactly 1024 bytes passes.
  if (key.size() > kMaxKeyBytes) {
    return fmt::format("key of {} bytes exceeds the limit of {} bytes", key.size(), kMaxKeyBytes);
  }
  if (value.size() > kMaxValueBytes) {
    return fmt::format("value of {} bytes exceeds the limit of {} bytes", value.size(), kMaxValueBytes);
  }
  return std::nullopt;
}

}  // namespace zududor::network::service
