/*
 * Converts an applied Raft index to and from its stored bytes.
 */
#include "db/applied_index.h"

#include "util/coding.h"

namespace zududor::db {

std::string encode_applied_index(std::uint64_t index) {
  std::string value;
  coding::put_fixed64(value, index);
  return value;
}

std::optional<std::uint64_t> decode_applied_index(std::string_view value) {
  // decode_fixed64 receives no length, so it is checked first.
  if (value.size() != 8) return std::nullopt;
  return coding::decode_fixed64(value.data());
}

}  // namespace zududor::db
