// KvService: the key-value operations of one database of a storage node (the node's one
// database in standalone and cluster mode, one per hosted shard in shard mode). Reads go to
// the database; every write is proposed to the database's Raft group as one write-batch entry
// (kind byte 0 and the batch's encoding) and is answered once the group applied it, so every
// replica holds the same writes in the same order.
//
// The client operations never change the node's reserved keys (engine/shard/reserved_keys.h):
// a write of such a key fails with InvalidArgument, scans skip them, and prefix deletes leave
// them; a point read of one is answered. write_trusted is the node's own way in.
//
// Operations block the calling thread (a pool thread of the data-plane server) and may run
// concurrently; the service holds no lock of its own. Writes are ordered by the Raft log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_impl.h"
#include "engine/wal/write_batch.h"
#include "error/db_error.h"
#include "raft/node.h"

namespace zududor::network::service {

class KvService {
 public:
  // Deletes of a prefix delete are proposed in entries of at most this many keys and about
  // this many bytes.
  static constexpr std::uint32_t kDeleteBatchKeys = 1000;
  static constexpr std::uint64_t kDeleteBatchBytes = 4 << 20;

  KvService(std::shared_ptr<db::DBImpl> db, raft::RaftNode raft);
  static std::shared_ptr<KvService> with_raft(std::shared_ptr<db::DBImpl> db, raft::RaftNode raft) {
    return std::make_shared<KvService>(std::move(db), std::move(raft));
  }

  // The newest live value, or nothing for an absent key.
  Result<std::optional<std::string>> get(std::uint32_t cf, std::string_view key) const;

  // One-operation batches through write(), without a time-to-live.
  Status put(std::uint32_t cf, std::string_view key, std::string_view value);
  Status merge(std::uint32_t cf, std::string_view key, std::string_view operand);
  Status delete_(std::uint32_t cf, std::string_view key);

  // The whole batch as one Raft entry: applied on every replica as one batch, or not at all.
  // A refused proposal fails with Other carrying the group's text ("not leader, hint: {}",
  // "raft node closed", ...). A batch touching a reserved key is refused whole.
  Status write(const engine::wal::WriteBatch& batch);
  // As write(), for the node's own records under the reserved prefixes: no key check.
  Status write_trusted(const engine::wal::WriteBatch& batch);

  // Up to `limit` pairs (0 means 100, at most 10000) whose keys begin with `prefix`, in key
  // order, after `cursor` when it is not empty; reserved keys are skipped. The next cursor is
  // the last key returned when the page is full, else empty.
  Result<db::ScanResult> scan(std::uint32_t cf, std::string_view prefix, std::string_view cursor,
                              std::uint32_t limit) const;

  // Deletes every client key of the family that begins with `prefix`, through the Raft group
  // like any write, and returns how many (saturating at the largest u32). It first commits an
  // empty entry, so that this member has applied everything acknowledged before the call, then
  // proposes the deletes in batches (at a member that does not lead, nothing is deleted and the
  // call fails with "not leader"). Keys written while it runs may survive it. An empty prefix
  // fails with Other "delete_by_prefix: prefix must be non-empty".
  Result<std::uint32_t> delete_by_prefix(std::uint32_t cf, std::string_view prefix);

  const std::shared_ptr<db::DBImpl>& db() const { return db_; }
  const raft::RaftNode& raft() const { return raft_; }

 private:
  Status propose(const engine::wal::WriteBatch& batch);

  std::shared_ptr<db::DBImpl> db_;
  raft::RaftNode raft_;
};

// The refusal of an empty prefix delete: Other "delete_by_prefix: prefix must be non-empty".
DBError empty_prefix_delete_error();

// The effective page size of a scan: 0 means 100, larger limits are capped at 10000.
std::uint32_t effective_scan_limit(std::uint32_t limit);

}  // namespace zududor::network::service
