/*
 * Routes each committed entry by its first byte, to the database's state machine or through
 * decoding to the vector index manager, and reconciles how far the two sides are durable. Indexed
 * vector entries wait in unsaved_ until a save covers them, and durable_index lets the log be
 * compacted only below the first one still waiting. resume_index must run before entries are
 * replayed, because it sets the bound below which vector entries are passed over.
 */
#include "raft/hybrid_state_machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "raft/entry_kind.h"
#include "util/blocking_pool.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::state_machine";

}  // namespace

HybridStateMachine::HybridStateMachine(std::shared_ptr<db::DBImpl> db,
                                       std::shared_ptr<engine::vector::VectorIndexManager> vectors,
                                       std::optional<std::filesystem::path> vector_dir, VectorOpFilter skip)
    : db_machine_(std::move(db)),
      vectors_(std::move(vectors)),
      vector_dir_(std::move(vector_dir)),
      skip_(std::move(skip)) {}

HybridStateMachine::~HybridStateMachine() {
  if (save_) save_->wait();
}

ApplyResult HybridStateMachine::apply(std::string_view data) {
  if (data.empty()) return std::string();
  const auto kind = static_cast<std::uint8_t>(data.front());
  // The database machine takes the entry with its kind byte still on; apply_vector gets the kind
  // separately and the payload without it.
  if (kind == static_cast<std::uint8_t>(EntryKind::WriteBatch)) return db_machine_.apply(data);
  return apply_vector(std::nullopt, kind, std::string_view(data).substr(1));
}

ApplyResult HybridStateMachine::apply_entry(std::uint64_t index, std::string_view data) {
  if (data.empty()) return std::string();
  const auto kind = static_cast<std::uint8_t>(data.front());
  if (kind == static_cast<std::uint8_t>(EntryKind::WriteBatch)) return db_machine_.apply_entry(index, data);
  return apply_vector(index, kind, std::string_view(data).substr(1));
}

// Entries dropped here answer with an empty string, as applied ones do, and never enter unsaved_,
// so they do not hold back compaction. Without an index, neither the held check nor the filter
// applies and nothing is tracked.
ApplyResult HybridStateMachine::apply_vector(std::optional<std::uint64_t> index, std::uint8_t kind,
                                             std::string_view payload) {
  if (kind != static_cast<std::uint8_t>(EntryKind::VectorBatch) &&
      kind != static_cast<std::uint8_t>(EntryKind::CompressedVectorBatch)) {
    LOG_WARN("[HybridSM] unknown type tag: 0x{:02x}", kind);
    return std::string();
  }
  auto raw = decode_vector_payload(static_cast<EntryKind>(kind), payload);
  if (!raw) {
    LOG_WARN("[HybridSM] LZ4 decompression failed: {}", raw.error().message());
    return std::string();
  }
  auto batch = engine::vector::VectorWriteBatch::decode_from_bytes(*raw);
  if (!batch) {
    LOG_WARN("[HybridSM] failed to decode VectorWriteBatch: {}", batch.error());
    return std::string();
  }
  // The saved indexes already hold this entry.
  if (index && *index <= vector_held_) return std::string();
  if (index && skip_) {
    std::vector<engine::vector::VectorOp> ops = std::move(*batch).take_ops();
    std::erase_if(ops, [&](const engine::vector::VectorOp& op) {
      return std::visit([&](const auto& o) { return skip_(o.index_name, *index); }, op);
    });
    engine::vector::VectorWriteBatch kept;
    // Each op came out of a decoded batch, so it appends.
    for (auto& op : ops) (void)kept.append(std::move(op));
    *batch = std::move(kept);
  }
  // A batch that the filter emptied still comes through here, so its index is noted and tracked
  // like any other.
  vectors_->apply_batch(*batch);
  if (index) {
    vectors_->note_applied_index(*index);
    // Entries arrive in log order, which keeps the deque ascending; durable_index relies on its
    // front being the lowest.
    unsaved_.push_back(*index);
  }
  return std::string();
}

// The database machine goes first because its resume_index also sets durable_at_start. With the
// database at 120, the vectors at 90 and a durable point of 100, the answer is max(min(120, 90),
// 100) = 100. When the database names no index, the vector side's stands in for it.
std::expected<std::optional<std::uint64_t>, std::string> HybridStateMachine::resume_index(std::uint64_t log_last_index) {
  auto db_held = db_machine_.resume_index(log_last_index);
  if (!db_held) return db_held;
  const std::uint64_t vector_held = vectors_->durable_index();
  if (vector_held > log_last_index) {
    return std::unexpected(
        fmt::format("the vector indexes hold index {} but the raft log ends at {}", vector_held, log_last_index));
  }
  vector_held_ = vector_held;
  unsaved_.clear();
  // The durable point covers the vector side too: it was recorded only once every vector entry
  // through it was saved.
  return std::max(std::min(db_held->value_or(vector_held), vector_held), db_machine_.durable_at_start());
}

std::string HybridStateMachine::describe_durable_state() const {
  std::string text = db_machine_.describe_durable_state();
  if (vector_dir_) text += fmt::format(" with the vector indexes saved in {}", vector_dir_->string());
  return text;
}

// Asks flushed_through rather than the database machine's own durable_index, which would record a
// point before the vector side had its say.
std::uint64_t HybridStateMachine::durable_index(std::uint64_t target) {
  std::uint64_t durable = db_machine_.flushed_through(target);
  const std::uint64_t saved = vectors_->durable_index();
  while (!unsaved_.empty() && unsaved_.front() <= saved) unsaved_.pop_front();
  if (!unsaved_.empty() && unsaved_.front() <= target) {
    // With target 100, the database flushed through 90 and entry 41 the first unsaved, this gives
    // min(90, 40) = 40.
    durable = std::min(durable, unsaved_.front() - 1);
    start_save();
  }
  return db_machine_.record_durable(durable);
}

void HybridStateMachine::start_save() {
  if (!vector_dir_) return;
  if (save_) {
    // The zero wait only polls: one save runs at a time, and a later durable_index call tries
    // again.
    if (save_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    // Collects the finished save's result so that a failure is logged before the next save
    // replaces the future.
    if (auto done = save_->get(); !done) {
      LOG_WARN("[HybridSM] save of the vector indexes for log compaction failed: {}", done.error());
    }
  }
  LOG_DEBUG("[HybridSM] saving the vector indexes to {} so that the raft log can be compacted",
            text::debug_path(*vector_dir_));
  // The job holds its own copies of the manager pointer and the path, so it reads no member of
  // this object.
  save_ = util::BlockingPool::shared().spawn(
      [vectors = vectors_, dir = *vector_dir_] { return vectors->save_to_dir(dir); });
}

}  // namespace zududor::raft
