#include "engine/version/compaction/key_bounds.h"

namespace zududor::engine::version::compaction {

// Internal-key order puts the greatest sequence (complemented: 0) first and, within one
// sequence, the greatest type byte first; the trailers below lie beyond every stored one.
std::string first_internal_key_of(std::string_view user_key) {
  std::string key;
  key.reserve(user_key.size() + 8);  // one allocation, also for keys past the inline buffer
  key.append(user_key);
  key.append(kFirstVersionTrailer);
  return key;
}

std::string last_internal_key_of(std::string_view user_key) {
  std::string key;
  key.reserve(user_key.size() + 8);
  key.append(user_key);
  key.append(7, '\xff');
  key.push_back('\0');
  return key;
}

}  // namespace zududor::engine::version::compaction
