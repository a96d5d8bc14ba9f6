// The Raft core driven event by event over a fake clock, transport and WAL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "core_harness.h"
#include "metrics/metrics.h"
#include "raft/core.h"

namespace zududor::raft {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::FakeTransport;
using testing::FakeClock;
using testing::FakeTransport;
using testing::FixedRandom;
using testing::Harness;
using testing::RecordingStateMachine;
using testing::ready;
using testing::three_members;
using testing::win_election;
using testing::without_leases;


TEST(RaftCoreTest, OneMemberLeadsAndCommitsWithoutRpc) {
  Harness h;
  LeaderWatch::Receiver watch = h.shared->leader_watch.subscribe();
  EXPECT_EQ(h.core->state().role, Role::Leader);
  EXPECT_TRUE(h.shared->is_leader.load());
  EXPECT_EQ(watch.borrow(), (Leadership{1, h.core->state().current_term}));
  EXPECT_EQ(h.shared->leader_hint(), 1u);

  auto answer = h.propose("a");
  EXPECT_EQ(h.drain(), 3);  // the heartbeat tick due at start, the proposal, its WAL report
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), "applied a");
  EXPECT_EQ(h.machine->applied, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "a"}}));
  EXPECT_EQ(*h.events, (EventLog{"entries 1..1"}));  // persisted before it was applied; no RPC
  EXPECT_EQ(h.core->state().commit_index, 1u);
  EXPECT_EQ(h.core->state().last_applied, 1u);
  EXPECT_EQ(h.shared->status().last_applied, 1u);
}

TEST(RaftCoreTest, QueuedProposalsShareWalWrites) {
  Harness h;
  h.drain();
  std::vector<std::future<ApplyResult>> answers;
  for (int i = 0; i < 300; ++i) answers.push_back(h.propose("p" + std::to_string(i)));
  ASSERT_TRUE(h.core->poll_once());
  // The first proposal and the 255 queued behind it: one batch, one WAL write.
  EXPECT_EQ(h.wal->entry_batches, (std::vector<std::size_t>{256}));
  EXPECT_EQ(h.core->log().last_index(), 256u);
  EXPECT_EQ(h.core->state().last_applied, 0u);  // the WAL has not reported it durable yet
  // The rest form the next batch while the first is being written.
  ASSERT_TRUE(h.core->poll_once());
  EXPECT_EQ(h.wal->entry_batches, (std::vector<std::size_t>{256, 44}));
  ASSERT_TRUE(h.core->poll_once());  // the first write's report
  EXPECT_EQ(h.core->state().last_applied, 256u);
  EXPECT_TRUE(ready(answers[255]));
  EXPECT_FALSE(ready(answers[256]));
  ASSERT_TRUE(h.core->poll_once());
  for (int i = 0; i < 300; ++i) EXPECT_EQ(answers[i].get(), "applied p" + std::to_string(i));
  for (std::uint64_t i = 0; i < 300; ++i) EXPECT_EQ(h.machine->applied[i].first, i + 1);  // index order
}

TEST(RaftCoreTest, AMessageOfAnotherKindEndsTheBatch) {
  Harness h;
  h.drain();
  auto first = h.propose("a");
  auto second = h.propose("b");
  auto vote = h.vote(RequestVoteReq{0, 2, 0, 0});
  auto third = h.propose("c");
  ASSERT_TRUE(h.core->poll_once());
  EXPECT_EQ(h.wal->entry_batches, (std::vector<std::size_t>{2}));
  EXPECT_EQ(vote.wait_for(0s), std::future_status::timeout);  // handled as the next event
  ASSERT_TRUE(h.core->poll_once());
  EXPECT_EQ(vote.get(), (RequestVoteResp{0, false}));  // the candidate's log is behind
  h.drain();
  EXPECT_EQ(h.wal->entry_batches, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(second.get(), "applied b");
  EXPECT_EQ(third.get(), "applied c");
}

TEST(RaftCoreTest, ProposalsLargerThanAnEntryMayBeAreRefused) {
  Harness h;
  h.drain();
  auto too_large = h.propose(std::string(kMaxEntryBytes + 1, 'x'));
  auto largest = h.propose(std::string(kMaxEntryBytes, 'x'));
  h.drain();
  EXPECT_EQ(too_large.get(), std::unexpected(fmt::format("raft entry of {} bytes exceeds the limit of {} bytes",
                                                         kMaxEntryBytes + 1, kMaxEntryBytes)));
  EXPECT_TRUE(largest.get().has_value());
  EXPECT_EQ(h.core->log().last_index(), 1u);
}

TEST(RaftCoreTest, ApplyOutcomeReachesTheProposer) {
  Harness h;
  auto refused = h.propose("fail:no such family");
  auto empty = h.propose("");
  auto fine = h.propose("x");
  h.drain();
  EXPECT_EQ(refused.get(), std::unexpected("no such family"));
  EXPECT_EQ(empty.get(), "");  // an empty entry is not applied but counts as applied
  EXPECT_EQ(fine.get(), "applied x");
  EXPECT_EQ(h.machine->applied.size(), 2u);
  EXPECT_EQ(h.core->state().last_applied, 3u);
}

TEST(RaftCoreTest, NotLeaderAnswersWithTheLeadersAddress) {
  Harness h(three_members(1));
  h.drain();
  auto unknown = h.propose("a");
  h.drain();
  EXPECT_EQ(unknown.get(), std::unexpected("not leader, hint: unknown"));

  auto accepted = h.append(AppendEntriesReq{{}, 1, 2, 0, 0, 0});
  h.drain();
  EXPECT_EQ(accepted.get(), (AppendEntriesResp{1, 0, 0, true}));
  auto hinted = h.propose("b");
  h.drain();
  EXPECT_EQ(hinted.get(), std::unexpected("not leader, hint: n2:7002"));

  h.append(AppendEntriesReq{{}, 1, 9, 0, 0, 0});  // a leader missing from the member list
  h.drain();
  auto missing = h.propose("c");
  h.drain();
  EXPECT_EQ(missing.get(), std::unexpected("not leader, hint: unknown"));
  EXPECT_TRUE(h.machine->applied.empty());
}

TEST(RaftCoreTest, ElectionPersistsTheVoteBeforeAskingAndStepDownAnswersPendingProposals) {
  Harness h(three_members(1));
  LeaderWatch::Receiver watch = h.shared->leader_watch.subscribe();
  h.drain();
  h.stand_for_election();
  EXPECT_EQ(h.core->state().role, Role::Candidate);
  EXPECT_EQ(*h.events, (EventLog{"pre_vote->2", "pre_vote->3", "hard_state 1 1", "vote->2", "vote->3"}));
  ASSERT_EQ(h.transport->votes.size(), 2u);
  EXPECT_EQ(h.transport->votes[0].request.term, 1u);

  h.transport->votes[0].done(RequestVoteResp{1, true});  // one granted vote makes two of three
  h.drain();
  EXPECT_EQ(h.core->state().role, Role::Leader);
  EXPECT_TRUE(h.shared->is_leader.load());
  EXPECT_EQ(watch.borrow(), (Leadership{1, 1})) << "the leadership carries the term it was won in";
  EXPECT_EQ(h.transport->appends.size(), 2u);  // the won election announces itself at once

  std::vector<std::future<ApplyResult>> pending;
  for (const char* d : {"x", "y", "z"}) pending.push_back(h.propose(d));
  h.drain();
  for (auto& p : pending) EXPECT_FALSE(ready(p));  // no follower has them yet
  EXPECT_EQ(h.core->state().commit_index, 0u);

  auto answer = h.append(AppendEntriesReq{{}, 2, 3, 0, 0, 0});
  h.drain();
  for (auto& p : pending) EXPECT_EQ(p.get(), std::unexpected("leadership lost"));
  EXPECT_EQ(answer.get().term, 2u);
  EXPECT_FALSE(h.shared->is_leader.load());
  EXPECT_EQ(watch.borrow(), std::nullopt);
  EXPECT_EQ(h.shared->leader_hint(), 3u);
  EXPECT_EQ(h.events->back(), "hard_state 2 -");
}

// The appends sent to `peer` so far, oldest first (they stay valid while no more are sent).
std::vector<FakeTransport::Append*> appends_to(Harness& h, std::uint64_t peer) {
  std::vector<FakeTransport::Append*> found;
  for (auto& append : h.transport->appends) {
    if (append.peer == peer) found.push_back(&append);
  }
  return found;
}

TEST(RaftCoreTest, LeaderStreamsEntriesAndCountsAnswersInAnyOrder) {
  Harness h(three_members(1));
  win_election(h);
  ASSERT_EQ(h.transport->appends.size(), 2u);
  EXPECT_EQ(h.transport->appends[0].request.entries, (std::vector<LogEntry>{{"", 1, 1}}));  // the new term's entry
  auto answer = h.propose("a");
  h.drain();
  // "a" goes out at once, behind the unanswered request, continuing where it ended.
  auto to_peer3 = appends_to(h, 3);
  ASSERT_EQ(to_peer3.size(), 2u);
  EXPECT_EQ(to_peer3[1]->request.prev_log_index, 1u);
  EXPECT_EQ(to_peer3[1]->request.entries, (std::vector<LogEntry>{{"a", 1, 2}}));
  // The later request is answered first; the earlier answer then moves nothing back.
  auto earlier = std::move(to_peer3[0]->done);
  to_peer3[1]->done(AppendEntriesResp{1, 0, 0, true});
  h.drain();
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), "applied a");
  earlier(AppendEntriesResp{1, 0, 0, true});
  h.drain();
  EXPECT_EQ(h.core->state().commit_index, 2u);
  EXPECT_EQ(h.core->state().match_index.at(3), 2u);
  EXPECT_EQ(h.core->state().match_index.at(2), 0u);
}

TEST(RaftCoreTest, ALostOrRefusedRequestRestartsTheFlowOneRequestAtATime) {
  struct Case {
    const char* name;
    std::expected<AppendEntriesResp, std::string> outcome;  // of the request carrying "a"
  };
  const Case cases[] = {
      {"lost", std::unexpected(std::string("unavailable"))},
      {"refused: the peer's log ends at 1", AppendEntriesResp{1, 0, 2, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(three_members(1));
    win_election(h);
    h.propose("a");
    h.drain();
    h.propose("b");
    h.drain();
    auto to_peer3 = appends_to(h, 3);
    ASSERT_EQ(to_peer3.size(), 3u);  // indexes 1, 2 and 3, each in its own request
    to_peer3[0]->done(AppendEntriesResp{1, 0, 0, true});
    to_peer3[1]->done(c.outcome);
    to_peer3[2]->done(AppendEntriesResp{1, 0, 2, false});  // refused too, but sent before the restart
    h.drain();
    h.clock->advance(std::chrono::milliseconds(h.shared->config->heartbeat_interval_ms));
    h.drain();
    // Sent again from what the peer is known to hold, both entries in one request.
    to_peer3 = appends_to(h, 3);
    std::erase_if(to_peer3, [](const FakeTransport::Append* append) { return append->request.entries.empty(); });
    ASSERT_EQ(to_peer3.size(), 4u);
    const AppendEntriesReq& again = to_peer3.back()->request;
    EXPECT_EQ(again.prev_log_index, 1u);
    EXPECT_EQ(again.entries.size(), 2u);
    const std::size_t sent = appends_to(h, 3).size();
    auto answer_again = std::move(to_peer3.back()->done);
    // Until a request of the new flow succeeds, one is out at a time.
    h.propose("c");
    h.drain();
    EXPECT_EQ(appends_to(h, 3).size(), sent);
    answer_again(AppendEntriesResp{1, 0, 0, true});
    h.drain();
    to_peer3 = appends_to(h, 3);
    ASSERT_EQ(to_peer3.size(), sent + 1);
    EXPECT_EQ(to_peer3.back()->request.entries, (std::vector<LogEntry>{{"c", 1, 4}}));
    EXPECT_EQ(h.core->state().match_index.at(3), 3u);
  }
}

TEST(RaftCoreTest, LeaderCountsItselfOnlyForWhatItsWalReportedDurable) {
  Harness h(three_members(1));
  h.wal->defer_async = true;
  win_election(h);
  h.transport->appends[1].done(AppendEntriesResp{1, 0, 0, true});  // one peer of three holds index 1
  h.drain();
  EXPECT_EQ(h.core->state().commit_index, 0u);
  h.wal->release_async();
  h.drain();
  EXPECT_EQ(h.core->state().commit_index, 1u);
}

TEST(RaftCoreTest, RequestsAreCappedByBytesAndTheWindowOfUnansweredOnes) {
  Harness h(three_members(1));
  win_election(h);
  const std::size_t big = kMaxAppendBytes * 3 / 8;
  for (int i = 0; i < 3; ++i) h.propose(std::string(big, 'a'));
  h.propose(std::string(kMaxAppendBytes + 1, 'b'));
  h.propose("c");
  h.drain();
  // The window is full: the last entry waits for an answer.
  EXPECT_EQ(appends_to(h, 3).size(), RaftCore::kMaxAppendsInFlight);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < appends_to(h, 3).size(); ++i) {
    FakeTransport::Append* append = appends_to(h, 3)[i];
    sizes.push_back(append->request.entries.size());
    append->done(AppendEntriesResp{1, 0, 0, true});
    h.drain();
  }
  // The election's empty entry went out alone; then two large ones (a third would pass the
  // cap), the third, the oversized one alone, and the last.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 1, 1, 1}));
  EXPECT_EQ(h.core->state().match_index.at(3), 6u);
}

// Large values: one event batches proposals and sends a follower entry data of about
// kMaxAppendBytes at most, so that the core gets back to its timers; the rest follows.
TEST(RaftCoreTest, OneEventHandlesABoundedAmountOfEntryData) {
  Harness h(three_members(1));
  win_election(h);
  const std::uint64_t term = h.core->state().current_term;
  const std::string value(kMaxAppendBytes / 4, 'v');
  std::vector<std::future<ApplyResult>> proposed;
  for (int i = 0; i < 12; ++i) proposed.push_back(h.propose(value));
  const auto sent_to_2 = [&] {
    std::vector<std::size_t> counts;
    for (const auto& append : h.transport->appends) {
      if (append.peer == 2 && !append.request.entries.empty()) counts.push_back(append.request.entries.size());
    }
    return counts;
  };
  h.drain();
  // Three batches of four: each event wrote one and sent it to each peer in one request.
  EXPECT_EQ(h.wal->entry_batches, (std::vector<std::size_t>{1, 4, 4, 4}));
  EXPECT_EQ(sent_to_2(), (std::vector<std::size_t>{1, 4, 4, 4}));

  // Peer 2 turns out to hold nothing: its flow starts again from index 1, one request at a
  // time, and once that one succeeds the window opens on the eight entries after it.
  auto first = std::move(*std::find_if(h.transport->appends.begin(), h.transport->appends.end(),
                                       [](const auto& a) { return a.peer == 2; }));
  first.done(AppendEntriesResp{term, 0, 1, false});
  h.transport->appends.clear();
  h.drain();
  ASSERT_EQ(sent_to_2(), (std::vector<std::size_t>{5}));
  h.transport->appends.front().done(AppendEntriesResp{term, 0, 0, true});
  h.transport->appends.clear();
  ASSERT_TRUE(h.core->poll_once());
  EXPECT_EQ(sent_to_2(), (std::vector<std::size_t>{4})) << "one event sent more than one request's worth";
  // Each answer lets the next request out, until the peer holds everything.
  for (int round = 0; round < 10 && h.core->state().match_index.at(2) < 13; ++round) {
    for (auto& append : std::exchange(h.transport->appends, {})) {
      if (append.peer == 2) append.done(AppendEntriesResp{term, 0, 0, true});
    }
    h.drain();
  }
  EXPECT_EQ(h.core->state().match_index.at(2), 13u);
}

TEST(RaftCoreTest, RefusalsMoveTheLeaderBackByWholeTerms) {
  // The leader's log: terms 1 1 1 2 2, then its own empty entry of term 3 at index 6.
  std::vector<LogEntry> entries;
  for (const std::uint64_t term : {1, 1, 1, 2, 2}) entries.push_back(LogEntry{"e", term, entries.size() + 1});
  RaftState state;
  state.current_term = 2;
  Harness h(three_members(1), true, state, RaftLog::from_snapshot(0, 0, entries));
  win_election(h);
  struct Case {
    AppendEntriesResp refusal;
    std::uint64_t prev_index;  // of the request that follows at once
  };
  const Case cases[] = {
      {{3, 0, 3, false}, 2},  // the peer's log ends at 2
      {{3, 1, 2, false}, 3},  // the peer has term 1 where we have 2: after our last entry of term 1
      {{3, 7, 2, false}, 1},  // a term we never had: from where the peer's run of it starts
  };
  for (const Case& c : cases) {
    auto append = std::move(h.transport->appends.back());
    ASSERT_EQ(append.peer, 3u);
    append.done(c.refusal);
    h.drain();
    EXPECT_EQ(h.transport->appends.back().request.prev_log_index, c.prev_index);
    EXPECT_EQ(h.transport->appends.back().request.entries.front().index, c.prev_index + 1);
  }
}

TEST(RaftCoreTest, FollowerWritesOnlyNewEntriesAndCompactsNoFurtherThanTheFloor) {
  RaftConfig config = three_members(1);
  config.snapshot_threshold = 10;
  config.snapshot_keep_entries = 0;
  Harness h(config);
  h.drain();
  std::vector<LogEntry> entries;
  for (std::uint64_t i = 1; i <= 30; ++i) entries.push_back(LogEntry{"e" + std::to_string(i), 1, i});
  AppendEntriesReq request{entries, 1, 2, 0, 0, 30};
  request.compaction_floor = 12;
  h.append(request);
  h.drain();
  EXPECT_EQ(h.core->state().last_applied, 30u);
  EXPECT_EQ(h.core->log().snapshot_index(), 12u);  // not 30: a member may still need 13
  h.events->clear();
  // A late copy of an earlier request: nothing new, so nothing is written (an entries record
  // would replace the log's tail from index 20 on in a replay).
  auto late = h.append(AppendEntriesReq{std::vector<LogEntry>(entries.begin() + 19, entries.begin() + 22), 1, 2, 19,
                                        1, 30});
  h.drain();
  EXPECT_TRUE(late.get().success);
  EXPECT_TRUE(h.events->empty());
  EXPECT_EQ(h.core->log().last_index(), 30u);
}

TEST(RaftCoreTest, FollowerWritesTheAppendsItHoldsInOneWriteBeforeAnsweringThem) {
  Harness h(three_members(2));
  h.drain();
  auto first = h.append(AppendEntriesReq{{LogEntry{"a", 1, 1}, LogEntry{"b", 1, 2}}, 1, 1, 0, 0, 0});
  auto heartbeat = h.append(AppendEntriesReq{{}, 1, 1, 0, 0, 0});
  auto second = h.append(AppendEntriesReq{{LogEntry{"c", 1, 3}}, 1, 1, 2, 1, 2});
  for (int message = 0; message < 3; ++message) ASSERT_TRUE(h.core->poll_once());
  // All three are handled and nothing is written yet: a heartbeat confirming nothing new is
  // answered at once, the appends wait for their entries to be durable.
  EXPECT_TRUE(h.wal->entry_batches.empty());
  ASSERT_TRUE(ready(heartbeat));
  EXPECT_TRUE(heartbeat.get().success);
  EXPECT_FALSE(ready(first));
  EXPECT_FALSE(ready(second));
  // Committed but not durable here: nothing is applied yet.
  EXPECT_EQ(h.core->state().commit_index, 2u);
  EXPECT_EQ(h.core->state().last_applied, 0u);
  // The inbox is empty: one write for both appends, then their answers.
  ASSERT_TRUE(h.core->poll_once());
  EXPECT_EQ(h.wal->entry_batches, (std::vector<std::size_t>{3}));
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  EXPECT_TRUE(first.get().success);
  EXPECT_TRUE(second.get().success);
  EXPECT_EQ(h.core->state().last_applied, 2u);
  EXPECT_FALSE(h.core->poll_once());
}

// A follower that wrote megabytes on its core thread would answer no heartbeat or vote for
// as long: such a write goes to the WAL's thread, and only the appends it holds wait for it.
TEST(RaftCoreTest, FollowerHandsWritesOfMegabytesToTheWalAndAnswersTheRestMeanwhile) {
  Harness h(three_members(2));
  h.wal->defer_async = true;
  h.drain();
  const std::string large(kBlockingWalWriteBytes + 1, 'x');
  auto append = h.append(AppendEntriesReq{{LogEntry{large, 1, 1}}, 1, 1, 0, 0, 0});
  h.drain();
  EXPECT_EQ(h.wal->async_entry_writes, 1);
  EXPECT_FALSE(ready(append));
  auto heartbeat = h.append(AppendEntriesReq{{}, 1, 1, 0, 0, 0});
  h.drain();
  ASSERT_TRUE(ready(heartbeat));
  EXPECT_TRUE(heartbeat.get().success);
  EXPECT_FALSE(ready(append));
  h.wal->release_async();
  h.drain();
  ASSERT_TRUE(ready(append));
  EXPECT_TRUE(append.get().success);
  // A small write is still made on the core thread before the answer.
  auto small = h.append(AppendEntriesReq{{LogEntry{"y", 1, 2}}, 1, 1, 1, 1, 1});
  h.drain();
  EXPECT_EQ(h.wal->async_entry_writes, 1);
  ASSERT_TRUE(ready(small));
  EXPECT_TRUE(small.get().success);
  EXPECT_EQ(h.core->state().last_applied, 1u);
}

// Records reach the WAL in the order the log changed: entries held back for the empty inbox
// go before the term a later leader brings, and entries a later append replaced are written
// again from the first one replaced.
TEST(RaftCoreTest, FollowerWritesHeldEntriesBeforeTheNextTermAndRewritesReplacedOnes) {
  Harness h(three_members(2));
  h.drain();
  h.events->clear();
  auto first = h.append(AppendEntriesReq{{LogEntry{"a", 1, 1}, LogEntry{"b", 1, 2}}, 1, 1, 0, 0, 0});
  // A leader of term 2 keeps entry 1 and replaces entry 2.
  auto replaced = h.append(AppendEntriesReq{{LogEntry{"x", 2, 2}, LogEntry{"y", 2, 3}}, 2, 3, 1, 1, 0});
  h.drain();
  EXPECT_EQ(*h.events, (EventLog{"hard_state 1 -", "entries 1..2", "hard_state 2 -", "entries 2..3"}));
  EXPECT_TRUE(first.get().success);
  EXPECT_TRUE(replaced.get().success);
  EXPECT_EQ(h.core->log().last_index(), 3u);
  EXPECT_EQ(h.core->log().term_at(2), 2u);
}

TEST(RaftCoreTest, FollowerAnswersWaitingForItsWalAreDroppedWhenItFails) {
  Harness h(three_members(2));
  h.wal->entry_writes_before_failure = 0;
  h.drain();
  auto answer = h.append(AppendEntriesReq{{LogEntry{"a", 1, 1}}, 1, 1, 0, 0, 0});
  h.drain();
  EXPECT_TRUE(h.core->failed());
  // Never acknowledged: the answer is dropped (over the transport, a refusal).
  ASSERT_TRUE(ready(answer));
  EXPECT_THROW(answer.get(), std::future_error);
}

TEST(RaftCoreTest, CandidateFollowsALeaderOfItsOwnTerm) {
  Harness h(three_members(1));
  h.drain();
  h.stand_for_election();
  ASSERT_EQ(h.core->state().role, Role::Candidate);
  auto answer = h.append(AppendEntriesReq{{}, 1, 2, 0, 0, 0});
  h.drain();
  EXPECT_TRUE(answer.get().success);
  EXPECT_EQ(h.core->state().role, Role::Follower);
  EXPECT_EQ(h.core->state().voted_for, 1u);  // the vote of this term stands
  EXPECT_EQ(h.shared->leader_hint(), 2u);
  h.transport->votes[0].done(RequestVoteResp{1, true});  // a late vote no longer counts
  h.drain();
  EXPECT_EQ(h.core->state().role, Role::Follower);
}

// The role and term gauges show what the core is, whichever way it got there: a candidate that
// follows a leader of its own term, a leader, a leader that steps down.
TEST(RaftCoreTest, GaugesShowTheRoleAndTermHoweverTheyWereReached) {
  const auto is_leader = [] { return metrics::RAFT_IS_LEADER.with({"1", "database"}).Value(); };
  const auto term = [] { return metrics::RAFT_CURRENT_TERM.with({"1", "database"}).Value(); };
  Harness h(three_members(1));
  h.drain();
  h.stand_for_election();
  EXPECT_EQ(term(), 1);
  auto answer = h.append(AppendEntriesReq{{}, 1, 2, 0, 0, 0});
  h.drain();
  ASSERT_TRUE(answer.get().success);
  EXPECT_EQ(is_leader(), 0);
  EXPECT_EQ(term(), 1);

  h.stand_for_election();
  ASSERT_EQ(h.core->state().current_term, 2u);
  h.transport->votes.back().done(RequestVoteResp{2, true});
  h.drain();
  ASSERT_EQ(h.core->state().role, Role::Leader);
  EXPECT_EQ(is_leader(), 1);
  EXPECT_EQ(term(), 2);

  auto newer = h.append(AppendEntriesReq{{}, 3, 3, 0, 0, 0});
  h.drain();
  EXPECT_EQ(is_leader(), 0);
  EXPECT_EQ(term(), 3);
}

TEST(RaftCoreTest, ElectionDeadlineWhileLeadingOnlyRearms) {
  Harness h;
  h.drain();
  const auto before = h.core->next_timer();
  h.clock->advance(1000ms);
  h.drain();
  EXPECT_EQ(h.core->state().role, Role::Leader);
  EXPECT_EQ(h.core->state().current_term, 0u);
  EXPECT_TRUE(h.events->empty());
  EXPECT_GT(h.core->next_timer(), before);
}

TEST(RaftCoreTest, ElectionTimeoutsStayWithinTheBounds) {
  for (const std::uint64_t draw : {0ull, 150ull, 151ull, ~0ull}) {
    RaftConfig config = three_members(1);
    auto events = std::make_shared<EventLog>();
    auto clock = std::make_shared<FakeClock>();
    auto shared = std::make_shared<GroupShared>(std::make_shared<const RaftConfig>(config));
    RaftCore core(shared, {}, {}, std::make_unique<RecordingStateMachine>(std::make_shared<RecordingStateMachine::Shared>()),
                  nullptr, CoreDeps{std::make_shared<FakeTransport>(events), clock, std::make_shared<FixedRandom>(draw)});
    core.start();
    while (core.poll_once()) {
    }
    // The heartbeat (every 50 ms) and the deadline are the two timers; find the deadline.
    std::chrono::milliseconds waited{0};
    while (events->empty()) {
      clock->advance(1ms);
      waited += 1ms;
      while (core.poll_once()) {
      }
    }
    EXPECT_EQ(waited, std::chrono::milliseconds(150 + draw % 151)) << draw;
  }
}

TEST(RaftCoreTest, VotesFollowTheRules) {
  // Leases off: having just heard from leader 2, the member would refuse every vote for now
  // (core_lease_test.cc).
  Harness h(without_leases(three_members(1)));
  h.drain();
  h.append(AppendEntriesReq{{LogEntry{"a", 1, 1}, LogEntry{"b", 1, 2}}, 1, 2, 0, 0, 0});
  h.drain();
  h.events->clear();
  struct Case {
    RequestVoteReq request;
    RequestVoteResp answer;
  };
  const Case cases[] = {
      {{1, 3, 1, 1}, {1, false}},  // equal last term, shorter log
      {{1, 3, 2, 1}, {1, true}},   // equal log
      {{1, 3, 2, 1}, {1, true}},   // the same candidate again
      {{1, 2, 9, 1}, {1, false}},  // another candidate in the same term
      {{0, 2, 9, 9}, {1, false}},  // a lower term
      {{2, 2, 2, 1}, {2, true}},   // a higher term clears the vote first
  };
  for (const Case& c : cases) {
    auto answer = h.vote(c.request);
    h.drain();
    EXPECT_EQ(answer.get(), c.answer) << c.request.term << "/" << c.request.candidate_id;
  }
  EXPECT_EQ(*h.events, (EventLog{"hard_state 1 3", "hard_state 1 3", "hard_state 2 -", "hard_state 2 2"}));
}

// A member holding no entry (a new one, or one whose folder was wiped) cannot tell what the
// group committed: its vote goes only to a candidate holding none either. Once it hears from a
// leader it neither votes nor stands until it holds what that leader had committed.
TEST(RaftCoreTest, AMemberThatStartedBlankVotesOnlyOnceItCaughtUp) {
  {
    Harness h(without_leases(three_members(1)));
    h.drain();
    auto with_history = h.vote(RequestVoteReq{1, 2, 5, 1});
    auto first_leader = h.vote(RequestVoteReq{1, 3, 0, 0});
    h.drain();
    EXPECT_EQ(with_history.get(), (RequestVoteResp{1, false}));
    EXPECT_EQ(first_leader.get(), (RequestVoteResp{1, true}));
  }
  Harness h(without_leases(three_members(1)));
  h.drain();
  // Leader 2 has committed 3 entries; the first request brings two of them.
  h.append(AppendEntriesReq{{LogEntry{"a", 1, 1}, LogEntry{"b", 1, 2}}, 2, 2, 0, 0, 3});
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 2u);
  auto early = h.vote(RequestVoteReq{3, 3, 2, 1});
  h.drain();
  EXPECT_EQ(early.get(), (RequestVoteResp{3, false}));
  h.events->clear();
  h.elapse_election();
  EXPECT_EQ(h.core->state().role, Role::Follower);
  EXPECT_TRUE(h.transport->votes.empty() && h.transport->pre_votes.empty()) << "stood for election while catching up";

  h.append(AppendEntriesReq{{LogEntry{"c", 1, 3}}, 3, 2, 2, 1, 3});
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 3u);
  auto caught_up = h.vote(RequestVoteReq{4, 3, 3, 1});
  h.drain();
  EXPECT_EQ(caught_up.get(), (RequestVoteResp{4, true}));
}

// A follower never lets a leader replace an entry it knows to be committed (such a leader
// could only have been elected by members that lost their logs); it keeps taking ones that
// only replace uncommitted entries.
TEST(RaftCoreTest, CommittedEntriesAreNeverReplaced) {
  Harness h(three_members(1));
  h.drain();
  h.append(AppendEntriesReq{{LogEntry{"a", 1, 1}, LogEntry{"b", 1, 2}, LogEntry{"c", 1, 3}}, 1, 2, 0, 0, 2});
  h.drain();
  ASSERT_EQ(h.core->state().commit_index, 2u);
  auto rewrite = h.append(AppendEntriesReq{{LogEntry{"x", 5, 1}}, 5, 3, 0, 0, 1});
  auto uncommitted = h.append(AppendEntriesReq{{LogEntry{"y", 6, 3}}, 6, 3, 2, 1, 2});
  h.drain();
  EXPECT_EQ(rewrite.get(), (AppendEntriesResp{5, 0, 0, false}));
  EXPECT_EQ(uncommitted.get(), (AppendEntriesResp{6, 0, 0, true}));
  EXPECT_EQ(h.core->log().at(1).data, "a");
  EXPECT_EQ(h.core->log().at(3).data, "y");
}

// A follower whose log ends below what it acknowledged lost it (its folder was wiped): the
// leader sends it everything again instead of retrying past its end forever.
TEST(RaftCoreTest, ALeaderResendsEverythingToAFollowerThatLostItsLog) {
  Harness h(three_members(1));
  win_election(h);
  h.propose("a");
  h.drain();
  for (auto* append : appends_to(h, 3)) append->done(AppendEntriesResp{1, 0, 0, true});
  h.drain();
  ASSERT_EQ(h.core->state().match_index.at(3), 2u);
  h.transport->appends.clear();
  h.propose("b");
  h.drain();
  auto to_peer3 = appends_to(h, 3);
  ASSERT_EQ(to_peer3.size(), 1u);
  to_peer3[0]->done(AppendEntriesResp{1, 0, 1, false});  // restarted blank: its log ends at 0
  h.drain();
  to_peer3 = appends_to(h, 3);
  ASSERT_EQ(to_peer3.size(), 2u);
  EXPECT_EQ(to_peer3.back()->request.prev_log_index, 0u);
  EXPECT_EQ(to_peer3.back()->request.entries.size(), 3u);
  EXPECT_EQ(h.core->state().match_index.at(3), 0u);
}

TEST(RaftCoreTest, FollowerCommitsOnlyWhatTheLeaderConfirmed) {
  Harness h(three_members(1));
  h.drain();
  std::vector<LogEntry> stale;
  for (std::uint64_t i = 1; i <= 5; ++i) stale.push_back(LogEntry{"s" + std::to_string(i), 1, i});
  h.append(AppendEntriesReq{stale, 1, 2, 0, 0, 0});
  h.drain();
  EXPECT_EQ(h.events->back(), "entries 1..5");  // durable before the answer
  // A new leader whose log agrees up to index 2 says its commit index is 5: entries 3 to 5
  // here may be ones it replaced, so only 2 is committed.
  auto answer = h.append(AppendEntriesReq{{}, 2, 3, 2, 1, 5});
  h.drain();
  EXPECT_EQ(answer.get(), (AppendEntriesResp{2, 0, 0, true}));
  EXPECT_EQ(h.core->state().commit_index, 2u);
  EXPECT_EQ(h.machine->applied.size(), 2u);

  auto refused = h.append(AppendEntriesReq{{}, 2, 3, 7, 2, 5});
  auto stale_term = h.append(AppendEntriesReq{{}, 1, 2, 0, 0, 9});
  h.drain();
  EXPECT_EQ(refused.get(), (AppendEntriesResp{2, 0, 6, false}));  // the log is short: go to its end
  EXPECT_EQ(stale_term.get(), (AppendEntriesResp{2, 0, 0, false}));
}

TEST(RaftCoreTest, Compaction) {
  struct Case {
    std::uint64_t threshold;
    std::uint64_t keep;
    std::uint64_t durable_limit;
    std::uint64_t proposals;
    std::uint64_t snapshot_index;
  };
  const Case cases[] = {
      {0, 100, UINT64_MAX, 400, 0},          // turned off
      {10000, 100, UINT64_MAX, 9999, 0},     // not yet
      {10000, 100, UINT64_MAX, 10000, 9900},  // the first compaction of a fresh log
      {100, 10, 50, 100, 50},                // never past what the state machine made durable
      {100, 10, 0, 500, 0},
  };
  for (const Case& c : cases) {
    RaftConfig config;
    config.snapshot_threshold = c.threshold;
    config.snapshot_keep_entries = c.keep;
    Harness h(config);
    h.machine->durable_limit = c.durable_limit;
    h.drain();
    for (std::uint64_t i = 0; i < c.proposals; ++i) h.propose("e");
    h.drain();
    EXPECT_EQ(h.core->state().last_applied, c.proposals);
    EXPECT_EQ(h.core->log().snapshot_index(), c.snapshot_index) << c.threshold << "/" << c.durable_limit;
    if (c.snapshot_index > 0) {
      EXPECT_EQ(h.events->back(), "truncate " + std::to_string(c.snapshot_index) + " 0");
      EXPECT_EQ(h.machine->snapshots, 1);
      EXPECT_EQ(h.core->log().last_index(), c.proposals);
    }
  }
}

// Entries of 1000 bytes: the bytes they hold trigger compactions and bound what stays.
TEST(RaftCoreTest, CompactionByBytes) {
  struct Case {
    const char* name;
    std::uint64_t threshold;
    std::uint64_t threshold_bytes;
    std::uint64_t keep;
    std::uint64_t keep_bytes;
    std::uint64_t durable_limit;
    std::uint64_t proposals;
    std::uint64_t snapshot_index;
  };
  const Case cases[] = {
      {"not yet", 10000, 10000, 100, 3000, UINT64_MAX, 9, 0},
      {"three entries' bytes stay", 10000, 10000, 100, 3000, UINT64_MAX, 10, 7},
      {"the count bound is the tighter", 10000, 10000, 2, 3000, UINT64_MAX, 10, 8},
      {"no entry fits the byte bound", 10000, 10000, 100, 999, UINT64_MAX, 10, 10},
      {"no byte trigger", 10000, 0, 100, 3000, UINT64_MAX, 50, 0},
      {"the byte bound holds under the count trigger", 20, 0, 10, 3000, UINT64_MAX, 20, 17},
      {"compaction off", 0, 10000, 100, 3000, UINT64_MAX, 50, 0},
      {"never past what the state machine made durable", 10000, 10000, 100, 3000, 5, 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaftConfig config;
    config.snapshot_threshold = c.threshold;
    config.snapshot_threshold_bytes = c.threshold_bytes;
    config.snapshot_keep_entries = c.keep;
    config.snapshot_keep_bytes = c.keep_bytes;
    Harness h(config);
    h.machine->durable_limit = c.durable_limit;
    h.drain();
    for (std::uint64_t i = 0; i < c.proposals; ++i) h.propose(std::string(1000, 'v'));
    h.drain();
    EXPECT_EQ(h.core->state().last_applied, c.proposals);
    EXPECT_EQ(h.core->log().snapshot_index(), c.snapshot_index);
    EXPECT_EQ(h.machine->snapshots, c.snapshot_index > 0 ? 1 : 0);
  }
}

// Proposed one at a time, large entries are compacted every few entries, far below the count
// threshold, and the log never holds much more than the byte threshold.
TEST(RaftCoreTest, LargeEntriesKeepTheLogBoundedByBytes) {
  RaftConfig config;
  config.snapshot_threshold_bytes = 10000;
  config.snapshot_keep_bytes = 3000;
  Harness h(config);
  h.drain();
  for (int i = 0; i < 200; ++i) {
    h.propose(std::string(1000, 'v'));
    h.drain();
    const RaftLog& log = h.core->log();
    ASSERT_LT(log.bytes_between(log.snapshot_index(), log.last_index()), 10000u) << "after proposal " << i + 1;
  }
  // Compacted at 10, 17, 24, ..., 199, each time keeping three entries.
  EXPECT_EQ(h.core->log().snapshot_index(), 196u);
  EXPECT_EQ(h.machine->snapshots, 28);
  EXPECT_EQ(h.machine->applied.size(), 200u);
}

// A member that has not received the entries keeps them in the leader's log, however many
// bytes they hold; once it has them, they go.
TEST(RaftCoreTest, ByteCompactionKeepsWhatALaggingMemberNeeds) {
  RaftConfig config = three_members(1);
  config.snapshot_threshold_bytes = 10000;
  config.snapshot_keep_bytes = 3000;
  Harness h(config);
  win_election(h);
  const std::uint64_t term = h.core->state().current_term;
  for (int i = 0; i < 10; ++i) h.propose(std::string(1000, 'v'));
  h.drain();
  const auto answer_peer = [&](std::uint64_t peer) {
    for (int round = 0; round < 10 && h.core->state().match_index.at(peer) < 11; ++round) {
      for (auto& append : h.transport->appends) {
        if (append.peer == peer && append.done) std::exchange(append.done, {})(AppendEntriesResp{term, 0, 0, true});
      }
      h.drain();
    }
    ASSERT_EQ(h.core->state().match_index.at(peer), 11u);
  };
  answer_peer(3);
  EXPECT_EQ(h.core->state().last_applied, 11u);  // the election's empty entry and ten of 1000 bytes
  EXPECT_EQ(h.core->log().snapshot_index(), 0u);
  answer_peer(2);
  EXPECT_EQ(h.core->log().snapshot_index(), 8u);
}

TEST(RaftCoreTest, WalFailureStopsTheGroup) {
  Harness h;
  h.drain();
  auto before = h.propose("a");
  h.drain();
  EXPECT_EQ(before.get(), "applied a");

  // The batch "b", "c", "d" fails to be written: nothing of it is applied.
  h.wal->entry_writes_before_failure = 0;
  auto b = h.propose("b");
  auto c = h.propose("c");
  auto d = h.propose("d");
  h.shared->inbox.push(msg::VoteResult{});  // ends the batch
  h.drain();
  for (auto* answer : {&b, &c, &d}) EXPECT_EQ(answer->get(), std::unexpected("raft WAL: failed to persist entries"));
  EXPECT_TRUE(h.core->failed());
  EXPECT_EQ(h.shared->status().failure, "raft WAL: failed to persist entries");
  EXPECT_FALSE(h.shared->is_leader.load());
  EXPECT_EQ(h.machine->applied.size(), 1u);  // nothing that was not durable was applied
  EXPECT_FALSE(h.core->poll_once());

  auto later = h.propose("later");
  h.core->shutdown();
  EXPECT_THROW(later.get(), std::future_error);  // never accepted: dropped, the handle says "raft node closed"
  auto after = h.propose("e");
  EXPECT_THROW(after.get(), std::future_error);  // the closed inbox refused it
}

TEST(RaftCoreTest, VoteIsNotGivenWhenItCannotBePersisted) {
  Harness h(without_leases(three_members(1)));  // a member just started votes at once
  h.drain();
  h.wal->fail_hard_state = true;
  auto answer = h.vote(RequestVoteReq{1, 2, 0, 0});
  h.drain();
  EXPECT_THROW(answer.get(), std::future_error);
  EXPECT_EQ(h.core->failure(), "raft WAL: failed to persist hard state");
}

TEST(RaftCoreTest, ShutdownAnswersWaitingProposers) {
  Harness h(three_members(1));
  h.drain();
  h.stand_for_election();
  h.transport->votes[0].done(RequestVoteResp{1, true});
  h.drain();
  auto waiting = h.propose("a");
  h.drain();
  h.core->shutdown();
  EXPECT_EQ(waiting.get(), std::unexpected("raft node closed"));
  EXPECT_FALSE(h.shared->is_leader.load());
  EXPECT_FALSE(h.shared->inbox.push(msg::VoteResult{}));
}

}  // namespace
}  // namespace zududor::raft
