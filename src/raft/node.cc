#include "raft/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "raft/db_state_machine.h"
#include "raft/restore.h"
#include "raft/wal.h"
#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

// Waits for a reply; nothing when the core dropped it unanswered.
template <class T>
std::optional<T> await(std::future<T>& reply) {
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

struct Restored {
  RaftState state;
  RaftLog log;
  std::shared_ptr<RaftWal> wal;
};

// The member's state at start: fresh, or from its WAL and what its state machine holds.
std::expected<Restored, std::string> restore(const RaftConfig& config, StateMachine& state_machine) {
  Restored restored;
  if (!config.wal_path) return restored;
  auto opened = RaftWalManager::open(*config.wal_path, RaftWalOptions{.no_fsync = config.wal_no_fsync,
                                                                      .no_io_thread = config.wal_no_fsync,
                                                                      .rewrite_min_bytes = config.wal_rewrite_min_bytes});
  if (!opened) return std::unexpected(fmt::format("failed to replay raft WAL: {}", opened.error().to_string()));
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
  auto restored = restore(config, *state_machine);
  if (!restored) return std::unexpected(restored.error());
  auto shared = std::make_shared<GroupShared>(std::make_shared<const RaftConfig>(std::move(config)));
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
  if (shared_->closed || shared_->runner.joinable()) {
    core->shutdown();
    return;
  }
  shared_->runner = std::jthread([core = std::move(core)](std::stop_token stop) mutable {
    core->run(stop);
    core.reset();  // the state machine goes with the thread, before close() returns
  });
}

RaftNode::RaftNode(std::shared_ptr<GroupShared> shared)
    : shared_(std::move(shared)),
      lifetime_(nullptr, [group = shared_](const void*) { close_group(*group); }) {}

void RaftNode::close() const { close_group(*shared_); }

void RaftNode::close_group(GroupShared& shared) {
  std::jthread runner;
  {
    std::lock_guard lock(shared.runner_mutex);
    shared.closed = true;
    runner = std::move(shared.runner);
  }
  shared.inbox.close();
  if (!runner.joinable()) return;
  runner.request_stop();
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
  std::promise<ApplyResult> promise;
  std::future<ApplyResult> reply = promise.get_future();
  shared_->inbox.push(msg::Propose{std::move(data), std::move(promise)});
  return await(reply).value_or(std::unexpected(std::string("raft node closed")));
}

ReadIndexResult RaftNode::read_index() const {
  std::promise<ReadIndexResult> promise;
  std::future<ReadIndexResult> reply = promise.get_future();
  shared_->inbox.push(msg::ReadIndex{std::move(promise), /*forwarded=*/false});
  return await(reply).value_or(std::unexpected(std::string("raft node closed")));
}

ReadIndexResp RaftNode::serve_read_index(const ReadIndexReq&) const {
  std::promise<ReadIndexResult> promise;
  std::future<ReadIndexResult> reply = promise.get_future();
  shared_->inbox.push(msg::ReadIndex{std::move(promise), /*forwarded=*/true});
  const ReadIndexResult result = await(reply).value_or(std::unexpected(std::string("raft node closed")));
  if (!result) return ReadIndexResp{0, result.error()};
  return ReadIndexResp{*result, ""};
}

RequestVoteResp RaftNode::request_vote(const RequestVoteReq& request) const {
  std::promise<RequestVoteResp> promise;
  std::future<RequestVoteResp> reply = promise.get_future();
  shared_->inbox.push(msg::RequestVote{request, std::move(promise)});
  return await(reply).value_or(RequestVoteResp{});
}

AppendEntriesResp RaftNode::append_entries(AppendEntriesReq request) const {
  std::promise<AppendEntriesResp> promise;
  std::future<AppendEntriesResp> reply = promise.get_future();
  shared_->inbox.push(msg::AppendEntries{std::move(request), std::move(promise)});
  return await(reply).value_or(AppendEntriesResp{});
}

InstallSnapshotResp RaftNode::install_snapshot(InstallSnapshotReq request) const {
  std::promise<InstallSnapshotResp> promise;
  std::future<InstallSnapshotResp> reply = promise.get_future();
  shared_->inbox.push(msg::InstallSnapshot{std::move(request), std::move(promise)});
  return await(reply).value_or(InstallSnapshotResp{});
}

}  // namespace zududor::raft
