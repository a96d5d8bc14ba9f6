/*
 * Turns each call on a group into one inbox message whose reply carries the caller's callback, and
 * manages the thread on which the core handles those messages. Building restores the state from
 * the WAL and pairs a handle with an idle core; spawn then gives the core its thread. The waiting
 * operations are the callback ones wrapped in wait_for, so both take the same path. Handles and
 * core share one GroupShared, where runner_mutex guards the thread and the closed flag, so that
 * spawn and close can race from different threads.
 */
#include "raft/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "raft/db_state_machine.h"
#include "raft/restore.h"
#include "raft/wal.h"
#include "util/logging/logging.h"
#include "util/thread_name.h"

namespace zududor::raft {
namespace {

// The answer of a group that stopped before it answered.
template <class T>
T closed() {
  // T must be a std::expected whose error can be built from a string; the Raft RPC answers have no
  // error text, so they are dropped with default values instead.
  return std::unexpected(std::string("raft node closed"));
}

// A reply that runs `done` with the core's answer, or with `dropped()` when the request is
// dropped unanswered.
template <class T, class Dropped>
Reply<T> reply_to(std::move_only_function<void(T)> done, Dropped dropped) {
  // `dropped` runs only when the reply goes unanswered, on the thread that destroyed it. Either
  // way `done` gets exactly one answer, which wait_for depends on: a callback destroyed without a
  // call would make its future throw.
  return Reply<T>([done = std::move(done), dropped](std::optional<T> answer) mutable {
    done(answer ? std::move(*answer) : dropped());
  });
}

// Starts an operation with a callback and waits for the answer it receives.
template <class T, class Start>
T wait_for(Start start) {
  // Blocks the calling thread until the callback runs. On the core's own thread this would wait
  // for ever whenever the answer has to come from the core. `start` itself runs before the wait,
  // on this thread, so the callers' lambdas may capture their arguments by reference.
  std::promise<T> promise;
  std::future<T> answer = promise.get_future();
  start(std::move_only_function<void(T)>(
      [promise = std::move(promise)](T value) mutable { promise.set_value(std::move(value)); }));
  return answer.get();
}

struct Restored {
  RaftState state;
  RaftLog log;
  std::shared_ptr<RaftWal> wal;
};

// The member's state at start: fresh, or from its WAL and what its state machine holds.
std::expected<Restored, std::string> restore(const RaftConfig& config, StateMachine& state_machine) {
  Restored restored;
  // Without a WAL path the log holds only its base entry and `wal` stays null.
  if (!config.wal_path) return restored;
  auto opened = RaftWalManager::open(*config.wal_path, RaftWalOptions{.no_fsync = config.wal_no_fsync,
                                                                      .no_io_thread = config.wal_no_fsync,
                                                                      .rewrite_min_bytes = config.wal_rewrite_min_bytes});
  if (!opened) return std::unexpected(fmt::format("failed to replay raft WAL: {}", opened.error().to_string()));
  // The WAL is opened first because the member is rebuilt from the state it replayed, together
  // with the position of the state machine.
  auto member = restore_member(config, std::move(opened->state), state_machine);
  if (!member) return std::unexpected(member.error());
  restored.state = std::move(member->state);
  restored.log = std::move(member->log);
  restored.wal = std::move(opened->wal);
  return restored;
}

}  // namespace

std::expected<BuiltGroup, std::string> RaftNode::with_state_machine(RaftConfig config,
                                                                    std::unique_ptr<StateMachine> state_machine,
                                                                    CoreDeps deps) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  if (!config.remote_peer_ids().empty() && !deps.transport) {
    return std::unexpected(std::string("a group with remote members needs a transport"));
  }
  // Restoring only borrows the configuration and the state machine, so it has to come before both
  // are moved away below. A failure here returns before any shared state or core exists.
  auto restored = restore(config, *state_machine);
  if (!restored) return std::unexpected(restored.error());
  auto shared = std::make_shared<GroupShared>(std::make_shared<const RaftConfig>(std::move(config)));
  // The core gets a copy of the `shared` pointer; the handle takes over the original afterwards.
  auto core = std::make_unique<RaftCore>(shared, std::move(restored->state), std::move(restored->log),
                                         std::move(state_machine), std::move(restored->wal), std::move(deps));
  return BuiltGroup{RaftNode(std::move(shared)), std::move(core)};
}

std::expected<BuiltGroup, std::string> RaftNode::create(RaftConfig config, std::shared_ptr<db::DBImpl> db,
                                                        CoreDeps deps) {
  return with_state_machine(std::move(config), std::make_unique<DbStateMachine>(std::move(db)), std::move(deps));
}

std::expected<RaftNode, std::string> RaftNode::start(RaftConfig config, std::unique_ptr<StateMachine> state_machine,
                                                     CoreDeps deps) {
  auto built = with_state_machine(std::move(config), std::move(state_machine), std::move(deps));
  if (!built) return std::unexpected(built.error());
  built->node.spawn(std::move(built->core));
  return std::move(built->node);
}

void RaftNode::spawn(std::unique_ptr<RaftCore> core) const {
  std::lock_guard lock(shared_->runner_mutex);
  // Check and thread start happen under one lock: a concurrent close either finds the runner and
  // stops it, or has set `closed` first and the core is shut down here. A second core for a group
  // that still has its runner ends the same way.
  if (shared_->closed || shared_->runner.joinable()) {
    core->shutdown();
    return;
  }
  shared_->runner =
      std::jthread([core = std::move(core), shard = shared_->config->shard_id](std::stop_token stop) mutable {
        util::name_this_thread(fmt::format("raft-{}", shard));
        core->run(stop);
        core.reset();  // the state machine goes with the thread, before close() returns
      });
}

// The pointer is null but its deleter still runs when the last copy goes, which closes the group.
// The core holds GroupShared and not this token, so a running core does not keep its group open.
// `shared_` is declared before `lifetime_`, hence already set when the deleter captures it.
RaftNode::RaftNode(std::shared_ptr<GroupShared> shared)
    : shared_(std::move(shared)),
      lifetime_(nullptr, [group = shared_](const void*) { close_group(*group); }) {}

void RaftNode::close() const { close_group(*shared_); }

void RaftNode::close_group(GroupShared& shared) {
  // Lease reads pass on the callers' threads without touching the inbox, so stopping the core
  // alone would not end them.
  shared.lease_reads.close();
  std::jthread runner;
  {
    std::lock_guard lock(shared.runner_mutex);
    shared.closed = true;
    // Moving the thread out lets a single caller join it, and lets the join happen without the
    // mutex. Otherwise a callback on the core's thread that calls close() would block on the mutex
    // while the joiner waits for that very thread.
    runner = std::move(shared.runner);
  }
  shared.inbox.close();
  // No thread to stop: the core was never spawned, or an earlier close took the runner.
  if (!runner.joinable()) return;
  runner.request_stop();
  // Reached when a callback on the core's thread closes the group or drops its last handle. A
  // thread cannot join itself, and the destructor of a still joinable jthread would try to.
  if (runner.get_id() == std::this_thread::get_id()) {
    runner.detach();  // the core ends on its own once the current event is handled
    return;
  }
  runner.join();
  // Requests queued before the close that the core stopped without taking: dropping them
  // breaks their promises, so their callers hear "raft node closed" instead of waiting for
  // ever.
  while (shared.inbox.try_pop()) {
  }
}

ApplyResult RaftNode::propose(std::string data) {
  return wait_for<ApplyResult>([&](auto done) { propose_then(std::move(data), std::move(done)); });
}

ReadIndexResult RaftNode::read_index() const {
  return wait_for<ReadIndexResult>([&](auto done) { read_index_then(std::move(done)); });
}

ReadIndexResp RaftNode::serve_read_index(const ReadIndexReq& request) const {
  return wait_for<ReadIndexResp>([&](auto done) { serve_read_index_then(request, std::move(done)); });
}

RequestVoteResp RaftNode::request_vote(const RequestVoteReq& request) const {
  return wait_for<RequestVoteResp>([&](auto done) { request_vote_then(request, std::move(done)); });
}

AppendEntriesResp RaftNode::append_entries(AppendEntriesReq request) const {
  return wait_for<AppendEntriesResp>([&](auto done) { append_entries_then(std::move(request), std::move(done)); });
}

InstallSnapshotResp RaftNode::install_snapshot(InstallSnapshotReq request) const {
  return wait_for<InstallSnapshotResp>([&](auto done) { install_snapshot_then(std::move(request), std::move(done)); });
}

void RaftNode::propose_then(std::string data, Done<ApplyResult> done) const {
  shared_->inbox.push(msg::Propose{std::move(data), reply_to(std::move(done), [] { return closed<ApplyResult>(); })});
}

std::optional<std::uint64_t> RaftNode::lease_read_index() const { return shared_->lease_reads.read_index(); }

void RaftNode::read_index_then(Done<ReadIndexResult> done) const {
  // With a lease, `done` runs before this function returns, so the caller must not hold a lock
  // that `done` takes.
  if (const std::optional<std::uint64_t> index = lease_read_index()) {
    done(*index);
    return;
  }
  shared_->inbox.push(
      msg::ReadIndex{reply_to(std::move(done), [] { return closed<ReadIndexResult>(); }), /*forwarded=*/false});
}

void RaftNode::serve_read_index_then(const ReadIndexReq&, Done<ReadIndexResp> done) const {
  // An answer between members has no expected type: success travels as an empty error text, and a
  // stopped group as index 0 with "raft node closed".
  Done<ReadIndexResult> answer = [done = std::move(done)](ReadIndexResult result) mutable {
    done(result ? ReadIndexResp{*result, ""} : ReadIndexResp{0, std::move(result).error()});
  };
  // Marked as forwarded, the read is refused by a member that does not lead, so a request cannot
  // wander from member to member on stale leader hints.
  shared_->inbox.push(
      msg::ReadIndex{reply_to(std::move(answer), [] { return closed<ReadIndexResult>(); }), /*forwarded=*/true});
}

void RaftNode::request_vote_then(const RequestVoteReq& request, Done<RequestVoteResp> done) const {
  // The default answer grants no vote, and its term 0 is never above the candidate's, so it cannot
  // make the candidate step down.
  shared_->inbox.push(msg::RequestVote{request, reply_to(std::move(done), [] { return RequestVoteResp{}; })});
}

void RaftNode::append_entries_then(AppendEntriesReq request, Done<AppendEntriesResp> done) const {
  shared_->inbox.push(
      msg::AppendEntries{std::move(request), reply_to(std::move(done), [] { return AppendEntriesResp{}; })});
}

void RaftNode::install_snapshot_then(InstallSnapshotReq request, Done<InstallSnapshotResp> done) const {
  // This answer has no success flag; a dropped request shows only in its term 0.
  shared_->inbox.push(
      msg::InstallSnapshot{std::move(request), reply_to(std::move(done), [] { return InstallSnapshotResp{}; })});
}

}  // namespace zududor::raft
