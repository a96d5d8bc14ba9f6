// A Raft core over the fakes of fakes.h, driven by the test event by event, and the steps
// the core tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "fakes.h"
#include "raft/core.h"

namespace zududor::raft::testing {

inline RaftConfig three_members(std::uint64_t self) {
  RaftConfig config;
  config.node_id = self;
  config.peers = {{1, "n1:7001"}, {2, "n2:7002"}, {3, "n3:7003"}};
  return config;
}

// The same group with leader leases off: every leader read takes a round, votes are as Raft
// has them without leases.
inline RaftConfig without_leases(RaftConfig config) {
  config.leader_leases = false;
  return config;
}

// One core with its fakes; the test pushes messages into its inbox and polls it.
struct Harness {
  explicit Harness(RaftConfig config = {}, bool with_wal = true, RaftState state = {}, RaftLog log = {})
      : events(std::make_shared<EventLog>()),
        clock(std::make_shared<FakeClock>()),
        transport(std::make_shared<FakeTransport>(events)),
        wal(with_wal ? std::make_shared<FakeWal>(events) : nullptr),
        machine(std::make_shared<RecordingStateMachine::Shared>()),
        shared(std::make_shared<GroupShared>(std::make_shared<const RaftConfig>(std::move(config)))),
        core(std::make_unique<RaftCore>(shared, std::move(state), std::move(log),
                                        std::make_unique<RecordingStateMachine>(machine), wal,
                                        CoreDeps{transport, clock, std::make_shared<FixedRandom>(0)})) {
    core->start();
  }

  std::future<ReadIndexResult> read(bool forwarded = false) {
    std::promise<ReadIndexResult> reply;
    auto answer = reply.get_future();
    shared->inbox.push(msg::ReadIndex{std::move(reply), forwarded});
    return answer;
  }
  std::future<ApplyResult> propose(std::string data) {
    std::promise<ApplyResult> reply;
    auto answer = reply.get_future();
    shared->inbox.push(msg::Propose{std::move(data), std::move(reply)});
    return answer;
  }
  std::future<AppendEntriesResp> append(AppendEntriesReq request) {
    std::promise<AppendEntriesResp> reply;
    auto answer = reply.get_future();
    shared->inbox.push(msg::AppendEntries{std::move(request), std::move(reply)});
    return answer;
  }
  std::future<RequestVoteResp> vote(RequestVoteReq request) {
    std::promise<RequestVoteResp> reply;
    auto answer = reply.get_future();
    shared->inbox.push(msg::RequestVote{request, std::move(reply)});
    return answer;
  }
  // Handles everything that is ready; the number of events handled.
  int drain() {
    int handled = 0;
    while (core->poll_once()) ++handled;
    return handled;
  }
  // Passes the election deadline and handles it: the core asks for pre-votes.
  void elapse_election() {
    clock->advance(std::chrono::milliseconds(301));
    drain();
  }
  // Passes the election deadline and grants every pre-vote the core asked for (answered and
  // dropped from the transport's list): the core stands, its vote requests in transport->votes.
  void stand_for_election() {
    elapse_election();
    for (auto& asked : std::exchange(transport->pre_votes, {})) {
      asked.done(RequestVoteResp{core->state().current_term, true});
    }
    drain();
  }

  std::shared_ptr<EventLog> events;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<FakeWal> wal;
  std::shared_ptr<RecordingStateMachine::Shared> machine;
  std::shared_ptr<GroupShared> shared;
  std::unique_ptr<RaftCore> core;
};

template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Wins the election of a three-member group as member 1 (with member 3's vote); the won
// election's empty entry goes out to both peers.
inline void win_election(Harness& h) {
  h.drain();
  h.stand_for_election();
  h.transport->votes.back().done(RequestVoteResp{h.core->state().current_term, true});
  h.drain();
  ASSERT_EQ(h.core->state().role, Role::Leader);
}

}  // namespace zududor::raft::testing
