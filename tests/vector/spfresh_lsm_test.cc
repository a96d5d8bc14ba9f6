// SpFreshLsmIndex: training and its metadata records, counting, restarts (state, deletions and
// file numbering), and the rebalancer's pass, including members whose vectors are not among
// the records it is handed.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/vector/persistence.h"
#include "engine/vector/spfresh_lsm.h"
#include "test_data.h"
#include "util/coding.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

// Drives an LSM-backed index through inserts, training, removals, flushes and reopening, and
// checks along the way that counts, stored metadata, file numbers and search results still agree.
// The fixture gives the tests one directory and one index name, so opening twice within a test
// stands for a restart. The order of calls matters there: flush the store, release the earlier
// instance, then open again, because a second live instance on the same store is refused. The
// shared config keeps training small, and tests override its list thresholds to provoke or prevent
// splits and merges.
SpFreshConfig lsm_config(std::uint64_t dim = 4) {
  SpFreshConfig c = SpFreshConfig::defaults_for(dim, DistanceMetric::L2);
  c.nlist = 256;
  c.pq.num_centroids = 16;
  c.pq.max_iter = 5;
  c.max_iter = 10;
  return c;
}

// Whether a search for `v` over every list returns `id` among the first ten.
bool finds(const SpFreshLsmIndex& idx, const std::vector<float>& v, std::uint64_t id) {
  // The width of 100000 is far above the list counts reached here, so a miss means a lost vector
  // and not a list that went unprobed. A failed search counts as a miss.
  const auto hits = idx.search(v, 10, 100000);
  return hits && std::any_of(hits->begin(), hits->end(), [id](const Neighbor& n) { return n.id == id; });
}

class SpFreshLsmTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed open
  // the caller gets a null pointer.
  std::shared_ptr<SpFreshLsmIndex> open(const SpFreshConfig& c, SpFreshLsmOptions options = {}) {
    auto idx = SpFreshLsmIndex::create(c, dir_.path(), "idx", options);
    EXPECT_TRUE(idx) << idx.error().to_string();
    return idx ? *idx : nullptr;
  }
  std::string meta(const SpFreshLsmIndex& idx, std::string_view key) {
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether the key exists. An absent key comes back as an empty string, which then fails the
    // caller's size or equality check.
    auto value = idx.store()->get_meta(key);
    EXPECT_TRUE(value);
    return value && *value ? **value : std::string();
  }
  // Belongs to the fixture, so it outlives the indexes local to a test body, and repeated open()
  // calls reach the same files.
  test_util::TempDir dir_;
};

TEST_F(SpFreshLsmTest, TrainingWritesItsMetadata) {
  auto idx = open(lsm_config());
  EXPECT_EQ(idx->train().error().to_string(), DBError::other("cannot train SPFresh on empty index").to_string());
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(idx->insert(i, std::vector<float>{float(i), 0, 0, 0}));
  EXPECT_EQ(idx->insert(9, std::vector<float>{1}).error().message(), "vector dimension mismatch");
  ASSERT_TRUE(idx->train());
  const SpFreshLsmStats stats = idx->stats();
  // The config asks for 256 lists, but three vectors can fill at most three.
  EXPECT_EQ(stats.num_lists, 3u);
  EXPECT_TRUE(stats.trained);
  const std::string s = meta(*idx, "spfresh_stats");
  // The list count takes the first eight bytes and the trained flag is the last byte, at offset
  // 32.
  ASSERT_EQ(s.size(), 33u);
  EXPECT_EQ(coding::decode_fixed64(s.data()), 3u);
  EXPECT_EQ(s[32], 1);
  // An eight-byte prefix, then 3 centroids of 4 floats of 4 bytes: 56 bytes in all.
  EXPECT_EQ(meta(*idx, "spfresh_centroids").size(), 8u + 3 * 4 * 4);
  EXPECT_EQ(meta(*idx, "spfresh_config"), lsm_config().to_json());
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
}

TEST_F(SpFreshLsmTest, TrainWithCentroidsOnAnEmptyStore) {
  auto idx = open(lsm_config());
  // Three floats do not make up a whole centroid of dimension 4, while the twelve below make
  // exactly three.
  EXPECT_FALSE(idx->train_with_centroids({1, 2, 3}));
  ASSERT_TRUE(idx->train_with_centroids(std::vector<float>(12, 0.5f)));
  EXPECT_EQ(idx->stats().num_lists, 3u);
  EXPECT_TRUE(idx->stats().trained);
  EXPECT_EQ(idx->count(), 0u);
  // No quantizer yet: inserts keep raw vectors and search is exact.
  ASSERT_TRUE(idx->insert(4, std::vector<float>{1, 1, 1, 1}));
  EXPECT_EQ(idx->search(std::vector<float>{1, 1, 1, 1}, 1, std::nullopt)->at(0).id, 4u);
  // The given centroids survive a restart (once the store has flushed).
  ASSERT_TRUE(idx->store()->flush());
  // Releases the only handle first, otherwise the open below would be refused.
  idx.reset();
  idx = open(lsm_config());
  EXPECT_TRUE(idx->stats().trained);
  EXPECT_EQ(idx->stats().num_lists, 3u);
  EXPECT_EQ(idx->count(), 1u);
}

TEST_F(SpFreshLsmTest, CountsHeldVectors) {
  auto idx = open(lsm_config());
  ASSERT_TRUE(idx->insert(1, std::vector<float>{1, 0, 0, 0}));
  // The same id again replaces the vector, so the count stays at 1.
  ASSERT_TRUE(idx->insert(1, std::vector<float>{2, 0, 0, 0}));
  EXPECT_EQ(idx->count(), 1u);
  EXPECT_FALSE(*idx->remove(5));
  ASSERT_TRUE(idx->insert(2, std::vector<float>{3, 0, 0, 0}));
  ASSERT_TRUE(idx->train());
  // Id 2 was stored before training and is replaced after it. The replacement must not be counted
  // as a second vector.
  ASSERT_TRUE(idx->insert(2, std::vector<float>{4, 0, 0, 0}));
  EXPECT_EQ(idx->count(), 2u);
  EXPECT_TRUE(*idx->remove(2));
  EXPECT_FALSE(*idx->remove(2));
  EXPECT_EQ(idx->count(), 1u);
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
}

TEST_F(SpFreshLsmTest, RestartRestoresVectorsDeletionsAndNumbering) {
  const auto data = testing::clustered(600, 8, 6, 31);
  SpFreshConfig c = lsm_config(8);
  c.nlist = 8;
  c.split_threshold = 50;
  {
    auto idx = open(c, {200, 8});
    for (std::uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
    ASSERT_TRUE(idx->train());
    for (std::uint64_t i = 300; i < 600; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
    // Removes 120 of the 600 ids, half of them stored before training and half after, which leaves
    // the 480 counted below.
    for (std::uint64_t i = 0; i < 600; i += 5) ASSERT_TRUE(*idx->remove(i));
    ASSERT_TRUE(idx->store()->flush());
  }
  // The temporary index is destroyed at the end of this statement, so the open further down finds
  // no live instance.
  const auto before = open(c, {200, 8})->store()->level_file_numbers();
  std::uint64_t highest = 0;
  for (const auto& level : before) {
    for (const auto n : level) highest = std::max(highest, n);
  }
  ASSERT_GT(highest, 0u);
  auto idx = open(c, {200, 8});
  EXPECT_EQ(idx->count(), 480u);
  EXPECT_TRUE(idx->stats().trained);
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
  // Steps of 37 visit 17 ids; 0, 185, 370 and 555 are multiples of 5 and so deleted, the other 13
  // are live.
  for (std::uint64_t i = 0; i < 600; i += 37) {
    const auto hits = *idx->search(data[i], 1, 8);
    if (i % 5 == 0) {
      EXPECT_TRUE(hits.empty() || hits[0].id != i) << "deleted " << i << " came back";
    } else {
      EXPECT_TRUE(finds(*idx, data[i], i)) << i;
    }
  }
  // New files continue after the highest: nothing of the earlier run is overwritten.
  ASSERT_TRUE(idx->insert(1000, data[1]));
  ASSERT_TRUE(idx->store()->flush());
  EXPECT_EQ(idx->store()->level_file_numbers()[0].front(), highest + 1);
  // A second live instance of the same store is refused.
  EXPECT_FALSE(SpFreshLsmIndex::create(c, dir_.path(), "idx", {}));
  // And a store file is never written over an existing one.
  const auto taken = dir_.path() / lsm_file_name("idx", highest + 1);
  const std::string before_bytes = test_util::read_whole_file(taken);
  EXPECT_FALSE(write_lsm_file(taken, LayerContents{}, {8, DistanceMetric::L2, 2}, {}));
  // Compares the content as well, since a refused write could still have truncated the file.
  EXPECT_EQ(test_util::read_whole_file(taken), before_bytes);
}

TEST_F(SpFreshLsmTest, RebalancerKeepsMembersWithoutRecordsAndFailsOnceDropped) {
  SpFreshConfig c = lsm_config();
  c.nlist = 2;
  c.split_threshold = 10;
  c.merge_threshold = 3;
  auto idx = open(c);
  const auto data = testing::clustered(200, 4, 3, 41);
  for (std::uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  // Lists far over the threshold, then a pass that sees only a few of their vectors.
  for (std::uint64_t i = 40; i < 200; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  RebalancerAdapter adapter(idx);
  std::vector<FlushedVectorRecord> records;
  // Takes every ninth id, 23 of 200, so 177 members have no record in this pass.
  for (std::uint64_t i = 0; i < 200; i += 9) records.push_back({i, 0, data[i]});
  const std::uint64_t splits = idx->stats().counters.split_count;
  auto updates = adapter.rebalance(records);
  ASSERT_TRUE(updates) << updates.error().to_string();
  EXPECT_GT(idx->stats().counters.split_count + idx->stats().counters.merge_count, splits) << "the pass did nothing";
  EXPECT_EQ(idx->count(), 200u);
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
  // Of the 16 ids sampled here only 0 and 117 were among the records; the others must have kept
  // their place without one.
  for (std::uint64_t i = 0; i < 200; i += 13) {
    EXPECT_TRUE(finds(*idx, data[i], i)) << i;
  }
  // The adapter does not keep the index alive, so a pass after this reset has to report an error.
  idx.reset();
  EXPECT_EQ(adapter.rebalance({}).error().to_string(), DBError::other("SpFreshLsmIndex dropped").to_string());
}

TEST_F(SpFreshLsmTest, MergesFoldSmallListsIntoTheirNeighbours) {
  SpFreshConfig c = lsm_config();
  c.nlist = 16;
  // 64 vectors over 16 lists average four, right at the merge threshold, while a split threshold
  // of 1000 keeps splits out of the picture.
  c.split_threshold = 1000;
  c.merge_threshold = 4;
  auto idx = open(c);
  const auto data = testing::clustered(64, 4, 16, 43);
  for (std::uint64_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  ASSERT_TRUE(idx->compact());
  EXPECT_GT(idx->stats().counters.merge_count, 0u);
  EXPECT_EQ(idx->count(), 64u);
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
  for (std::uint64_t i = 0; i < data.size(); ++i) EXPECT_TRUE(finds(*idx, data[i], i)) << i;
  // The merged state survives a restart (once the store has flushed).
  ASSERT_TRUE(idx->store()->flush());
  // Copied before the reset, because the counters are compared with those of the reopened index.
  const auto stats = idx->stats();
  idx.reset();
  idx = open(c);
  EXPECT_EQ(idx->stats().counters, stats.counters);
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
}

}  // namespace
}  // namespace zududor::engine::vector
