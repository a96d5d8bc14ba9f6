// Reads of the Raft core driven event by event: the leader's confirmation rounds (leases off,
// so every leader read takes one; core_lease_test.cc has the reads a lease answers), the wait
// for its term's first commit and for its own apply, forwarded reads, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core_harness.h"

namespace zududor::raft {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::Harness;
using testing::ready;
using testing::three_members;
using testing::win_election;
using testing::without_leases;

const AppendEntriesResp kAck{1, 0, 0, true};

ReadIndexResult error_text(std::string text) { return std::unexpected(std::move(text)); }

// Member 1 leads term 1 of three and has committed its term's entry (index 1) with peer 2's
// acknowledgement; peer 3's request carrying it is still in flight (appends[1]).
void lead_with_committed_term(Harness& h) {
  win_election(h);
  h.transport->appends[0].done(kAck);
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 1u);
  ASSERT_EQ(h.transport->appends.size(), 2u);
}

TEST(RaftCoreReadTest, ANewLeaderStartsNoRoundBeforeItsTermsEntryCommits) {
  Harness h(without_leases(three_members(1)));
  win_election(h);
  auto read = h.read();
  h.drain();
  h.clock->advance(60ms);  // a heartbeat tick: the peers hear from the leader, the read still waits
  h.drain();
  EXPECT_EQ(h.transport->appends.size(), 4u);
  EXPECT_FALSE(ready(read));
  // Answers to the tick's heartbeats confirm a leadership whose commit index is not yet known.
  h.transport->appends[2].done(kAck);
  h.transport->appends[3].done(kAck);
  h.drain();
  EXPECT_FALSE(ready(read));

  h.transport->appends[0].done(kAck);  // index 1, of term 1, is committed
  h.drain();
  ASSERT_EQ(h.transport->appends.size(), 6u);  // the round
  EXPECT_FALSE(ready(read));
  h.transport->appends.back().done(kAck);
  h.drain();
  ASSERT_TRUE(ready(read));
  EXPECT_EQ(read.get(), 1u);
}

TEST(RaftCoreReadTest, ReadsShareARoundAndThoseRegisteredDuringItWaitForTheNext) {
  Harness h(without_leases(three_members(1)));
  lead_with_committed_term(h);
  auto first = h.read();
  auto second = h.read();
  h.drain();
  // One round for both: a heartbeat to each peer, nothing written.
  ASSERT_EQ(h.transport->appends.size(), 4u);
  EXPECT_TRUE(h.transport->appends[2].request.entries.empty());
  EXPECT_TRUE(h.transport->appends[3].request.entries.empty());
  EXPECT_EQ(h.wal->entry_batches.size(), 1u);  // the election's entry only

  auto third = h.read();
  h.drain();
  EXPECT_EQ(h.transport->appends.size(), 4u);  // it waits for the round out to end
  // Peer 3 answers the request sent before the reads were registered: that confirms nothing.
  h.transport->appends[1].done(kAck);
  h.drain();
  EXPECT_FALSE(ready(first));
  h.transport->appends[2].done(kAck);  // peer 2 answers the round: a majority with the leader
  h.drain();
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(first.get(), 1u);
  EXPECT_EQ(second.get(), 1u);
  EXPECT_FALSE(ready(third));
  ASSERT_EQ(h.transport->appends.size(), 6u);  // the next round, for the read that waited
  // The late answer of peer 3 to the first round is no answer to the second.
  h.transport->appends[3].done(kAck);
  h.drain();
  EXPECT_FALSE(ready(third));
  h.transport->appends[5].done(kAck);
  h.drain();
  ASSERT_TRUE(ready(third));
  EXPECT_EQ(third.get(), 1u);
}

TEST(RaftCoreReadTest, ALeaderCutOffOrDeposedCompletesNoRead) {
  Harness h(without_leases(three_members(1)));
  lead_with_committed_term(h);
  auto read = h.read();
  h.drain();
  // Nobody answers (failed calls report nothing), however many heartbeats go out.
  for (int tick = 0; tick < 10; ++tick) {
    h.clock->advance(60ms);
    h.drain();
  }
  for (auto& append : h.transport->appends) {
    if (append.request.entries.empty()) append.done(std::unexpected(std::string("unreachable")));
  }
  h.drain();
  EXPECT_FALSE(ready(read));
  EXPECT_EQ(h.core->state().role, Role::Leader);
  // Peer 3 answers the election's request from a later term: the member steps down and the
  // read is refused.
  h.transport->appends[1].done(AppendEntriesResp{2, 0, 0, false});
  h.drain();
  ASSERT_TRUE(ready(read));
  EXPECT_EQ(read.get(), error_text("leadership lost"));
  auto after = h.read();
  h.drain();
  ASSERT_TRUE(ready(after));
  EXPECT_EQ(after.get(), error_text("not leader, hint: unknown"));
}

TEST(RaftCoreReadTest, AReadCompletesOnceTheLeaderAppliedItsIndex) {
  Harness h(without_leases(three_members(1)));
  h.wal->defer_async = true;
  win_election(h);
  h.wal->release_async();
  h.transport->appends[0].done(kAck);
  h.transport->appends[1].done(kAck);
  h.drain();
  // Index 2 is committed by the peers while the leader's own WAL has not reported it.
  auto proposal = h.propose("a");
  h.drain();
  for (std::size_t i = 2; i < h.transport->appends.size(); ++i) h.transport->appends[i].done(kAck);
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 2u);
  ASSERT_EQ(h.core->state().last_applied, 1u);

  auto local = h.read();
  auto forwarded = h.read(/*forwarded=*/true);
  const std::size_t before = h.transport->appends.size();
  h.drain();
  ASSERT_EQ(h.transport->appends.size(), before + 2);
  h.transport->appends[before].done(kAck);
  h.drain();
  // Another member's read needs only the index; this member's waits until it applied it.
  ASSERT_TRUE(ready(forwarded));
  EXPECT_EQ(forwarded.get(), 2u);
  EXPECT_FALSE(ready(local));
  h.wal->release_async();
  h.drain();
  ASSERT_TRUE(ready(local));
  EXPECT_EQ(local.get(), 2u);
  EXPECT_EQ(h.machine->applied.back(), (std::pair<std::uint64_t, std::string>{2, "a"}));
  EXPECT_EQ(proposal.get(), "applied a");
}

TEST(RaftCoreReadTest, AOneMemberGroupReadsAtItsCommitIndexWithoutRpc) {
  Harness h;
  h.drain();
  auto proposal = h.propose("a");
  h.drain();
  ASSERT_EQ(proposal.get(), "applied a");
  h.wal->defer_async = true;
  auto pending = h.propose("b");  // not durable, not committed, not acknowledged
  auto read = h.read();
  h.drain();
  ASSERT_TRUE(ready(read));
  EXPECT_EQ(read.get(), 1u);
  EXPECT_FALSE(ready(pending));
  EXPECT_EQ(*h.events, (EventLog{"entries 1..1", "entries 2..2"}));  // no RPC
}

// Member 2 follows leader 1 and holds entries 1 and 2, not yet known to be committed.
void follow_with_two_entries(Harness& h) {
  h.drain();
  h.append(AppendEntriesReq{{{"a", 1, 1}, {"b", 1, 2}}, 1, 1, 0, 0, 0});
  h.drain();
  ASSERT_EQ(h.core->state().leader_id, 1u);
}

TEST(RaftCoreReadTest, AFollowerReadsAtTheLeadersIndexOnceItAppliedIt) {
  Harness h(three_members(2));
  follow_with_two_entries(h);
  auto read = h.read();
  auto queued_with_it = h.read();
  h.drain();
  ASSERT_EQ(h.transport->reads.size(), 1u);  // one request for the reads taken together
  EXPECT_EQ(h.transport->reads[0].peer, 1u);
  EXPECT_EQ(h.transport->reads[0].request.from, 2u);
  auto later = h.read();
  h.drain();
  ASSERT_EQ(h.transport->reads.size(), 2u);
  h.transport->reads[0].done(ReadIndexResp{2, ""});
  h.drain();
  EXPECT_FALSE(ready(read));  // nothing applied here yet
  h.append(AppendEntriesReq{{}, 1, 1, 2, 1, 2});
  h.drain();
  ASSERT_TRUE(ready(read));
  EXPECT_EQ(read.get(), 2u);
  EXPECT_EQ(queued_with_it.get(), 2u);
  EXPECT_EQ(h.machine->applied.size(), 2u);
  EXPECT_FALSE(ready(later));  // its own request is not answered yet
  h.transport->reads[1].done(ReadIndexResp{1, ""});
  h.drain();
  EXPECT_EQ(later.get(), 1u);
}

TEST(RaftCoreReadTest, AFollowerRefusesWhatItCannotReadWithTheLeadersAddress) {
  {
    Harness h(three_members(2));
    h.drain();
    auto read = h.read();
    h.drain();
    EXPECT_EQ(read.get(), error_text("not leader, hint: unknown"));  // it knows no leader
    EXPECT_TRUE(h.transport->reads.empty());
  }
  struct Case {
    std::expected<ReadIndexResp, std::string> answer;
    ReadIndexResult expected;
  };
  const Case cases[] = {
      {std::unexpected(std::string("deadline exceeded")), error_text("not leader, hint: n1:7001")},
      {ReadIndexResp{0, "leadership lost"}, error_text("not leader, hint: n1:7001")},
      {ReadIndexResp{0, "raft node closed"}, error_text("not leader, hint: n1:7001")},
      {ReadIndexResp{0, "not leader, hint: n3:7003"}, error_text("not leader, hint: n3:7003")},
  };
  for (const Case& c : cases) {
    Harness h(three_members(2));
    follow_with_two_entries(h);
    auto read = h.read();
    auto forwarded = h.read(/*forwarded=*/true);  // never forwarded again
    h.drain();
    ASSERT_EQ(h.transport->reads.size(), 1u);
    h.transport->reads[0].done(c.answer);
    h.drain();
    ASSERT_TRUE(ready(read));
    EXPECT_EQ(read.get(), c.expected);
    EXPECT_EQ(forwarded.get(), error_text("not leader, hint: n1:7001"));
  }
}

TEST(RaftCoreReadTest, ShutdownAnswersWaitingReads) {
  Harness leader(three_members(1));
  win_election(leader);
  auto unconfirmed = leader.read();
  leader.drain();
  Harness follower(three_members(2));
  follow_with_two_entries(follower);
  auto forwarded = follower.read();
  follower.drain();
  ASSERT_FALSE(ready(unconfirmed));
  ASSERT_FALSE(ready(forwarded));
  leader.core->shutdown();
  follower.core->shutdown();
  EXPECT_EQ(unconfirmed.get(), error_text("raft node closed"));
  EXPECT_EQ(forwarded.get(), error_text("raft node closed"));
}

}  // namespace
}  // namespace zududor::raft
