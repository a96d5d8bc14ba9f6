// The node handle over a running core: proposals, close, and building a group from its WAL.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "db/db_test_util.h"
#include "fakes.h"
#include "raft/node.h"

namespace zududor::raft {
namespace {

using db::testing::TempDir;
using db::testing::wait_until;
using testing::RecordingStateMachine;

// Grants every vote at once and never answers an append: a leader whose entries never commit.
class VotingOnlyTransport final : public Transport {
 public:
  // Calls `done` inline with the request's own term, so the candidate counts the grant for the
  // term it runs in and wins as soon as its election starts.
  void request_vote(std::uint64_t, const RequestVoteReq& request, Callback<RequestVoteResp> done) override {
    done(RequestVoteResp{request.term, true});
  }
  // The callback is dropped uncalled, so the leader learns neither success nor failure. In a group
  // of three its own copy is not a majority, and its commit index stays where it is.
  void append_entries(std::uint64_t, AppendEntriesReq, Callback<AppendEntriesResp>) override {}
};

// A default config is a group of one, so a proposal commits without other members and `propose`
// returns once it is applied. That is why leadership and `last_applied` can be checked right
// afterwards without waiting.
TEST(RaftNodeTest, ProposeOnARunningGroupThenClose) {
  auto machine = std::make_shared<RecordingStateMachine::Shared>();
  auto node = RaftNode::start(RaftConfig{}, std::make_unique<RecordingStateMachine>(machine));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->propose("a"), "applied a");
  EXPECT_TRUE(node->is_leader());
  EXPECT_EQ(node->leader_id(), 1u);
  const std::optional<Leadership> leading = node->leader_watch().borrow();
  ASSERT_TRUE(leading);
  EXPECT_EQ(leading->node_id, 1u);
  EXPECT_EQ(leading->term, node->status().current_term);
  const RaftStatus status = node->status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.role, Role::Leader);
  // The first proposal takes index 1 here: a group of one has no empty leader entry ahead of it,
  // unlike the group of three below.
  EXPECT_EQ(status.last_applied, 1u);

  // A clone is another handle on the same group, so closing it ends the group for `node` too.
  const RaftNode other = node->clone();
  other.close();
  EXPECT_TRUE(machine->destroyed) << "close returns only after the core's thread ended";
  EXPECT_EQ(node->propose("b"), std::unexpected("raft node closed"));
  EXPECT_EQ(node->request_vote(RequestVoteReq{5, 2, 9, 9}), (RequestVoteResp{0, false}));
  EXPECT_EQ(node->append_entries(AppendEntriesReq{{}, 5, 2, 0, 0, 0}), (AppendEntriesResp{}));
  EXPECT_EQ(node->install_snapshot(InstallSnapshotReq{"x", 5, 2, 3, 1}), (InstallSnapshotResp{}));
  EXPECT_FALSE(node->status().running);
  EXPECT_FALSE(node->is_leader());
  node->close();  // again: nothing to do
}

// Neither handle calls close: both leave scope at the inner brace, and the destructor of the last
// one has to wait for the core's thread, since `destroyed` is checked right after it.
TEST(RaftNodeTest, TheLastHandleClosesTheGroup) {
  auto machine = std::make_shared<RecordingStateMachine::Shared>();
  {
    auto node = RaftNode::start(RaftConfig{}, std::make_unique<RecordingStateMachine>(machine));
    ASSERT_TRUE(node);
    RaftNode copy = node->clone();
    EXPECT_EQ(copy.propose("a"), "applied a");
  }
  EXPECT_TRUE(machine->destroyed);
}

// With no append ever answered, the proposal stays uncommitted and its caller blocked, so only
// close can release it.
TEST(RaftNodeTest, CloseAnswersProposalsThatWait) {
  RaftConfig config;
  config.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  auto machine = std::make_shared<RecordingStateMachine::Shared>();
  auto node = RaftNode::start(config, std::make_unique<RecordingStateMachine>(machine),
                              CoreDeps{.transport = std::make_shared<VotingOnlyTransport>()});
  ASSERT_TRUE(node) << node.error();
  ASSERT_TRUE(wait_until([&] { return node->is_leader(); }));
  // Written by the proposer thread and read only after the join, which orders the two without a
  // lock.
  ApplyResult answer;
  std::thread proposer([&] { answer = node->propose("never committed"); });
  // The leader's own empty entry is index 1; the proposal is index 2.
  ASSERT_TRUE(wait_until([&] { return node->status().last_index >= 2; }));
  node->close();
  proposer.join();
  EXPECT_EQ(answer, std::unexpected("raft node closed"));
  EXPECT_TRUE(machine->applied.empty());
  EXPECT_TRUE(machine->destroyed);
}

// A read after an acknowledged write: with leases the leader's read passes on the calling
// thread, before read_index_then returns, and sees the write; without them the core answers
// it on its own thread. A closed group lets no read pass.
TEST(RaftNodeTest, ALeaderReadPassesOnTheCallersThreadOnlyWithLeases) {
  for (const bool leases : {true, false}) {
    RaftConfig config;
    config.leader_leases = leases;
    auto machine = std::make_shared<RecordingStateMachine::Shared>();
    auto node = RaftNode::start(config, std::make_unique<RecordingStateMachine>(machine));
    ASSERT_TRUE(node) << node.error();
    ASSERT_EQ(node->propose("a"), "applied a");
    std::promise<std::pair<ReadIndexResult, std::thread::id>> answered;
    auto answer = answered.get_future();
    node->read_index_then(
        [&answered](ReadIndexResult index) { answered.set_value({std::move(index), std::this_thread::get_id()}); });
    if (leases) {
      // A wait of zero accepts only an answer given inside the call. Without leases the answer may
      // come later, so the test blocks in `answer.get()` below instead.
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      EXPECT_EQ(machine->applied.back(), (std::pair<std::uint64_t, std::string>{1, "a"}));
    }
    const auto [index, thread] = answer.get();
    EXPECT_EQ(index, 1u) << leases;
    EXPECT_EQ(thread == std::this_thread::get_id(), leases);
    EXPECT_EQ(node->lease_read_index(), leases ? std::optional<std::uint64_t>(1) : std::nullopt);
    node->close();
    // Closing has to end the lease as well, or this path, which skips the core, would go on
    // letting reads pass.
    EXPECT_FALSE(node->lease_read_index());
    EXPECT_EQ(node->read_index(), std::unexpected("raft node closed"));
  }
}

TEST(RaftNodeTest, BuildRefusesGroupsThatCannotRun) {
  RaftConfig stranger;
  stranger.node_id = 4;
  auto built = RaftNode::with_state_machine(stranger, std::make_unique<RecordingStateMachine>(
                                                          std::make_shared<RecordingStateMachine::Shared>()));
  EXPECT_EQ(built.error(), "node id 4 is not in the peer list");

  // The default node id is in this list, so the build gets past the membership check and stops at
  // the transport, which no `CoreDeps` supplies.
  RaftConfig pair;
  pair.peers = {{1, "a"}, {2, "b"}};
  built = RaftNode::with_state_machine(pair, std::make_unique<RecordingStateMachine>(
                                                 std::make_shared<RecordingStateMachine::Shared>()));
  EXPECT_EQ(built.error(), "a group with remote members needs a transport");
}

// A group with a WAL, built again from its file.
class RaftNodeWalTest : public ::testing::Test {
 protected:
  RaftConfig config(bool reapply = false) const {
    RaftConfig c;
    c.wal_path = wal_path_in(dir.path());
    c.reapply_on_replay = reapply;
    return c;
  }
  // The record is new for each build, so `applied` later shows only what this build's core
  // applied. `resume` is the index the state machine will claim to hold; without a value it claims
  // none.
  std::expected<BuiltGroup, std::string> build(RaftConfig c, std::optional<std::uint64_t> resume = std::nullopt) {
    machine = std::make_shared<RecordingStateMachine::Shared>();
    machine->resume = resume;
    return RaftNode::with_state_machine(std::move(c), std::make_unique<RecordingStateMachine>(machine));
  }
  // Runs a fresh group over the WAL and proposes `count` entries.
  void write_entries(int count) {
    auto built = build(config());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->core->state().current_term, 0u);
    EXPECT_EQ(built->core->log().last_index(), 0u);
    // The core moves to its thread here; checks of its state and log have to come before.
    built->node.spawn(std::move(built->core));
    for (int i = 1; i <= count; ++i) ASSERT_EQ(built->node.propose("e" + std::to_string(i)), "applied e" + std::to_string(i));
    built->node.close();
  }

  TempDir dir;
  std::shared_ptr<RecordingStateMachine::Shared> machine;
};

// In a group of one every entry in its own log is committed, so both indexes start at 5 and the
// new state machine sees nothing but entry 6.
TEST_F(RaftNodeWalTest, RestartWithoutReapplyResumesAfterTheLog) {
  write_entries(5);
  auto built = build(config(false));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->core->state().commit_index, 5u);
  EXPECT_EQ(built->core->state().last_applied, 5u);
  built->node.spawn(std::move(built->core));
  EXPECT_EQ(built->node.propose("e6"), "applied e6");
  built->node.close();
  EXPECT_EQ(machine->applied, (std::vector<std::pair<std::uint64_t, std::string>>{{6, "e6"}}));
}

// The commit index is 5 as before but applying starts from 0, so the core applies entries 1 to 5
// before e6: six in all.
TEST_F(RaftNodeWalTest, RestartWithReapplyAppliesTheLogAgain) {
  write_entries(5);
  auto built = build(config(true));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->core->state().commit_index, 5u);
  EXPECT_EQ(built->core->state().last_applied, 0u);
  built->node.spawn(std::move(built->core));
  EXPECT_EQ(built->node.propose("e6"), "applied e6");  // answered after the replayed entries
  built->node.close();
  ASSERT_EQ(machine->applied.size(), 6u);
  EXPECT_EQ(machine->applied.front(), (std::pair<std::uint64_t, std::string>{1, "e1"}));
}

// The state machine's own index wins over `reapply_on_replay`: told to reapply, the group still
// starts after 3.
TEST_F(RaftNodeWalTest, StateMachineSaysWhereApplyingResumes) {
  write_entries(5);
  auto built = build(config(true), 3);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->core->state().last_applied, 3u);
  built->node.spawn(std::move(built->core));
  EXPECT_EQ(built->node.propose("e6"), "applied e6");
  built->node.close();
  EXPECT_EQ(machine->applied.size(), 3u);  // 4, 5 and 6

  // A state machine ahead of the log would take new entries for ones it holds.
  auto ahead = build(config(), 9);
  // Five written entries and e6 make a log of 6, so a claim of 9 is refused at build time.
  EXPECT_EQ(ahead.error(), "the state machine holds index 9 but the raft log ends at 6");
}

// A group of three cannot take its whole log for committed after a restart as a group of one does:
// entries beyond the known commit may still be replaced by a leader.
TEST_F(RaftNodeWalTest, AMemberOfALargerGroupRemembersItsVoteAndLog) {
  RaftConfig three = config();
  three.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  three.election_timeout_min_ms = three.election_timeout_max_ms = 600'000;  // no election of its own
  three.leader_leases = false;  // votes at once after its start
  const CoreDeps deps{.transport = std::make_shared<VotingOnlyTransport>()};
  machine = std::make_shared<RecordingStateMachine::Shared>();
  {
    auto built = RaftNode::with_state_machine(three, std::make_unique<RecordingStateMachine>(machine), deps);
    ASSERT_TRUE(built) << built.error();
    built->node.spawn(std::move(built->core));
    EXPECT_EQ(built->node.request_vote(RequestVoteReq{5, 2, 0, 0}), (RequestVoteResp{5, true}));
    std::vector<LogEntry> entries{{"e1", 5, 1}, {"e2", 5, 2}, {"e3", 5, 3}};
    // Carries three entries from index 1 on but a leader commit of 1, so only e1 is known to be
    // committed.
    EXPECT_EQ(built->node.append_entries(AppendEntriesReq{entries, 5, 2, 0, 0, 1}), (AppendEntriesResp{5, 0, 0, true}));
    built->node.close();
  }
  machine = std::make_shared<RecordingStateMachine::Shared>();
  machine->resume = 1;  // it holds what was committed
  auto built = RaftNode::with_state_machine(three, std::make_unique<RecordingStateMachine>(machine), deps);
  ASSERT_TRUE(built) << built.error();
  const RaftState& state = built->core->state();
  EXPECT_EQ(state.current_term, 5u);
  EXPECT_EQ(state.voted_for, 2u);  // it cannot vote for another candidate in term 5
  EXPECT_EQ(built->core->log().last_index(), 3u);
  // Entries 2 and 3 were never known committed: they wait for the leader.
  EXPECT_EQ(state.commit_index, 1u);
  EXPECT_EQ(state.last_applied, 1u);
  built->node.spawn(std::move(built->core));
  // The candidate's log looks longer than this member's, 9 against 3, so the recorded vote alone
  // is what refuses it.
  EXPECT_EQ(built->node.request_vote(RequestVoteReq{5, 3, 9, 9}), (RequestVoteResp{5, false}));
  built->node.close();
}

TEST_F(RaftNodeWalTest, AnInstalledSnapshotSurvivesARestart) {
  write_entries(2);
  {
    auto built = build(config());
    ASSERT_TRUE(built);
    built->node.spawn(std::move(built->core));
    // The snapshot ends at index 10, past the log's last index 2, so the log is left empty on a
    // base of 10.
    EXPECT_EQ(built->node.install_snapshot(InstallSnapshotReq{"", 0, 1, 10, 0}), (InstallSnapshotResp{0}));
    built->node.close();
  }
  auto built = build(config());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->core->log().snapshot_index(), 10u);
  EXPECT_EQ(built->core->state().last_applied, 10u);
}

TEST_F(RaftNodeWalTest, DamagedWalStopsTheBuild) {
  write_entries(2);
  std::string bytes = db::testing::read_file(wal_path_in(dir.path()));
  // Damage with records behind it is not a write cut short at the file's end, so the build has to
  // report it rather than drop the tail.
  bytes[10] ^= 1;
  bytes += bytes;  // intact records after the damage
  db::testing::write_file(wal_path_in(dir.path()), bytes);
  auto built = build(config());
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().starts_with("failed to replay raft WAL: Corruption: ")) << built.error();
}

}  // namespace
}  // namespace zududor::raft
