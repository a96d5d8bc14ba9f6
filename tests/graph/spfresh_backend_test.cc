// The SPFresh graph backend: its writes before and after training, removal and re-insertion,
// the untrained and trained search orders, and the probe count.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/vector/disk_hnsw/backend_spfresh.h"
#include "util/coding.h"
#include "vector/test_data.h"

namespace zududor::engine::vector::disk_hnsw {
namespace {

// Drives the backend directly, without a database. Insert and remove return the puts and deletes
// meant for storage, which the tests inspect but never apply, so searches here answer from what
// the backend itself holds. Vectors can be inserted before or after train, and training changes
// both the writes an insert returns and the way a search ranks its hits. The small configs keep
// the expected keys, orders and distances easy to work out by hand.
GraphEngineConfig config(std::uint32_t dim, std::uint32_t nlist, std::uint32_t pq_num_sub,
                         DistanceMetric metric = DistanceMetric::L2) {
  GraphEngineConfig c;
  c.name = "sp";
  c.dim = dim;
  c.nlist = nlist;
  c.nprobe = 2;
  c.pq_num_sub = pq_num_sub;
  c.use_spfresh = 1;
  c.metric = metric.to_byte();
  return c;
}

// Takes ints because a value such as 0x80 in a list of char would be a narrowing error where char
// is signed. Appending byte by byte also keeps the zeros, at which a plain string literal would
// end.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::vector<std::uint64_t> ids_of(const std::vector<Neighbor>& hits) {
  std::vector<std::uint64_t> ids;
  for (const Neighbor& hit : hits) ids.push_back(hit.id);
  return ids;
}

// Training on an empty backend leaves it untrained without failing, and can be repeated once there
// is data; a single vector is then enough.
TEST(SpFreshBackend, ZeroSettingsBecomeOneAndTheTypeIsAlwaysOne) {
  GraphEngineConfig zero = config(2, 0, 0);
  zero.nprobe = 0;
  SpFreshBackend backend(zero);
  EXPECT_EQ(backend.nlist(), 1u);
  EXPECT_EQ(backend.nprobe(), 1u);
  EXPECT_EQ(backend.pq_num_sub(), 1u);
  EXPECT_EQ(backend.backend_type(), GraphVectorBackend::kSpFresh);
  backend.train();
  EXPECT_FALSE(backend.is_trained()) << "nothing to train on";
  ASSERT_TRUE(backend.insert(1, {1.0f, 2.0f}));
  backend.train();
  EXPECT_TRUE(backend.is_trained());
  EXPECT_EQ(backend.backend_type(), GraphVectorBackend::kSpFresh);
}

TEST(SpFreshBackend, WritesBeforeAndAfterTraining) {
  SpFreshBackend backend(config(2, 4, 1));
  auto untrained = backend.insert(7, {1.0f, 2.0f});
  ASSERT_TRUE(untrained);
  ASSERT_EQ(untrained->vec_puts.size(), 1u);
  // The key is the id as 8 big-endian bytes. The value is the floats in little-endian order: 1.0f
  // is 0x3F800000 and 2.0f is 0x40000000.
  EXPECT_EQ(untrained->vec_puts[0].first, bytes({0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(untrained->vec_puts[0].second, bytes({0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}));
  EXPECT_TRUE(untrained->adj_puts.empty());
  EXPECT_TRUE(untrained->adj_merges.empty() && untrained->sq_puts.empty());

  for (std::uint64_t id = 1; id <= 6; ++id) ASSERT_TRUE(backend.insert(id, {float(id) * 10, 0.0f}));
  backend.train();
  auto trained = backend.insert(20, {60.0f, 0.0f});
  ASSERT_TRUE(trained);
  ASSERT_EQ(trained->adj_puts.size(), 1u);
  const std::string& key = trained->adj_puts[0].first;
  // Once trained, an insert also writes a 12-byte key: 4 big-endian bytes of list number, here
  // below the 4 lists configured, then 8 of id.
  ASSERT_EQ(key.size(), 12u);
  EXPECT_EQ(key.substr(4), bytes({0, 0, 0, 0, 0, 0, 0, 20}));
  EXPECT_LT(coding::decode_fixed32_be(key.data()), 4u);
  EXPECT_EQ(trained->adj_puts[0].second.size(), 1u) << "one code byte per subspace";
  EXPECT_EQ(trained->vec_puts.size(), 1u);

  const GraphVectorOps removed = backend.remove(20);
  // The delete must name the very key that the insert wrote, list number included, though the
  // caller passes only the id.
  EXPECT_EQ(removed.adj_deletes, std::vector<std::string>{key});
  EXPECT_EQ(removed.vec_deletes, std::vector<std::string>{bytes({0, 0, 0, 0, 0, 0, 0, 20})});
  // An unknown id has no list, so there is no list entry to delete, but the delete of its vector
  // is still issued.
  const GraphVectorOps never = backend.remove(99);
  EXPECT_TRUE(never.adj_deletes.empty());
  EXPECT_EQ(never.vec_deletes.size(), 1u);
  // Ids 1 to 7 remain: 20 was inserted and removed, and 99 was never there.
  EXPECT_EQ(backend.pending_count(), 7u);
}

TEST(SpFreshBackend, RemovedNodesAreSkippedUntilInsertedAgainInEitherState) {
  for (const bool trained : {false, true}) {
    SpFreshBackend backend(config(2, 2, 2));
    for (std::uint64_t id = 1; id <= 8; ++id) ASSERT_TRUE(backend.insert(id, {float(id), float(id % 3)}));
    if (trained) backend.train();
    // Equals the vector of id 3, which is (3, 3 % 3), so that id must come first whenever it is
    // present.
    const std::vector<float> query{3.0f, 0.0f};
    backend.remove(3);
    // Probes both lists and asks for all 8 ids, so an id can be absent only because it was
    // removed.
    auto hits = backend.search(query, 8, 2);
    ASSERT_TRUE(hits);
    const auto without = ids_of(*hits);
    EXPECT_EQ(std::count(without.begin(), without.end(), 3u), 0) << "trained " << trained;
    ASSERT_TRUE(backend.insert(3, {3.0f, 0.0f}));
    ASSERT_TRUE(backend.insert(3, {3.0f, 0.0f})) << "re-inserted twice: still listed once";
    hits = backend.search(query, 8, 2);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->front().id, 3u) << "trained " << trained;
    EXPECT_EQ(ids_of(*hits).size(), 8u);
    auto ids = ids_of(*hits);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "no id twice";
  }
}

// The two points rank in opposite orders. By squared L2 from (1, 0), id 1 is at 81 and id 2 at
// 0.25 + 0.25 = 0.5; by cosine, id 1 has the query's direction and comes first.
TEST(SpFreshBackend, UntrainedSearchOrdersBySquaredL2AndTrainedReRanksByTheMetric) {
  SpFreshBackend backend(config(2, 2, 1, DistanceMetric::Cosine));
  ASSERT_TRUE(backend.insert(1, {10.0f, 0.0f}));  // same direction as the query, far away
  ASSERT_TRUE(backend.insert(2, {0.5f, 0.5f}));   // near, at 45 degrees
  const std::vector<float> query{1.0f, 0.0f};
  auto untrained = backend.search(query, 2, std::nullopt);
  ASSERT_TRUE(untrained);
  EXPECT_EQ(ids_of(*untrained), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ((*untrained)[0].distance, 0.5f) << "squared L2";
  backend.train();
  auto after = backend.search(query, 2, 2);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids_of(*after), (std::vector<std::uint64_t>{1, 2}));
  // Exact equality shows that the reported distance is computed from the full vector, not
  // estimated from its code.
  EXPECT_EQ((*after)[0].distance, DistanceMetric(DistanceMetric::Cosine).distance(query, std::vector<float>{10, 0}));

  // Asking for no hits or probing no list is a valid search with an empty result, while a wrong
  // dimension is an error.
  EXPECT_TRUE(backend.search(query, 0, std::nullopt)->empty());
  EXPECT_TRUE(backend.search(query, 2, 0)->empty()) << "no list probed";
  EXPECT_EQ(backend.search(std::vector<float>{1.0f}, 1, std::nullopt).error(), "query dimension mismatch");
  EXPECT_EQ(backend.insert(5, {1.0f}).error(), "vector dimension mismatch");
}

TEST(SpFreshBackend, TrainedSearchFindsNearNeighboursOnClusteredData) {
  const auto data = vector::testing::clustered(500, 8, 10, 3);
  SpFreshBackend backend(config(8, 10, 4));
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(backend.insert(i, data[i]));
  backend.train();
  double total = 0;
  const auto queries = vector::testing::clustered(20, 8, 10, 4);
  for (const auto& q : queries) {
    // With all 10 lists probed, a missed neighbour cannot be blamed on an unvisited list; what is
    // measured is the ranking by 4-byte codes and the re-ranking after it.
    auto hits = backend.search(q, 10, 10);  // every list
    ASSERT_TRUE(hits);
    total += vector::testing::recall(*hits, vector::testing::exact_top_k(data, q, 10, DistanceMetric::L2));
  }
  EXPECT_GE(total / queries.size(), 0.8);
}

}  // namespace
}  // namespace zududor::engine::vector::disk_hnsw
