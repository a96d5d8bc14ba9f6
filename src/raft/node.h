// RaftNode: the handle through which the rest of the system talks to one Raft group. Copies
// share the group (its inbox, leadership state, status and thread); each operation becomes one
// message to the group's core with a one-shot reply (a read on a leader whose lease holds
// excepted: it passes on the caller's thread). The plain operations wait for the reply;
// the *_then ones return at once and run `done` with the answer on the thread that produced
// it (usually the core's: `done` must not block) or, when the group stopped first, on the
// thread that dropped the request, with the answer the waiting form gives then.
//
//   auto built = RaftNode::create(config, db);        // restores the log from the WAL
//   built->node.spawn(std::move(built->core));         // the core runs on its own thread
//   ApplyResult r = built->node.propose(encode_batch_entry(batch));
//   built->node.close();                               // stops and joins the core
//   db->close();
//
// A group that has stopped (closed, or failed on its WAL) answers proposals with "raft node
// closed" and the Raft RPCs with their default answers (term 0, refused). When the last handle
// of a group goes, the group is closed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "raft/config.h"
#include "raft/core.h"
#include "raft/group_shared.h"
#include "raft/messages.h"
#include "raft/proposer.h"
#include "raft/state_machine.h"

namespace zududor::db {
class DBImpl;
}

namespace zududor::raft {

struct BuiltGroup;

class RaftNode final : public Proposer {
 public:
  // Builds a group around `state_machine`; starts nothing. With `config.wal_path` the WAL is
  // replayed first: term, vote and log come from it, and the state machine says where
  // applying resumes (StateMachine::resume_index). Errors: the configuration's own (validate),
  // "failed to replay raft WAL: {}", "failed to resume the state machine: {}", a state
  // machine ahead of the log, and a group with remote members but no transport.
  static std::expected<BuiltGroup, std::string> with_state_machine(RaftConfig config,
                                                                   std::unique_ptr<StateMachine> state_machine,
                                                                   CoreDeps deps = {});
  // The same with a DbStateMachine over `db`.
  static std::expected<BuiltGroup, std::string> create(RaftConfig config, std::shared_ptr<db::DBImpl> db,
                                                       CoreDeps deps = {});
  // Builds the group and runs its core on a thread of its own.
  static std::expected<RaftNode, std::string> start(RaftConfig config, std::unique_ptr<StateMachine> state_machine,
                                                    CoreDeps deps = {});

  // Runs `core` (built with this handle) on a thread of its own until close(). A closed
  // group's core is shut down here instead.
  void spawn(std::unique_ptr<RaftCore> core) const;

  // Proposes one entry; completes once it is committed and applied on this leader (with what
  // the state machine's apply returned), or at once with "not leader, hint: {}". Other errors:
  // "leadership lost", "raft node closed", and the WAL failure texts of RaftCore.
  ApplyResult propose(std::string data) override;
  // Waits until this member may serve a read of the group's state: it has applied at least
  // the returned read index, which covers every write the group acknowledged before the call.
  // No log entry, no disk write: the leader confirms its leadership with a round of
  // heartbeats (shared by the reads that wait together); a follower asks its leader for the
  // index and waits until it has applied that far. Errors: "not leader, hint: {}" (a member
  // that knows no leader or cannot get an index from it), "leadership lost", "raft node
  // closed", and the WAL failure texts of RaftCore.
  // On a leader whose lease holds, which knows its term's commit index and has applied it, the
  // read passes at once on the calling thread, without the core (LeaseReads in
  // group_shared.h); otherwise it goes to the core as described.
  ReadIndexResult read_index() const;
  // The read index a read takes at once on this thread through the leader's lease, or nothing
  // when it must go through the core (read_index).
  std::optional<std::uint64_t> lease_read_index() const;
  // Another member's read index request, answered once the leader has confirmed the index;
  // the error texts of read_index.
  ReadIndexResp serve_read_index(const ReadIndexReq& request) const;
  RequestVoteResp request_vote(const RequestVoteReq& request) const;
  AppendEntriesResp append_entries(AppendEntriesReq request) const;
  InstallSnapshotResp install_snapshot(InstallSnapshotReq request) const;

  // The same operations, answered through `done` (see above).
  template <class T>
  using Done = std::move_only_function<void(T)>;
  void propose_then(std::string data, Done<ApplyResult> done) const;
  void read_index_then(Done<ReadIndexResult> done) const;
  void serve_read_index_then(const ReadIndexReq& request, Done<ReadIndexResp> done) const;
  void request_vote_then(const RequestVoteReq& request, Done<RequestVoteResp> done) const;
  void append_entries_then(AppendEntriesReq request, Done<AppendEntriesResp> done) const;
  void install_snapshot_then(InstallSnapshotReq request, Done<InstallSnapshotResp> done) const;

  bool is_leader() const override { return shared_->is_leader.load(); }
  std::optional<std::uint64_t> leader_id() const override { return shared_->leader_hint(); }
  // This member's leadership (its id and the term it won) while it leads, else nothing.
  LeaderWatch::Receiver leader_watch() const { return shared_->leader_watch.subscribe(); }
  RaftStatus status() const { return shared_->status(); }
  std::uint64_t node_id() const { return shared_->config->node_id; }
  const RaftConfig& config() const { return *shared_->config; }

  // Stops the core and waits for its thread to end (its state machine is gone by then, so the
  // database underneath may be closed next). Waiting proposers get "raft node closed". Safe
  // from any handle and any thread, also more than once; from the core's own thread it only
  // asks the core to stop.
  void close() const;

  RaftNode clone() const { return *this; }

 private:
  explicit RaftNode(std::shared_ptr<GroupShared> shared);
  static void close_group(GroupShared& shared);

  std::shared_ptr<GroupShared> shared_;
  // Shared by the copies of this handle; the last one closes the group.
  std::shared_ptr<const void> lifetime_;
};

// A group as built: its handle and its core, not yet running.
struct BuiltGroup {
  RaftNode node;
  std::unique_ptr<RaftCore> core;
};

}  // namespace zududor::raft
