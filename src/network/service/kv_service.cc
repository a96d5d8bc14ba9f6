#include "network/service/kv_service.h"

#include <algorithm>
#include <limits>

#include "engine/shard/reserved_keys.h"
#include "raft/entry_kind.h"

namespace zududor::network::service {
namespace {

using engine::shard::client_key_refusal;
using engine::shard::is_reserved_key;
using engine::wal::BatchOp;
using engine::wal::WriteBatch;

Status refuse_reserved(std::string_view key) {
  if (auto refusal = client_key_refusal(key)) return fail(DBError::invalid_argument(std::move(*refusal)));
  return {};
}

}  // namespace

DBError empty_prefix_delete_error() { return DBError::other("delete_by_prefix: prefix must be non-empty"); }

std::uint32_t effective_scan_limit(std::uint32_t limit) {
  return limit == 0 ? db::DBImpl::kDefaultScanLimit : std::min(limit, db::DBImpl::kMaxScanLimit);
}

KvService::KvService(std::shared_ptr<db::DBImpl> db, raft::RaftNode raft) : db_(std::move(db)), raft_(std::move(raft)) {}

Result<std::optional<std::string>> KvService::get(std::uint32_t cf, std::string_view key) const {
  return db_->get(cf, key);
}

Status KvService::put(std::uint32_t cf, std::string_view key, std::string_view value) {
  WriteBatch batch;
  batch.put_with_ttl(cf, key, value, 0);
  return write(batch);
}

Status KvService::merge(std::uint32_t cf, std::string_view key, std::string_view operand) {
  WriteBatch batch;
  batch.merge_with_ttl(cf, key, operand, 0);
  return write(batch);
}

Status KvService::delete_(std::uint32_t cf, std::string_view key) {
  WriteBatch batch;
  batch.delete_(cf, key);
  return write(batch);
}

Status KvService::write(const WriteBatch& batch) {
  engine::wal::BatchBodyReader reader = batch.reader();
  for (BatchOp op; reader.next(op);) ZUDUDOR_TRY(refuse_reserved(op.key));
  return propose(batch);
}

Status KvService::write_trusted(const WriteBatch& batch) { return propose(batch); }

Status KvService::propose(const WriteBatch& batch) {
  if (auto applied = raft_.propose(raft::encode_batch_entry(batch)); !applied) {
    return fail(DBError::other(std::move(applied).error()));
  }
  return {};
}

Result<db::ScanResult> KvService::scan(std::uint32_t cf, std::string_view prefix, std::string_view cursor,
                                       std::uint32_t limit) const {
  db::ScanResult out;
  if (is_reserved_key(prefix)) return out;  // every key with this prefix is reserved
  const std::uint32_t wanted = effective_scan_limit(limit);
  std::string position(cursor);
  for (;;) {
    ZUDUDOR_ASSIGN_OR_RETURN(db::ScanResult page, db_->scan(cf, prefix, position, wanted));
    for (auto& entry : page.entries) {
      if (is_reserved_key(entry.first)) continue;
      out.entries.push_back(std::move(entry));
      if (out.entries.size() == wanted) break;
    }
    if (out.entries.size() == wanted || page.next_cursor.empty()) break;
    position = std::move(page.next_cursor);
  }
  if (out.entries.size() == wanted) out.next_cursor = out.entries.back().first;
  return out;
}

Result<std::uint32_t> KvService::delete_by_prefix(std::uint32_t cf, std::string_view prefix) {
  if (prefix.empty()) return fail(empty_prefix_delete_error());
  if (is_reserved_key(prefix)) return 0u;
  // A barrier: once this entry is applied here, so is every entry acknowledged before it, and
  // the scans below see those writes. A member that does not lead stops here.
  ZUDUDOR_TRY(propose(WriteBatch()));
  std::uint64_t deleted = 0;
  WriteBatch batch;
  const auto flush = [&]() -> Status {
    if (batch.count() == 0) return {};
    ZUDUDOR_TRY(propose(batch));
    deleted += batch.count();
    batch = WriteBatch();
    return {};
  };
  std::string position;
  for (;;) {
    ZUDUDOR_ASSIGN_OR_RETURN(db::ScanResult page, db_->scan(cf, prefix, position, kDeleteBatchKeys));
    for (const auto& [key, value] : page.entries) {
      if (is_reserved_key(key)) continue;
      batch.delete_(cf, key);
      if (batch.count() == kDeleteBatchKeys || batch.size_estimate() >= kDeleteBatchBytes) ZUDUDOR_TRY(flush());
    }
    if (page.next_cursor.empty()) break;
    position = std::move(page.next_cursor);
  }
  ZUDUDOR_TRY(flush());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(deleted, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace zududor::network::service
