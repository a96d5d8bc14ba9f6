#include "raft/db_state_machine.h"

#include <algorithm>
#include <chrono>

#include "raft/applied_index.h"
#include "raft/entry_kind.h"
#include "util/blocking_pool.h"
#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::state_machine";

using engine::wal::BatchOp;
using engine::wal::BatchOpKind;
using engine::wal::WriteBatch;

void copy_op(const BatchOp& op, WriteBatch& out) {
  switch (op.kind) {
    case BatchOpKind::Put: out.put_with_ttl(op.cf, op.key, op.value, op.ttl); break;
    case BatchOpKind::Delete: out.delete_(op.cf, op.key); break;
    case BatchOpKind::Merge: out.merge_with_ttl(op.cf, op.key, op.value, op.ttl); break;
  }
}

}  // namespace

DbStateMachine::DbStateMachine(std::shared_ptr<db::DBImpl> db) : db_(std::move(db)) {}

DbStateMachine::~DbStateMachine() {
  for (auto& [cf_id, flush] : flushes_) flush.wait();
}

ApplyResult DbStateMachine::apply(std::string data) { return write(std::nullopt, data); }

ApplyResult DbStateMachine::apply_entry(std::uint64_t index, std::string data) { return write(index, data); }

ApplyResult DbStateMachine::write(std::optional<std::uint64_t> index, std::string_view data) {
  if (!data.empty() && data.front() == static_cast<char>(EntryKind::WriteBatch)) data.remove_prefix(1);
  std::optional<WriteBatch> batch = WriteBatch::decode_from_bytes(data);
  if (!batch) return std::unexpected(std::string("invalid write batch entry"));
  if (index && *index <= replay_until_) {
    // Some family held this entry when the group was built: only the others get it.
    WriteBatch missing;
    engine::wal::BatchBodyReader reader = batch->reader();
    for (BatchOp op; reader.next(op);) {
      const auto held = held_at_start_.find(op.cf);
      if (held == held_at_start_.end() || held->second < *index) copy_op(op, missing);
    }
    batch = std::move(missing);
  }
  if (batch->count() == 0) return std::string();
  const std::vector<std::uint32_t> cf_ids = batch->cf_ids();
  if (index) {
    const std::string value = encode_applied_index(*index);
    for (const std::uint32_t cf_id : cf_ids) {
      if (records_index(cf_id)) batch->put_with_ttl(cf_id, kAppliedIndexKey, value, 0);
    }
  }
  if (auto written = db_->apply_batch_no_wal(*batch); !written) return std::unexpected(written.error().to_string());
  if (index) {
    for (const std::uint32_t cf_id : cf_ids) {
      if (records_index(cf_id)) {
        last_written_[cf_id] = *index;
      } else if (db_->get_cfd(cf_id)) {
        graph_first_written_.emplace(cf_id, *index);
      }
    }
  }
  return std::string();
}

bool DbStateMachine::records_index(std::uint32_t cf_id) const {
  const auto cf = db_->get_cfd(cf_id);
  return cf && (*cf)->cf_type() != engine::mem::CfType::Graph && !db_->is_graph_cf(cf_id);
}

std::uint64_t DbStateMachine::flushed_index(std::uint32_t cf_id) const {
  const auto version = db_->current_version(cf_id);
  if (!version) return 0;
  const auto found = (*version)->get(kAppliedIndexKey);
  if (!found) {
    LOG_WARN("[raft] cannot read the applied index of cf={}: {}", cf_id, found.error().to_string());
    return 0;
  }
  if (!*found || !(*found)->is_found() || (*found)->type != engine::mem::ValueType::Put) return 0;
  return decode_applied_index((*found)->value).value_or(0);
}

std::expected<std::optional<std::uint64_t>, std::string> DbStateMachine::resume_index(std::uint64_t log_last_index) {
  held_at_start_.clear();
  replay_until_ = 0;
  std::optional<std::uint64_t> lowest;
  for (const std::uint32_t cf_id : db_->version_set()->column_families()) {
    if (!records_index(cf_id)) {
      // A graph family: what it holds is unknown, so the whole log is applied again.
      if (db_->get_cfd(cf_id)) lowest = 0;
      continue;
    }
    const auto version = db_->current_version(cf_id);
    if (!version) continue;
    const auto found = (*version)->get(kAppliedIndexKey);
    if (!found) return std::unexpected(fmt::format("cannot read the applied index of cf={}: {}", cf_id,
                                                   found.error().to_string()));
    std::uint64_t held = 0;
    if (*found && (*found)->is_found() && (*found)->type == engine::mem::ValueType::Put) {
      const auto decoded = decode_applied_index((*found)->value);
      if (!decoded) return std::unexpected(fmt::format("malformed applied index in cf={}", cf_id));
      held = *decoded;
    }
    if (held > log_last_index) {
      return std::unexpected(fmt::format("cf={} holds index {} but the raft log ends at {}", cf_id, held, log_last_index));
    }
    held_at_start_[cf_id] = held;
    replay_until_ = std::max(replay_until_, held);
    lowest = std::min(lowest.value_or(held), held);
  }
  return lowest.value_or(0);
}

std::uint64_t DbStateMachine::durable_index(std::uint64_t target) {
  std::uint64_t durable = target;
  for (auto it = last_written_.begin(); it != last_written_.end();) {
    const auto [cf_id, written] = *it;
    if (!db_->get_cfd(cf_id)) {  // dropped: nothing of it to keep
      it = last_written_.erase(it);
      continue;
    }
    ++it;
    const std::uint64_t flushed = flushed_index(cf_id);
    if (written <= flushed) continue;  // everything written to it is in its tables
    durable = std::min(durable, flushed);
    if (flushed < target) start_flush(cf_id);
  }
  for (auto it = graph_first_written_.begin(); it != graph_first_written_.end();) {
    if (!db_->get_cfd(it->first)) {  // dropped: nothing of it to keep
      it = graph_first_written_.erase(it);
      continue;
    }
    durable = std::min(durable, it->second - 1);
    ++it;
  }
  return durable;
}

void DbStateMachine::start_flush(std::uint32_t cf_id) {
  const auto running = flushes_.find(cf_id);
  if (running != flushes_.end()) {
    if (running->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    if (const Status done = running->second.get(); !done) {
      LOG_WARN("[raft] flush of cf={} for log compaction failed: {}", cf_id, done.error().to_string());
    }
  }
  LOG_DEBUG("[raft] flushing cf={} so that the raft log can be compacted", cf_id);
  flushes_[cf_id] = util::BlockingPool::shared().spawn([db = db_, cf_id] { return db->flush(cf_id); });
}

}  // namespace zududor::raft
