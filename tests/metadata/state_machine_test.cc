// The catalogue state machine: apply at Raft positions, publish, snapshot on a writer thread;
// resume and compaction bounds; create and restore snapshots; results that reach the
// proposer.
#include "metadata/state_machine.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "metadata/router.h"
#include "metadata/state_codec.h"
#include "temp_dir.h"

namespace zududor::metadata {
namespace {

std::string op_json(MetadataOp op) { return op.serialize(); }

const MetadataOp kShard = ops::CreateShard{ShardInfo{1, "c", "", "", 1, {1}, ShardStatus::Normal, 0}};

class StateMachineTest : public ::testing::Test {
 protected:
  // A state machine over a fresh catalogue, with a snapshot store when `with_store`.
  void start(bool with_store, MetadataStateMachine::Options options = {}) {
    if (with_store) {
      store_ = FileMetadataStore::open(dir_.path()).value();
      writer_ = std::make_shared<SnapshotWriter>(store_);
    }
    state_ = std::make_shared<LockedMetadataState>(MetadataState(), options.applied_index);
    sm_ = std::make_unique<MetadataStateMachine>(state_, feed_, writer_, options);
  }
  std::vector<std::uint64_t> snapshot_indexes() {
    if (writer_) writer_->sync();
    std::vector<std::uint64_t> out;
    for (const auto& entry : store_->list_snapshots()) out.push_back(entry.index);
    return out;
  }

  fixtures::TempDir dir_;
  MetadataStateHandle state_ = std::make_shared<LockedMetadataState>();
  std::shared_ptr<ChangeFeed> feed_ = std::make_shared<ChangeFeed>();
  std::shared_ptr<FileMetadataStore> store_;
  std::shared_ptr<SnapshotWriter> writer_;
  std::unique_ptr<MetadataStateMachine> sm_;
};

TEST_F(StateMachineTest, AppliesPublishesAndAnswersTheProposer) {
  start(false);
  auto rx = feed_->subscribe();
  auto applied = sm_->apply_entry(4, op_json(kShard));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(decode_apply_response(*applied), std::nullopt);
  EXPECT_EQ(sm_->applied_index(), 4u);
  EXPECT_EQ(state_->position(), 4u);
  EXPECT_EQ(rx.try_recv().value(), (AppliedOp{4, kShard}));
  EXPECT_TRUE(ShardRouter(state_).route("c", "k").has_value());

  // An id the catalogue assigns comes back to the proposer.
  auto branch = sm_->apply_entry(5, op_json(ops::CreateBranch{agent::BranchMeta{99, 0, 0, 0, {}, "b"}}));
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(decode_apply_response(*branch), 1u);

  // A refused operation is a failure for the proposer; it still counts as applied and every
  // replica that applies it from the change feed refuses it the same way.
  auto refused =
      sm_->apply_entry(7, op_json(ops::CreateShard{ShardInfo{2, "c", "a", "b", 1, {1}, ShardStatus::Normal, 0}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "shard 2 overlaps with existing shard 1 in cf='c'");
  EXPECT_EQ(sm_->applied_index(), 7u);
  EXPECT_EQ(rx.try_recv().value().position, 5u);
  EXPECT_EQ(rx.try_recv().value().position, 7u);
}

// CreateFirstShard takes its family and id from the catalogue as it applies it, and what the
// feed carries is the CreateShard it became, so that every copy applies the same shard.
TEST_F(StateMachineTest, FirstShardsAreResolvedWhenApplied) {
  start(false);
  auto rx = feed_->subscribe();
  ASSERT_TRUE(sm_->apply_entry(1, op_json(ops::RegisterNode{NodeInfo{9, "d", "r"}})));
  ASSERT_TRUE(sm_->apply_entry(2, op_json(ops::RegisterNode{NodeInfo{4, "d", "r"}})));
  ASSERT_TRUE(sm_->apply_entry(3, op_json(ops::CreateShard{ShardInfo{6, "cf_user", "", "", 4, {4}, ShardStatus::Migrating, 2}})));
  (void)rx.try_recv(), (void)rx.try_recv(), (void)rx.try_recv();

  auto created = sm_->apply_entry(4, op_json(ops::CreateFirstShard{9}));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(decode_apply_response(*created), 7u);
  const AppliedOp published = rx.try_recv().value();
  EXPECT_EQ(published, (AppliedOp{4, ops::CreateShard{ShardInfo{7, "cf_system", "", "", 9, {4, 9}, ShardStatus::Normal, 0}}}));
  // Every family has a shard now: nothing is created, nothing published.
  auto none = sm_->apply_entry(5, op_json(ops::CreateFirstShard{4}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(decode_apply_response(*none), std::nullopt);
  EXPECT_EQ(rx.try_recv().error().kind, util::BroadcastRecvError::Kind::Empty);
  EXPECT_EQ(state_->position(), 4u);  // the position of the last change

  // A copy that applies the published operation holds what the member holds.
  MetadataState copy;
  for (const MetadataOp& op : {MetadataOp(ops::RegisterNode{NodeInfo{9, "d", "r"}}),
                               MetadataOp(ops::RegisterNode{NodeInfo{4, "d", "r"}}),
                               MetadataOp(ops::CreateShard{ShardInfo{6, "cf_user", "", "", 4, {4}, ShardStatus::Migrating, 2}}),
                               published.op}) {
    ASSERT_TRUE(copy.apply_op(op));
  }
  EXPECT_EQ(copy, state_->read([](const MetadataState& s) { return s; }));
}

// A leadership report that commits after a newer one (held at a catalogue leader that was cut
// off, then committed) succeeds for its proposer but changes nothing: the catalogue keeps
// routing to the newer leader, its position stays, and no replica is sent the report.
TEST_F(StateMachineTest, ALateLeadershipReportChangesNothing) {
  start(false);
  ASSERT_TRUE(sm_->apply_entry(1, op_json(kShard)));
  ASSERT_TRUE(sm_->apply_entry(2, op_json(ops::UpdateShardLeader{1, 3, 8})));
  auto rx = feed_->subscribe();
  auto late = sm_->apply_entry(3, op_json(ops::UpdateShardLeader{1, 2, 7}));
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_EQ(state_->position(), 2u);
  EXPECT_EQ(rx.try_recv().error().kind, util::BroadcastRecvError::Kind::Empty);
  EXPECT_EQ(ShardRouter(state_).route("c", "k")->leader_node, 3u);
}

TEST_F(StateMachineTest, UndecodableEntriesChangeNothingAndFail) {
  start(true);
  auto rx = feed_->subscribe();
  std::uint64_t index = 0;
  for (std::string_view entry : {"not json", R"({"Nope":1})", R"("DeleteShard")"}) {
    auto applied = sm_->apply_entry(++index, std::string(entry));
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(applied.error().starts_with("failed to decode MetadataOp: ")) << applied.error();
  }
  EXPECT_EQ(sm_->apply_entry(++index, "not json").error(),
            "failed to decode MetadataOp: expected value at line 1 column 1");
  // Applied as no-ops: the catalogue, its position and the feed stay as they were.
  EXPECT_EQ(sm_->applied_index(), 4u);
  EXPECT_EQ(state_->position(), 0u);
  EXPECT_EQ(rx.try_recv().error().kind, util::BroadcastRecvError::Kind::Empty);
  EXPECT_TRUE(snapshot_indexes().empty());
  EXPECT_EQ(state_->read([](const MetadataState& s) { return s; }), MetadataState());
  // The next valid entry is applied normally.
  ASSERT_TRUE(sm_->apply_entry(5, op_json(kShard)).has_value());
  EXPECT_EQ(snapshot_indexes(), (std::vector<std::uint64_t>{5}));
}

// A restarted member resumes right after its snapshot, and its log is never compacted past
// the newest snapshot on disk.
TEST_F(StateMachineTest, ResumeAndDurableIndexFollowTheSnapshots) {
  start(true, {.applied_index = 12, .snapshot_term = 3, .snapshot_interval = 1});
  EXPECT_EQ(sm_->resume_index(40).value(), 12u);
  EXPECT_EQ(sm_->durable_index(30), 12u);  // what was loaded is on disk
  EXPECT_EQ(sm_->durable_index(8), 8u);
  ASSERT_TRUE(sm_->apply_entry(13, op_json(kShard)));
  writer_->sync();
  EXPECT_EQ(sm_->durable_index(30), 13u);
  EXPECT_EQ(sm_->resume_index(40).value(), 12u);  // what the catalogue held at start

  // Without a store the catalogue lives in memory with the log: nothing bounds compaction.
  MetadataStateMachine in_memory(std::make_shared<LockedMetadataState>(), feed_, nullptr, {});
  EXPECT_EQ(in_memory.durable_index(30), 30u);
}

TEST_F(StateMachineTest, SnapshotAfterEveryOperationWithoutSubscribers) {
  start(true);
  for (std::uint64_t node = 1; node <= 3; ++node) {
    ASSERT_TRUE(sm_->apply_entry(node, op_json(ops::RegisterNode{NodeInfo{node, "d", "r"}})).has_value());
    writer_->sync();  // else the writer may skip to the newest state, which is also fine
  }
  EXPECT_EQ(snapshot_indexes(), (std::vector<std::uint64_t>{2, 3}));
  auto loaded = store_->load_latest_snapshot().value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->index, 3u);
  EXPECT_EQ(loaded->term, 0u);
  EXPECT_EQ(loaded->state.nodes.size(), 3u);
}

TEST_F(StateMachineTest, NoStoreWritesNothing) {
  start(false, {.applied_index = 0, .snapshot_term = 0, .snapshot_interval = 1});
  ASSERT_TRUE(sm_->apply(op_json(kShard)).has_value());
  EXPECT_EQ(sm_->applied_index(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "metadata"));
}

TEST_F(StateMachineTest, IntervalAndStartingIndex) {
  start(true, {.applied_index = 12, .snapshot_term = 3, .snapshot_interval = 2});
  ASSERT_TRUE(sm_->apply_entry(13, op_json(ops::RegisterNode{NodeInfo{1, "d", "r"}})).has_value());
  EXPECT_TRUE(snapshot_indexes().empty());  // 13 is not a multiple of 2
  ASSERT_TRUE(sm_->apply_entry(14, op_json(ops::RegisterNode{NodeInfo{2, "d", "r"}})).has_value());
  EXPECT_EQ(snapshot_indexes(), (std::vector<std::uint64_t>{14}));
  EXPECT_EQ(store_->get_snapshot_data().value()->term, 3u);
}

TEST_F(StateMachineTest, CreateAndRestoreSnapshot) {
  start(true);
  ASSERT_TRUE(sm_->apply_entry(1, op_json(kShard)).has_value());
  writer_->sync();
  ASSERT_TRUE(sm_->apply_entry(2, op_json(ops::RegisterNode{NodeInfo{5, "d", "r"}})).has_value());
  const std::optional<std::string> payload = sm_->create_snapshot();
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(snapshot_indexes(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(store_->get_snapshot_data().value()->payload, *payload);

  // Another member, already past index 40, receives it.
  fixtures::TempDir other_dir;
  auto other_store = FileMetadataStore::open(other_dir.path()).value();
  auto other_writer = std::make_shared<SnapshotWriter>(other_store);
  auto other_state = std::make_shared<LockedMetadataState>();
  auto other_feed = std::make_shared<ChangeFeed>();
  auto rx = other_feed->subscribe();
  MetadataStateMachine other(other_state, other_feed, other_writer, {.applied_index = 40});
  other.restore_snapshot(*payload);
  const MetadataState expected = state_->read([](const MetadataState& s) { return s; });
  EXPECT_EQ(other_state->read([](const MetadataState& s) { return s; }), expected);
  EXPECT_EQ(ShardRouter(other_state).route("c", "x")->id, 1u);
  // Subscribers of the replaced catalogue are ended so that they read the new one; later
  // subscribers are served.
  EXPECT_EQ(rx.try_recv().error().kind, util::BroadcastRecvError::Kind::Closed);
  auto later = other_feed->subscribe();
  other_writer->sync();
  EXPECT_EQ(other_store->get_snapshot_data().value()->index, 40u);

  // A payload that does not decode leaves the catalogue in force.
  other.restore_snapshot("garbage");
  EXPECT_EQ(other_state->read([](const MetadataState& s) { return s; }), expected);
  // The next operation is saved under its own index.
  ASSERT_TRUE(other.apply_entry(57, op_json(ops::DeleteShard{1})).has_value());
  other_writer->sync();
  EXPECT_EQ(other_store->get_snapshot_data().value()->index, 57u);
  EXPECT_EQ(later.try_recv().value(), (AppliedOp{57, ops::DeleteShard{1}}));
}

// A store that holds its first save until released, to show that apply does not wait for the
// disk and that only the newest waiting snapshot is written.
class GatedStore final : public MetadataStore {
 public:
  std::expected<void, std::string> save_payload(std::uint64_t index, std::uint64_t, std::string_view) override {
    std::unique_lock lock(mutex_);
    saved_.push_back(index);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    if (index == fail_index_) return std::unexpected(std::string("disk full"));
    return {};
  }
  std::expected<std::optional<LoadedSnapshot>, std::string> load_latest_snapshot() override { return std::nullopt; }
  std::expected<std::optional<SnapshotData>, std::string> get_snapshot_data() override { return std::nullopt; }
  std::expected<void, std::string> purge_snapshots_before(std::uint64_t) override { return {}; }

  void wait_until_writing() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::uint64_t> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  std::uint64_t fail_index_ = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::vector<std::uint64_t> saved_;
};

TEST(SnapshotWriterTest, ApplyDoesNotWaitForTheDiskAndOnlyTheNewestWaitingSnapshotIsWritten) {
  auto store = std::make_shared<GatedStore>();
  auto writer = std::make_shared<SnapshotWriter>(store);
  auto state = std::make_shared<LockedMetadataState>();
  MetadataStateMachine sm(state, std::make_shared<ChangeFeed>(), writer, {});

  ASSERT_TRUE(sm.apply(op_json(ops::RegisterNode{NodeInfo{1, "d", "r"}})).has_value());
  store->wait_until_writing();  // snapshot 1 is being written and cannot finish
  for (std::uint64_t node = 2; node <= 5; ++node) {
    ASSERT_TRUE(sm.apply(op_json(ops::RegisterNode{NodeInfo{node, "d", "r"}})).has_value());
  }
  EXPECT_EQ(state->read([](const MetadataState& s) { return s.nodes.size(); }), 5u);
  store->release();
  writer->sync();
  EXPECT_EQ(store->saved(), (std::vector<std::uint64_t>{1, 5}));
}

TEST(SnapshotWriterTest, FailuresAreReportedAndTheNextSnapshotTriesAgain) {
  auto store = std::make_shared<GatedStore>();
  store->fail_index_ = 1;
  store->release();
  SnapshotWriter writer(store);
  writer.submit(1, 0, "p", "[metadata] periodic snapshot failed: {}");
  writer.sync();
  writer.submit(2, 0, "p", "[metadata] periodic snapshot failed: {}");
  writer.sync();
  EXPECT_EQ(store->saved(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(SnapshotWriterTest, PendingSnapshotIsWrittenOnShutdown) {
  fixtures::TempDir dir;
  auto store = FileMetadataStore::open(dir.path()).value();
  {
    SnapshotWriter writer(store);
    writer.submit(7, 1, encode_state(MetadataState()), "[metadata] periodic snapshot failed: {}");
  }
  EXPECT_EQ(store->get_snapshot_data().value()->index, 7u);
}

}  // namespace
}  // namespace zududor::metadata
