/*
 * Drives the catalogue from committed log entries: an entry is decoded, resolved against the
 * current state, applied, published, and perhaps snapshotted, in that order. The snapshot writer's
 * progress flows back through durable_index, which limits how far the log may be compacted.
 * applied_index_ is a plain integer without a lock, so calls that apply, snapshot or restore must
 * not overlap.
 */
#include "metadata/state_machine.h"

#include <algorithm>

#include "metadata/state_codec.h"
#include "util/coding.h"
#include "util/logging/logging.h"

namespace zududor::metadata {

namespace {
constexpr std::string_view kLogTarget = "zududor::metadata::state_machine";
}  // namespace

// An assigned id takes eight bytes and no id gives an empty string, so an id of 0 stays distinct
// from none.
std::string encode_apply_response(std::optional<std::uint64_t> assigned_id) {
  std::string out;
  if (assigned_id) coding::put_fixed64(out, *assigned_id);
  return out;
}

std::optional<std::uint64_t> decode_apply_response(std::string_view response) {
  // The length check also keeps the fixed-width read inside the buffer.
  if (response.size() != 8) return std::nullopt;
  return coding::decode_fixed64(response.data());
}

MetadataStateMachine::MetadataStateMachine(MetadataStateHandle state, std::shared_ptr<ChangeFeed> feed,
                                           std::shared_ptr<SnapshotWriter> snapshots, Options options)
    : state_(std::move(state)),
      feed_(std::move(feed)),
      snapshots_(std::move(snapshots)),
      loaded_index_(options.applied_index),
      applied_index_(options.applied_index),
      snapshot_term_(options.snapshot_term),
      snapshot_interval_(options.snapshot_interval),
      origin_(std::move(options.origin)) {}

raft::ApplyResult MetadataStateMachine::apply(std::string_view data) { return apply_entry(applied_index_ + 1, data); }

raft::ApplyResult MetadataStateMachine::apply_entry(std::uint64_t index, std::string_view data) {
  // The index moves before decoding, so an entry that fails to decode still uses up its position:
  // after a bad entry 7, apply() goes on with 8.
  applied_index_ = index;
  auto op = MetadataOp::deserialize(data);
  if (!op) {
    LOG_WARN("[metadata] failed to decode MetadataOp: {}", op.error());
    return std::unexpected("failed to decode MetadataOp: " + op.error());
  }
  // This is the catalogue's only writer: the operation resolves the same way under the write
  // lock. An operation without effect leaves the catalogue and its position alone.
  std::optional<MetadataOp> effect = state_->read([&](const MetadataState& state) { return state.resolve(*op); });
  // Counts as success with an empty response. It also skips the snapshot check below, even at a
  // multiple of the interval.
  if (!effect) return encode_apply_response(std::nullopt);
  // The operation is given up here, so its effect had to be resolved beforehand, against the state
  // it is about to change.
  ApplyOpResult applied = state_->write_at(index, [&](MetadataState& state) { return state.apply_op(std::move(*op)); });
  // Published after the change, so a subscriber that sees it can read its effect; refused
  // operations too, which every replica refuses in the same way.
  feed_->publish(AppliedOp{index, std::move(*effect)});
  // The zero test must precede the modulo, which would otherwise divide by zero. With an interval
  // of 100, entries 100, 200 and so on queue a snapshot, refused operations included.
  if (snapshots_ && snapshot_interval_ != 0 && index % snapshot_interval_ == 0) {
    queue_snapshot("[metadata] periodic snapshot failed: {}");
  }
  if (!applied) return std::unexpected(std::move(applied).error());
  return encode_apply_response(*applied);
}

std::expected<std::optional<std::uint64_t>, std::string> MetadataStateMachine::resume_index(std::uint64_t) {
  return loaded_index_;
}

std::uint64_t MetadataStateMachine::durable_index(std::uint64_t target) {
  // Without a writer no snapshot limits compaction, so the whole target is granted.
  if (!snapshots_) return target;
  // With target 120, loaded index 50 and written index 80 the answer is 80; were the written index
  // below 50, the loaded snapshot's 50 would count.
  return std::min(target, std::max(loaded_index_, snapshots_->written_index()));
}

std::optional<std::string> MetadataStateMachine::create_snapshot() {
  std::string payload = state_->read([](const MetadataState& state) { return encode_state(state); });
  // The payload is passed without a move because it is also the return value.
  if (snapshots_) snapshots_->submit(applied_index_, snapshot_term_, payload, "[metadata] failed to save snapshot: {}");
  return payload;
}

void MetadataStateMachine::restore_snapshot(std::string data) {
  auto decoded = decode_state(data);
  if (!decoded) {
    LOG_ERROR("[metadata] failed to decode snapshot in restore: {}", decoded.error());
    return;
  }
  // Done before the swap, so readers never see the new shards without their index.
  decoded->rebuild_shard_index();
  LOG_INFO("[metadata] restored state from InstallSnapshot: {} shards, {} nodes, {} CFs", decoded->shards.size(),
           decoded->nodes.size(), decoded->column_families.size());
  state_->replace(std::move(*decoded), applied_index_);
  // Must follow the replacement: a subscriber that comes back at once then reads the new
  // catalogue.
  feed_->restart();
  if (snapshots_) queue_snapshot("[metadata] failed to persist restored snapshot: {}");
}

// Does not test snapshots_ for null; callers have to do so first. The read lock covers only the
// encoding, not the hand-over to the writer.
void MetadataStateMachine::queue_snapshot(std::string_view failure_log) {
  std::string payload = state_->read([](const MetadataState& state) { return encode_state(state); });
  snapshots_->submit(applied_index_, snapshot_term_, std::move(payload), failure_log);
}

}  // namespace zududor::metadata
