// Leader leases of the Raft core over a fake clock: reads a lease answers without a round, when
// the lease starts and ends, the votes members refuse to keep it, and the reads that pass
// through the lease without the core.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "core_harness.h"

namespace zududor::raft {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::ready;
using testing::three_members;
using testing::win_election;
using testing::without_leases;

const AppendEntriesResp kAck{1, 0, 0, true};

// With election_timeout_min_ms = 150 a lease runs 135 ms from the send time of what a
// majority acknowledged. Member 1 wins term 1 of three at T (its requests carrying the
// term's entry go out then) and peer 2 acknowledges at once: the entry commits and the lease
// runs until T + 135 ms.
void lead_with_lease(Harness& h) {
  win_election(h);
  h.transport->appends[0].done(kAck);
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 1u);
  ASSERT_TRUE(h.core->holds_lease());
}

TEST(RaftCoreLeaseTest, ALeaderAnswersReadsWithoutARoundUntilItsLeaseEnds) {
  Harness h(three_members(1));
  lead_with_lease(h);
  auto local = h.read();
  auto forwarded = h.read(/*forwarded=*/true);
  h.drain();
  ASSERT_TRUE(ready(local));
  ASSERT_TRUE(ready(forwarded));
  EXPECT_EQ(local.get(), 1u);
  EXPECT_EQ(forwarded.get(), 1u);
  EXPECT_EQ(h.transport->appends.size(), 2u);  // nothing sent for them

  h.clock->advance(134ms);
  h.drain();  // a heartbeat tick goes out; nobody answers it
  std::size_t sent = h.transport->appends.size();
  auto last_instant = h.read();
  h.drain();
  ASSERT_TRUE(ready(last_instant));
  EXPECT_EQ(last_instant.get(), 1u);
  EXPECT_EQ(h.transport->appends.size(), sent);

  h.clock->advance(1ms);  // T + 135 ms: the lease is over
  EXPECT_FALSE(h.core->holds_lease());
  auto after = h.read();
  h.drain();
  EXPECT_FALSE(ready(after));
  ASSERT_EQ(h.transport->appends.size(), sent + 2);  // a round
  h.transport->appends[sent].done(kAck);
  h.drain();
  ASSERT_TRUE(ready(after));
  EXPECT_EQ(after.get(), 1u);
}

TEST(RaftCoreLeaseTest, TheLeaseCountsFromWhenTheAcknowledgedRequestWasSent) {
  Harness h(three_members(1));
  win_election(h);  // the term's entry goes out at T
  h.clock->advance(100ms);
  h.drain();  // the heartbeats of the tick at T + 100 ms
  ASSERT_EQ(h.transport->appends.size(), 4u);
  h.transport->appends[0].done(kAck);  // peer 2 answers what was sent at T, at T + 100 ms
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 1u);
  h.clock->advance(35ms);
  auto read = h.read();
  h.drain();
  // Counted from the answer's arrival the lease would run until T + 235 ms.
  EXPECT_FALSE(ready(read));
  ASSERT_EQ(h.transport->appends.size(), 6u);  // a round
  // Peer 2's answer to the heartbeat sent at T + 100 ms renews the lease until T + 235 ms; the
  // lease serves the read waiting for the round.
  h.transport->appends[2].done(kAck);
  h.drain();
  ASSERT_TRUE(ready(read));
  EXPECT_EQ(read.get(), 1u);
  EXPECT_EQ(h.transport->appends.size(), 6u);
}

TEST(RaftCoreLeaseTest, ALeaseNeedsAMajorityAndRunsFromTheSendTimeTheMajorityReached) {
  RaftConfig five;
  five.node_id = 1;
  five.peers = {{1, "n1"}, {2, "n2"}, {3, "n3"}, {4, "n4"}, {5, "n5"}};
  Harness h(five);
  h.drain();
  h.stand_for_election();
  h.transport->votes[0].done(RequestVoteResp{1, true});
  h.transport->votes[1].done(RequestVoteResp{1, true});
  h.drain();
  ASSERT_EQ(h.core->state().role, Role::Leader);  // at T; appends 0-3 carry the term's entry
  h.clock->advance(50ms);
  h.drain();  // heartbeats at T + 50 ms: appends 4-7
  ASSERT_EQ(h.transport->appends.size(), 8u);
  h.transport->appends[0].done(kAck);  // peer 2, sent at T
  h.drain();
  EXPECT_FALSE(h.core->holds_lease());  // the leader and one peer are no majority of five
  h.transport->appends[1].done(kAck);  // peer 3, sent at T
  h.transport->appends[6].done(kAck);  // peer 4, sent at T + 50 ms
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 1u);
  // Three peers acknowledged; what was sent at T + 50 ms only one of them: the lease runs from T.
  h.clock->advance(90ms);
  h.drain();  // the tick at T + 140 ms: appends 8-11
  auto read = h.read();
  h.drain();
  EXPECT_FALSE(ready(read));
  ASSERT_EQ(h.transport->appends.size(), 16u);  // a round
  h.transport->appends[4].done(kAck);  // peer 2, sent at T + 50 ms: two peers now, to T + 185 ms
  h.drain();
  ASSERT_TRUE(ready(read));
  EXPECT_EQ(read.get(), 1u);
}

TEST(RaftCoreLeaseTest, AFollowerRefusesVotesForAWhileAfterHearingFromALeaderOrStarting) {
  struct Case {
    const char* what;
    bool leases;
    bool heard;  // from leader 2 in term 1, at the start
    std::chrono::milliseconds later;
    RequestVoteResp answer;  // to a candidate of the next term with the same log
  };
  const Case cases[] = {
      {"heard just now", true, true, 0ms, {1, false}},
      {"heard 149 ms ago", true, true, 149ms, {1, false}},
      {"heard 150 ms ago", true, true, 150ms, {2, true}},
      {"started 149 ms ago", true, false, 149ms, {0, false}},
      {"started 150 ms ago", true, false, 150ms, {1, true}},
      {"heard just now, leases off", false, true, 0ms, {2, true}},
      {"started just now, leases off", false, false, 0ms, {1, true}},
  };
  for (const Case& c : cases) {
    Harness h(c.leases ? three_members(1) : without_leases(three_members(1)));
    h.drain();
    if (c.heard) {
      h.append(AppendEntriesReq{{}, 1, 2, 0, 0, 0});
      h.drain();
    }
    const RaftState before = h.core->state();
    const std::size_t events = h.events->size();
    h.clock->advance(c.later);
    // Handled before the election deadline, due at the same time once 150 ms have passed.
    auto answer = h.vote(RequestVoteReq{before.current_term + 1, 3, 0, 0});
    h.drain();
    EXPECT_EQ(answer.get(), c.answer) << c.what;
    if (!c.answer.vote_granted) {
      // Nothing taken from the request: no term, no vote, nothing written.
      EXPECT_EQ(h.core->state().current_term, before.current_term) << c.what;
      EXPECT_EQ(h.core->state().voted_for, before.voted_for) << c.what;
      EXPECT_EQ(h.core->state().leader_id, before.leader_id) << c.what;
      EXPECT_EQ(h.events->size(), events) << c.what;
    }
  }
}

TEST(RaftCoreLeaseTest, ALeaderRefusesVotesWhileItsLeaseHolds) {
  struct Case {
    const char* what;
    bool leases;
    std::chrono::milliseconds later;
    RequestVoteResp answer;
    Role role;
  };
  const Case cases[] = {
      {"inside the lease", true, 134ms, {1, false}, Role::Leader},
      {"the lease over", true, 135ms, {2, true}, Role::Follower},
      {"leases off", false, 0ms, {2, true}, Role::Follower},
  };
  for (const Case& c : cases) {
    Harness h(c.leases ? three_members(1) : without_leases(three_members(1)));
    win_election(h);
    h.transport->appends[0].done(kAck);
    h.drain();
    h.clock->advance(c.later);
    h.drain();  // the heartbeats of the ticks meanwhile go unanswered
    auto answer = h.vote(RequestVoteReq{2, 3, 1, 1});
    h.drain();
    EXPECT_EQ(answer.get(), c.answer) << c.what;
    EXPECT_EQ(h.core->state().role, c.role) << c.what;
    // A leader that gave its vote away has no lease left.
    EXPECT_EQ(h.core->holds_lease(), c.role == Role::Leader) << c.what;
  }
}

// What a read would get without the core, now.
std::optional<std::uint64_t> read_without_core(const Harness& h) { return h.shared->lease_reads.read_index(); }

TEST(RaftCoreLeaseTest, AReadPassesWithoutTheCoreOnlyWhileTheLeaseHoldsAndTheCommitIndexIsApplied) {
  Harness h(three_members(1));
  h.wal->defer_async = true;
  win_election(h);
  h.wal->release_async();
  h.drain();
  EXPECT_FALSE(read_without_core(h)) << "a new leader that does not know its commit index yet";
  h.transport->appends[0].done(kAck);  // sent at T: the term's entry commits, the lease runs to T + 135 ms
  h.drain();
  ASSERT_TRUE(h.core->holds_lease());
  EXPECT_EQ(read_without_core(h), 1u);

  // Entry 2 commits (both peers hold it) while the leader's own WAL has not reported it:
  // applied lags the commit index, so the read waits in the core.
  const std::size_t sent = h.transport->appends.size();
  auto proposal = h.propose("a");
  h.drain();
  for (std::size_t i = sent; i < h.transport->appends.size(); ++i) h.transport->appends[i].done(kAck);
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 2u);
  ASSERT_EQ(h.core->state().last_applied, 1u);
  EXPECT_FALSE(read_without_core(h));
  h.wal->release_async();
  h.drain();
  ASSERT_TRUE(ready(proposal));
  // A read after the acknowledged write reads at its index.
  EXPECT_EQ(read_without_core(h), 2u);

  // The lease runs from the send time of what peer 2 acknowledged last (entry 2, sent at T):
  // the view says so on the same clock, without the core handling anything.
  h.clock->advance(134ms);
  EXPECT_EQ(read_without_core(h), 2u);
  h.clock->advance(1ms);
  EXPECT_FALSE(read_without_core(h));
  EXPECT_FALSE(h.core->holds_lease());
}

// A leader that stops leading withdraws the view before it answers anything: the callers
// told "leadership lost" find no read passing through the old lease any more.
TEST(RaftCoreLeaseTest, StepDownWithdrawsTheViewBeforeAnythingIsAnswered) {
  Harness h(three_members(1));
  lead_with_lease(h);
  std::optional<std::optional<std::uint64_t>> seen_when_refused;
  h.shared->inbox.push(msg::Propose{"a", Reply<ApplyResult>([&](std::optional<ApplyResult> answer) {
                                      ASSERT_TRUE(answer);
                                      EXPECT_EQ(*answer, std::unexpected(std::string("leadership lost")));
                                      seen_when_refused = read_without_core(h);
                                    })});
  h.drain();
  ASSERT_EQ(read_without_core(h), 1u);
  ASSERT_TRUE(h.core->holds_lease());
  // Peer 3 answers from a later term while the lease still holds.
  h.transport->appends[1].done(AppendEntriesResp{2, 0, 0, false});
  h.drain();
  ASSERT_EQ(h.core->state().role, Role::Follower);
  ASSERT_TRUE(seen_when_refused);
  EXPECT_FALSE(*seen_when_refused);
  EXPECT_FALSE(read_without_core(h));
}

TEST(RaftCoreLeaseTest, NoReadPassesWithoutTheCoreWithLeasesOffOrOnceTheCoreStopped) {
  struct Case {
    const char* what;
    bool leases;
    bool shut_down;
  };
  const Case cases[] = {
      {"leases off", false, false},
      {"shut down", true, true},
  };
  for (const Case& c : cases) {
    Harness h(c.leases ? three_members(1) : without_leases(three_members(1)));
    win_election(h);
    h.transport->appends[0].done(kAck);
    h.transport->appends[1].done(kAck);
    h.drain();
    ASSERT_EQ(h.core->state().commit_index, 1u) << c.what;
    ASSERT_EQ(h.core->state().last_applied, 1u) << c.what;
    if (c.shut_down) {
      ASSERT_EQ(read_without_core(h), 1u) << c.what;
      h.core->shutdown();
    }
    EXPECT_FALSE(read_without_core(h)) << c.what;
  }
  // A one-member group leads for good: its reads pass whatever the time.
  Harness single;
  single.drain();
  ASSERT_EQ(single.core->state().role, Role::Leader);
  single.clock->advance(std::chrono::hours(24));
  EXPECT_EQ(read_without_core(single), 0u);
}

}  // namespace
}  // namespace zududor::raft
