// MetadataStateMachine: the state machine of the catalogue's Raft group. Every committed
// entry is the JSON text of one MetadataOp; apply decodes it, applies it to the shared
// catalogue under the write lock, publishes it on the change feed and, with a snapshot store,
// snapshots the catalogue.
//
// The proposer learns what happened (ApplyResult): an entry that does not decode and an
// operation the catalogue refuses come back as errors; an id the catalogue assigned
// (CreateBranch, RegisterWatch) comes back as the response (decode_apply_response).
//
// Snapshots are encoded on the core thread under the read lock (an immutable copy of the
// catalogue as it stood after the operation) and written by a SnapshotWriter thread, so the
// core never waits for the disk. Their index is `applied_index`: the number of decoded
// entries counted from the loaded snapshot's index; their term is the loaded snapshot's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/op.h"
#include "metadata/snapshot_writer.h"
#include "metadata/state.h"
#include "raft/state_machine.h"
#include "util/broadcast.h"

namespace zududor::metadata {

using OpBroadcast = util::Broadcast<MetadataOp>;
inline constexpr std::size_t kChangeFeedCapacity = 256;

// The response of an applied operation: the id the catalogue assigned, or nothing.
std::string encode_apply_response(std::optional<std::uint64_t> assigned_id);
std::optional<std::uint64_t> decode_apply_response(std::string_view response);

class MetadataStateMachine final : public raft::StateMachine {
 public:
  struct Options {
    std::uint64_t applied_index = 0;      // index of the snapshot the state was loaded from
    std::uint64_t snapshot_term = 0;      // term of that snapshot; used for every save
    std::uint64_t snapshot_interval = 1;  // snapshot after every this many operations; 0: never
  };

  // `snapshots` is null without a data directory; nothing is then written.
  MetadataStateMachine(MetadataStateHandle state, OpBroadcast::Sender event_tx,
                       std::shared_ptr<SnapshotWriter> snapshots, Options options);

  raft::ApplyResult apply(std::string data) override;
  // Queues a snapshot write (with a store) and returns the payload of the current catalogue.
  std::optional<std::string> create_snapshot() override;
  // Replaces the catalogue by a received payload (one that does not decode changes nothing)
  // and queues its snapshot under the current applied_index. Publishes nothing.
  void restore_snapshot(std::string data) override;

  std::uint64_t applied_index() const { return applied_index_; }

 private:
  // Encodes the catalogue under the read lock and queues it for writing.
  void queue_snapshot(std::string_view failure_log);

  MetadataStateHandle state_;
  OpBroadcast::Sender event_tx_;
  std::shared_ptr<SnapshotWriter> snapshots_;
  std::uint64_t applied_index_;
  const std::uint64_t snapshot_term_;
  const std::uint64_t snapshot_interval_;
};

}  // namespace zududor::metadata
