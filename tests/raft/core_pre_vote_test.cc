// Pre-votes of the Raft core over a fake clock: a member whose election timeout passed asks
// first and keeps its term until a majority would elect it, and a member asked answers as it
// would vote while changing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core_harness.h"

namespace zududor::raft {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::Harness;
using testing::three_members;
using testing::without_leases;

// Member 1 follows leader 2 in term 1 and holds its two entries (last index 2, last term 1).
void follow_leader_two(Harness& h) {
  h.drain();
  auto appended = h.append(AppendEntriesReq{{LogEntry{"a", 1, 1}, LogEntry{"b", 1, 2}}, 1, 2, 0, 0, 0});
  h.drain();
  ASSERT_TRUE(appended.get().success);
  h.events->clear();
}

bool wrote_hard_state(const EventLog& events) {
  return std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("hard_state"); });
}

// The leader went quiet (it is cut off from this member, or this member restarted and the
// leader's requests do not reach it yet): the member asks, is refused, and comes back as the
// leader's follower in the term it had, so the leader keeps its term.
TEST(RaftCorePreVoteTest, AMemberRefusedKeepsItsTermAndFollowsTheLeaderAgain) {
  Harness h(three_members(1));
  ASSERT_NO_FATAL_FAILURE(follow_leader_two(h));
  for (int timeout = 0; timeout < 3; ++timeout) {
    h.elapse_election();
    ASSERT_EQ(h.transport->pre_votes.size(), 2u);
    for (auto& asked : std::exchange(h.transport->pre_votes, {})) {
      EXPECT_EQ(asked.request.term, 2u);
      EXPECT_TRUE(asked.request.pre_vote);
      EXPECT_EQ(asked.request.last_log_index, 2u);
      asked.done(RequestVoteResp{1, false});  // each still hears from leader 2
    }
    h.drain();
  }
  EXPECT_TRUE(h.transport->votes.empty());
  EXPECT_FALSE(wrote_hard_state(*h.events));
  EXPECT_EQ(h.core->state().current_term, 1u);
  EXPECT_EQ(h.core->state().role, Role::Follower);

  auto heartbeat = h.append(AppendEntriesReq{{}, 1, 2, 2, 1, 2});
  h.drain();
  EXPECT_EQ(heartbeat.get(), (AppendEntriesResp{1, 0, 0, true})) << "a raised term would have refused it";
}

// Grants that arrive once the member heard from a leader again belong to a round that ended.
TEST(RaftCorePreVoteTest, GrantsArrivingAfterALeaderWasHeardFromStartNoElection) {
  Harness h(three_members(1));
  ASSERT_NO_FATAL_FAILURE(follow_leader_two(h));
  h.elapse_election();
  ASSERT_EQ(h.transport->pre_votes.size(), 2u);
  h.append(AppendEntriesReq{{}, 1, 2, 2, 1, 2});
  h.drain();
  for (auto& asked : std::exchange(h.transport->pre_votes, {})) asked.done(RequestVoteResp{1, true});
  h.drain();
  EXPECT_TRUE(h.transport->votes.empty());
  EXPECT_EQ(h.core->state().current_term, 1u);
  EXPECT_EQ(h.core->state().leader_id, 2u);
}

// A refusal from a member in a later term brings this member to that term, as any answer of
// a later term does; it does not stand.
TEST(RaftCorePreVoteTest, ARefusalFromALaterTermIsTakenUp) {
  Harness h(three_members(1));
  ASSERT_NO_FATAL_FAILURE(follow_leader_two(h));
  h.elapse_election();
  ASSERT_EQ(h.transport->pre_votes.size(), 2u);
  h.transport->pre_votes[0].done(RequestVoteResp{4, false});
  h.drain();
  EXPECT_EQ(h.core->state().current_term, 4u);
  EXPECT_EQ(h.core->state().role, Role::Follower);
  EXPECT_TRUE(h.transport->votes.empty());
}

// The answer is the vote as it would go, with the term, the vote and the WAL untouched.
TEST(RaftCorePreVoteTest, TheAnswerIsTheVoteAsItWouldGoAndNothingChanges) {
  struct Case {
    const char* what;
    RequestVoteReq request;
    bool granted;
  };
  const Case cases[] = {
      {"a later term, a log as long", RequestVoteReq{2, 3, 2, 1, true}, true},
      {"a later term, a longer log", RequestVoteReq{2, 3, 5, 1, true}, true},
      {"a later term, a shorter log", RequestVoteReq{2, 3, 1, 1, true}, false},
      {"a later term, an older last term", RequestVoteReq{2, 3, 9, 0, true}, false},
      {"an earlier term", RequestVoteReq{0, 3, 2, 1, true}, false},
  };
  for (const Case& c : cases) {
    Harness h(without_leases(three_members(1)));
    ASSERT_NO_FATAL_FAILURE(follow_leader_two(h));
    auto answer = h.vote(c.request);
    h.drain();
    EXPECT_EQ(answer.get(), (RequestVoteResp{1, c.granted})) << c.what;
    EXPECT_EQ(h.core->state().current_term, 1u) << c.what;
    EXPECT_FALSE(h.core->state().voted_for) << c.what;
    EXPECT_EQ(h.core->state().leader_id, 2u) << c.what;
    EXPECT_FALSE(wrote_hard_state(*h.events)) << c.what;
  }
}

// With leases, a member that heard from its leader less than the shortest election timeout ago
// refuses a pre-vote as it would the vote; later it grants it.
TEST(RaftCorePreVoteTest, WithLeasesAMemberThatHeardFromItsLeaderRefuses) {
  Harness h(three_members(1));
  ASSERT_NO_FATAL_FAILURE(follow_leader_two(h));
  auto early = h.vote(RequestVoteReq{2, 3, 2, 1, true});
  h.drain();
  EXPECT_EQ(early.get(), (RequestVoteResp{1, false}));
  h.clock->advance(151ms);
  auto late = h.vote(RequestVoteReq{2, 3, 2, 1, true});
  h.drain();
  EXPECT_EQ(late.get(), (RequestVoteResp{1, true}));
}

// Granting a vote puts off this member's own election; granting a pre-vote promises nothing
// and does not. The fake random source draws the shortest timeout, 150 ms.
TEST(RaftCorePreVoteTest, OnlyAGrantedVotePutsOffTheMembersOwnElection) {
  for (const bool pre_vote : {true, false}) {
    Harness h(without_leases(three_members(1)));
    ASSERT_NO_FATAL_FAILURE(follow_leader_two(h));
    h.clock->advance(100ms);
    auto granted = h.vote(RequestVoteReq{2, 3, 2, 1, pre_vote});
    h.drain();
    ASSERT_TRUE(granted.get().vote_granted) << pre_vote;
    h.clock->advance(60ms);  // past the deadline the leader's request set, before one re-armed by the grant
    h.drain();
    EXPECT_EQ(h.transport->pre_votes.size(), pre_vote ? 2u : 0u) << pre_vote;
  }
}

}  // namespace
}  // namespace zududor::raft
