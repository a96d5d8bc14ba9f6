#include "metadata/state_machine.h"

#include "metadata/state_codec.h"
#include "util/coding.h"
#include "util/logging/logging.h"

namespace zududor::metadata {

namespace {
constexpr std::string_view kLogTarget = "zududor::metadata::state_machine";
}  // namespace

std::string encode_apply_response(std::optional<std::uint64_t> assigned_id) {
  std::string out;
  if (assigned_id) coding::put_fixed64(out, *assigned_id);
  return out;
}

std::optional<std::uint64_t> decode_apply_response(std::string_view response) {
  if (response.size() != 8) return std::nullopt;
  return coding::decode_fixed64(response.data());
}

MetadataStateMachine::MetadataStateMachine(MetadataStateHandle state, OpBroadcast::Sender event_tx,
                                           std::shared_ptr<SnapshotWriter> snapshots, Options options)
    : state_(std::move(state)),
      event_tx_(std::move(event_tx)),
      snapshots_(std::move(snapshots)),
      applied_index_(options.applied_index),
      snapshot_term_(options.snapshot_term),
      snapshot_interval_(options.snapshot_interval) {}

raft::ApplyResult MetadataStateMachine::apply(std::string data) {
  auto op = MetadataOp::deserialize(data);
  if (!op) {
    LOG_WARN("[metadata] failed to decode MetadataOp: {}", op.error());
    return std::unexpected("failed to decode MetadataOp: " + op.error());
  }
  ApplyOpResult applied = state_->write([&](MetadataState& state) { return state.apply_op(*op); });
  ++applied_index_;
  // Published after the change, so a subscriber that sees it can read its effect; refused
  // operations too, which every replica refuses in the same way.
  event_tx_.send(std::move(*op));
  if (snapshots_ && snapshot_interval_ != 0 && applied_index_ % snapshot_interval_ == 0) {
    queue_snapshot("[metadata] periodic snapshot failed: {}");
  }
  if (!applied) return std::unexpected(std::move(applied).error());
  return encode_apply_response(*applied);
}

std::optional<std::string> MetadataStateMachine::create_snapshot() {
  std::string payload = state_->read([](const MetadataState& state) { return encode_state(state); });
  if (snapshots_) snapshots_->submit(applied_index_, snapshot_term_, payload, "[metadata] failed to save snapshot: {}");
  return payload;
}

void MetadataStateMachine::restore_snapshot(std::string data) {
  auto decoded = decode_state(data);
  if (!decoded) {
    LOG_ERROR("[metadata] failed to decode snapshot in restore: {}", decoded.error());
    return;
  }
  decoded->rebuild_shard_index();
  LOG_INFO("[metadata] restored state from InstallSnapshot: {} shards, {} nodes, {} CFs", decoded->shards.size(),
           decoded->nodes.size(), decoded->column_families.size());
  state_->write([&](MetadataState& state) { state = std::move(*decoded); });
  if (snapshots_) queue_snapshot("[metadata] failed to persist restored snapshot: {}");
}

void MetadataStateMachine::queue_snapshot(std::string_view failure_log) {
  std::string payload = state_->read([](const MetadataState& state) { return encode_state(state); });
  snapshots_->submit(applied_index_, snapshot_term_, std::move(payload), failure_log);
}

}  // namespace zududor::metadata
