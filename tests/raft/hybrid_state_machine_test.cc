// HybridStateMachine: database and vector entries of one group, undecodable entries, and
// restarts in which the vector indexes hold only what their last save wrote: the entries after
// it are applied again, and the log is not compacted past what a save holds.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/vector/manager.h"
#include "raft/entry_kind.h"
#include "raft/hybrid_state_machine.h"
#include "raft/node.h"

namespace zududor::raft {
namespace {

using db::testing::TempDir;
using engine::vector::VectorIndexManager;
using engine::vector::VectorWriteBatch;
using engine::wal::WriteBatch;

constexpr std::uint32_t kUserCf = 1;
constexpr std::size_t kDim = 4;

engine::vector::SpFreshConfig spfresh_config() {
  auto c = engine::vector::SpFreshConfig::defaults_for(kDim, engine::vector::DistanceMetric::L2);
  c.nlist = 2;
  c.pq.num_centroids = 8;
  return c;
}

std::vector<float> vector_of(int i) { return std::vector<float>(kDim, static_cast<float>(i)); }

// Entry data that puts vector i under id i into index "v" (and into "lsm" when asked).
std::string vector_entry(int i, bool lsm = false) {
  VectorWriteBatch batch;
  EXPECT_TRUE(batch.insert_vector("v", i, vector_of(i)));
  if (lsm) EXPECT_TRUE(batch.insert_vector("lsm", i, vector_of(i)));
  return encode_vector_entry(batch.encode_to_bytes());
}

std::string db_entry(int i) {
  WriteBatch batch;
  batch.put_with_ttl(kUserCf, "k" + std::to_string(i), "v", 0);
  return encode_batch_entry(batch);
}

class HybridStateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  // Opens the database and a manager loaded from the vector directory, as a node starts.
  void open() {
    auto opened = db::DBImpl::open_internal(dir.path() / "db", {}, db::testing::small_options(64 << 20));
    ASSERT_TRUE(opened) << opened.error().to_string();
    db = *opened;
    vectors = std::make_shared<VectorIndexManager>();
    ASSERT_TRUE(vectors->load_from_dir(vector_dir()));
    if (vectors->list_indices().empty()) ASSERT_TRUE(vectors->create_spfresh_index("v", spfresh_config()));
    ASSERT_TRUE(vectors->create_spfresh_lsm_index("lsm", spfresh_config(), vector_dir()));
  }
  void close() {
    if (node) node->close();
    node.reset();
    if (db) db->close();
    db.reset();
    vectors.reset();
  }
  std::filesystem::path vector_dir() const { return dir.path() / "vector-indexes"; }

  void start_group() {
    RaftConfig c;
    c.wal_path = wal_path_in(dir.path());
    c.snapshot_threshold = threshold;
    c.snapshot_keep_entries = 2;
    auto built = RaftNode::with_state_machine(c, std::make_unique<HybridStateMachine>(db, vectors, vector_dir()));
    ASSERT_TRUE(built) << built.error();
    built->node.spawn(std::move(built->core));
    node = std::move(built->node);
    ASSERT_TRUE(db::testing::wait_until([&] {
      const RaftStatus s = node->status();
      return s.running && s.last_applied == s.commit_index;
    }));
  }

  // A crash: memtables and unsaved vector state are lost.
  void crash_and_restart() {
    close();
    open();
    start_group();
  }

  // Vectors 1..n, except those whose entry was a database entry.
  void expect_vectors(int n, int except = 0) {
    for (int i = 1; i <= n; ++i) {
      if (i != except) EXPECT_EQ(*vectors->get_vector("v", i), vector_of(i)) << i;
    }
  }

  TempDir dir;
  std::shared_ptr<db::DBImpl> db;
  std::shared_ptr<VectorIndexManager> vectors;
  std::optional<RaftNode> node;
  std::uint64_t threshold = 100000;
};

TEST_F(HybridStateMachineTest, EntriesOfEveryKindAndUndecodableOnes) {
  HybridStateMachine machine(db, vectors);
  EXPECT_EQ(machine.apply_entry(1, db_entry(1)), "");
  EXPECT_EQ(machine.apply_entry(2, vector_entry(2)), "");
  // A batch long and repetitive enough to travel compressed.
  VectorWriteBatch big;
  for (int i = 10; i < 40; ++i) ASSERT_TRUE(big.insert_vector("v", i, vector_of(1)));
  const std::string compressed = encode_vector_entry(big.encode_to_bytes());
  ASSERT_EQ(compressed[0], static_cast<char>(EntryKind::CompressedVectorBatch));
  EXPECT_EQ(machine.apply_entry(3, compressed), "");
  for (const std::string& bad : {std::string(), std::string("\x07" "abc"), std::string("\x01" "junk"),
                                 std::string("\x02" "\xff\xff\xff\x00" "junk", 9)}) {
    EXPECT_EQ(machine.apply_entry(4, bad), "");
  }
  EXPECT_EQ(db::testing::get_ok(*db, kUserCf, "k1"), "v");
  EXPECT_EQ(*vectors->get_vector("v", 2), vector_of(2));
  EXPECT_EQ(*vectors->get_vector("v", 39), vector_of(1));
  EXPECT_EQ(machine.create_snapshot(), std::string());
}

TEST_F(HybridStateMachineTest, ResumeAndDurableIndexFollowTheSavedVectorIndexes) {
  vectors->note_applied_index(5);
  ASSERT_TRUE(vectors->save_to_dir(vector_dir()));
  {
    HybridStateMachine ahead(db, vectors);
    EXPECT_EQ(ahead.resume_index(4).error(), "the vector indexes hold index 5 but the raft log ends at 4");
  }
  HybridStateMachine machine(db, vectors, vector_dir());
  const auto resume = machine.resume_index(20);
  ASSERT_TRUE(resume) << resume.error();
  EXPECT_LE(**resume, 5u);
  // Entries the saved indexes hold are not applied again.
  EXPECT_EQ(machine.apply_entry(3, vector_entry(3)), "");
  EXPECT_FALSE(*vectors->get_vector("v", 3));
  EXPECT_EQ(machine.apply_entry(11, vector_entry(11)), "");
  EXPECT_EQ(machine.apply_entry(12, vector_entry(12)), "");
  EXPECT_TRUE(*vectors->get_vector("v", 11));
  // The log is kept from the first unsaved vector entry (asking starts a save), and up to the
  // durable point once its record is flushed (asking writes it and starts the flush).
  ASSERT_TRUE(db::testing::wait_until([&] { return machine.durable_index(10) == 10; }));
  EXPECT_EQ(machine.durable_index(20), 10u);
  ASSERT_TRUE(db::testing::wait_until([&] { return vectors->durable_index() == 12; }));
  ASSERT_TRUE(db::testing::wait_until([&] { return machine.durable_index(20) == 20; }));
}

TEST_F(HybridStateMachineTest, RestartsReapplyWhatNoSaveHolds) {
  start_group();
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(node->propose(vector_entry(i, true)), "");
  ASSERT_EQ(node->propose(db_entry(7)), "");
  ASSERT_TRUE(vectors->save_to_dir(vector_dir()));
  const std::uint64_t saved = vectors->durable_index();
  EXPECT_GE(saved, 6u);
  for (int i = 8; i <= 12; ++i) ASSERT_EQ(node->propose(vector_entry(i, true)), "");
  crash_and_restart();
  expect_vectors(12, 7);
  EXPECT_EQ(db::testing::get_ok(*db, kUserCf, "k7"), "v");
  for (int i = 1; i <= 12; ++i) {
    if (i == 7) continue;
    EXPECT_EQ(*vectors->get_vector("lsm", i), vector_of(i)) << i;
  }
  // Nothing saved since: a second crash replays the same entries again.
  crash_and_restart();
  expect_vectors(12, 7);
}

TEST_F(HybridStateMachineTest, LogCompactionWaitsForASaveOfTheVectorIndexes) {
  threshold = 10;
  start_group();
  int proposed = 0;
  ASSERT_TRUE(db::testing::wait_until([&] {
    EXPECT_EQ(node->propose(vector_entry(++proposed)), "");
    return node->status().first_index > 0 || proposed > 3000;
  }));
  const std::uint64_t first = node->status().first_index;
  ASSERT_GT(first, 0u) << "the log was never compacted";
  // The compaction started a save first, and stopped where that save holds every vector entry.
  EXPECT_GE(vectors->durable_index(), first);
  crash_and_restart();
  expect_vectors(proposed);
}

}  // namespace
}  // namespace zududor::raft
