// MetadataStateMachine: the state machine of the catalogue's Raft group. Every committed
// entry is the JSON text of one MetadataOp; applying entry i decodes it, applies it to the
// shared catalogue under the write lock (moving the catalogue to position i), publishes the
// operation as it took effect on the change feed and, with a snapshot store, snapshots the
// catalogue. An entry that does not decode, or an operation without effect (a
// CreateFirstShard when every family has a shard), changes nothing and publishes nothing.
//
// The proposer learns what happened (ApplyResult): an entry that does not decode and an
// operation the catalogue refuses come back as errors; an id the catalogue assigned
// (CreateBranch, RegisterWatch, CreateFirstShard) comes back as the response
// (decode_apply_response).
//
// Positions and restarts. A snapshot's index is the Raft index of the last entry whose effect
// it holds. A member restarted with its Raft WAL resumes applying right after the snapshot it
// loaded (resume_index), and the group never compacts its log past the newest snapshot
// written (durable_index), so no committed operation is applied twice or skipped.
//
// Snapshots are encoded on the core thread under the read lock (an immutable copy of the
// catalogue as it stood after the operation) and written by a SnapshotWriter thread, so the
// core never waits for the disk; the Raft WAL already holds every committed entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/change_feed.h"
#include "metadata/op.h"
#include "metadata/snapshot_writer.h"
#include "metadata/state.h"
#include "raft/state_machine.h"

namespace zududor::metadata {

// The response of an applied operation: the id the catalogue assigned, or nothing.
std::string encode_apply_response(std::optional<std::uint64_t> assigned_id);
std::optional<std::uint64_t> decode_apply_response(std::string_view response);

class MetadataStateMachine final : public raft::StateMachine {
 public:
  struct Options {
    std::uint64_t applied_index = 0;      // the index of the snapshot the state was loaded from
    std::uint64_t snapshot_term = 0;      // term of that snapshot; used for every save
    std::uint64_t snapshot_interval = 1;  // snapshot when the applied index is a multiple; 0: never
    std::string origin;                   // where the state was loaded from (describe_durable_state)
  };

  // `state` holds the catalogue at options.applied_index. `snapshots` is null without a data
  // directory; nothing is then written.
  MetadataStateMachine(MetadataStateHandle state, std::shared_ptr<ChangeFeed> feed,
                       std::shared_ptr<SnapshotWriter> snapshots, Options options);

  // The entry at the applied index plus one.
  raft::ApplyResult apply(std::string_view data) override;
  raft::ApplyResult apply_entry(std::uint64_t index, std::string_view data) override;
  // The index of the loaded snapshot: the catalogue holds every entry up to it.
  std::expected<std::optional<std::uint64_t>, std::string> resume_index(std::uint64_t log_last_index) override;
  std::string describe_durable_state() const override { return origin_; }
  // Up to the newest snapshot on disk (or loaded at start).
  std::uint64_t durable_index(std::uint64_t target) override;
  // Queues a snapshot write (with a store) and returns the payload of the current catalogue.
  std::optional<std::string> create_snapshot() override;
  // Replaces the catalogue by a received payload (one that does not decode changes nothing),
  // queues its snapshot, and ends every change-feed subscription so that subscribers read the
  // new catalogue instead of going on from the old one.
  void restore_snapshot(std::string data) override;

  std::uint64_t applied_index() const { return applied_index_; }

 private:
  // Encodes the catalogue under the read lock and queues it for writing.
  void queue_snapshot(std::string_view failure_log);

  MetadataStateHandle state_;
  std::shared_ptr<ChangeFeed> feed_;
  std::shared_ptr<SnapshotWriter> snapshots_;
  const std::uint64_t loaded_index_;
  std::uint64_t applied_index_;
  const std::uint64_t snapshot_term_;
  const std::uint64_t snapshot_interval_;
  const std::string origin_;
};

}  // namespace zududor::metadata
