/*
 * Makes a put conditional on a version counter that is kept in memory and stored beside the data.
 * open loads the counter; cas_put then compares it, writes the value and the next counter in one
 * batch, and advances the copy in memory, all under one mutex.
 */
#include "agent/reactive/reactive_state_manager.h"

#include <string>

#include "engine/shard/reserved_keys.h"
#include "util/coding.h"

namespace zududor::agent::reactive {

namespace {
constexpr std::uint32_t kSeqCf = 0;
constexpr bool node_owned(std::string_view key) {
  for (const std::string_view prefix : engine::shard::kNodeOwnedKeyPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}
// Client writes under the node's own prefixes are refused, so no client can move the version.
static_assert(node_owned(kCasSeqKey));
}  // namespace

Result<std::unique_ptr<ReactiveStateManager>> ReactiveStateManager::open(std::shared_ptr<db::DB> db, BatchWriter writer) {
  ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::string> stored, db->get(kSeqCf, kCasSeqKey));
  std::uint64_t seq = 0;
  if (stored) {
    if (stored->size() != 8) return fail(DBError::corruption("stored compare-and-set version is not 8 bytes"));
    seq = coding::decode_fixed64_be(stored->data());
  }
  return std::unique_ptr<ReactiveStateManager>(new ReactiveStateManager(writer_or_direct(std::move(writer), std::move(db)), seq));
}

Result<CasResult> ReactiveStateManager::cas_put(std::uint32_t cf, std::string_view key, std::uint64_t expected_seq,
                                                std::string_view new_value) {
  // Otherwise the batch would put this key twice, once with the caller's bytes. The same name in
  // another column family is an ordinary key.
  if (cf == kSeqCf && key == kCasSeqKey) {
    return fail(DBError::invalid_argument("key _reactive/cas_seq of column family 0 holds the compare-and-set version"));
  }
  std::lock_guard lock(mutex_);
  // With the counter at 7, the first caller expecting 7 moves it to 8; a second one expecting 7
  // gets CasMismatch{8}.
  if (seq_ != expected_seq) return CasMismatch{seq_};
  const std::uint64_t new_seq = seq_ + 1;
  std::string stored_seq;
  coding::put_fixed64_be(stored_seq, new_seq);
  engine::wal::WriteBatch batch;
  batch.put_with_ttl(cf, key, new_value, 0);
  batch.put_with_ttl(kSeqCf, kCasSeqKey, stored_seq, 0);
  ZUDUDOR_TRY(write_(std::move(batch)));
  // Advanced only after the write succeeded, so a failed call can be repeated with the same
  // expected version.
  seq_ = new_seq;
  return CasSuccess{new_seq};
}

}  // namespace zududor::agent::reactive
