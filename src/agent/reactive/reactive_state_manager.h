// ReactiveStateManager: conditional writes against one version counter of the whole
// manager.
//
// cas_put stores a value only when the caller's expected version equals the counter, and
// then advances the counter by one; a caller proves with the version that it has seen every
// earlier successful compare-and-set of this database, whatever key it touched. Calls are
// serialised across compare, write and advance, so two calls that expect the same version
// never both succeed. The counter is stored with every successful write (column family 0,
// key "_reactive/cas_seq", u64 big-endian) and read back at open, so it survives a restart.
// A successful write reaches write watchers as one list: the caller's put, then the
// counter's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "agent/batch_writer.h"
#include "db/db_trait.h"

namespace zududor::agent::reactive {

inline constexpr std::string_view kCasSeqKey = "_reactive/cas_seq";

// The value was written; new_seq is the counter after this call.
struct CasSuccess {
  std::uint64_t new_seq = 0;
  friend bool operator==(const CasSuccess&, const CasSuccess&) = default;
};
// Nothing was written; actual_seq is the counter that was compared.
struct CasMismatch {
  std::uint64_t actual_seq = 0;
  friend bool operator==(const CasMismatch&, const CasMismatch&) = default;
};
using CasResult = std::variant<CasSuccess, CasMismatch>;

class ReactiveStateManager {
 public:
  // Reads the stored counter (0 when absent). Corruption when the stored counter is not 8
  // bytes; database errors are returned. Writes go through `writer` (default: the database).
  static Result<std::unique_ptr<ReactiveStateManager>> open(std::shared_ptr<db::DB> db, BatchWriter writer = {});

  // Writes `new_value` under (cf, key) without expiry when the counter equals
  // `expected_seq`. A failed write changes nothing and is returned. InvalidArgument for the
  // counter's own key.
  Result<CasResult> cas_put(std::uint32_t cf, std::string_view key, std::uint64_t expected_seq,
                            std::string_view new_value);

  ReactiveStateManager(const ReactiveStateManager&) = delete;
  ReactiveStateManager& operator=(const ReactiveStateManager&) = delete;

 private:
  ReactiveStateManager(BatchWriter writer, std::uint64_t seq) : write_(std::move(writer)), seq_(seq) {}

  const BatchWriter write_;
  std::mutex mutex_;   // held across compare, write and advance
  std::uint64_t seq_;  // guarded by mutex_
};

}  // namespace zududor::agent::reactive
