// Recall of every index kind against brute force on a small clustered set. Under Cosine and
// InnerProduct the vectors are normalised, as embeddings searched by angle usually are.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "engine/vector/hnsw.h"
#include "engine/vector/ivf_pq.h"
#include "engine/vector/ivf_sq.h"
#include "engine/vector/pq_hnsw.h"
#include "engine/vector/sq_hnsw.h"
#include "test_data.h"
#include "util/random.h"

namespace zududor::engine::vector {
namespace {

constexpr std::size_t kDim = 16;
constexpr std::size_t kCount = 1000;
constexpr std::size_t kQueries = 50;
constexpr std::size_t kK = 10;

using SearchFn = std::function<std::vector<Neighbor>(std::span<const float>)>;

// Scaling to unit length makes the three metrics rank alike, since the squared L2 distance of unit
// vectors is 2 - 2 * dot. The full norm is summed before any component changes, and a vector of
// zeros would divide by zero.
std::vector<std::vector<float>> make_data(std::size_t n, std::uint64_t seed, DistanceMetric metric) {
  auto data = testing::clustered(n, kDim, 20, seed);
  if (metric != DistanceMetric::L2) {
    for (auto& v : data) {
      float norm = 0;
      for (const float x : v) norm += x * x;
      for (float& x : v) x /= std::sqrt(norm);
    }
  }
  return data;
}

// Averages over 50 queries, generated from a seed of their own. `data` must be exactly what the
// index holds, with row i inserted under id i, because the ids found are compared with a
// brute-force scan of these rows.
double mean_recall(const std::vector<std::vector<float>>& data, DistanceMetric metric, const SearchFn& search) {
  const auto queries = make_data(kQueries, 77, metric);
  double total = 0;
  for (const auto& q : queries) total += testing::recall(search(q), testing::exact_top_k(data, q, kK, metric));
  return total / kQueries;
}

class RecallTest : public ::testing::TestWithParam<DistanceMetric> {
 protected:
  // Runs before each test, so random draws from this thread's engine start from the same state
  // whichever tests ran earlier.
  void SetUp() override { random::thread_engine().seed(1234); }
  DistanceMetric metric() const { return GetParam(); }
  HnswConfig hnsw() const { return {kDim, 12, 24, 100, 64, metric()}; }
  const std::vector<std::vector<float>> data_ = make_data(kCount, 99, GetParam());
};

TEST_P(RecallTest, Hnsw) {
  auto idx = std::move(*HnswIndex::create(hnsw()));
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(idx->insert(i, data_[i]));
  EXPECT_GE(mean_recall(data_, metric(), [&](auto q) { return *idx->search(q, kK, std::nullopt); }), 0.9);
}

TEST_P(RecallTest, PqHnsw) {
  // The dimension is given twice and must agree, or create refuses the config. 16 components in 8
  // subspaces leave 2 floats per subspace.
  auto idx = std::move(*PqHnswIndex::create({40, hnsw(), {kDim, 8, 64, metric(), 10}}));
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(idx->insert(i, data_[i]));
  // Training has to follow the inserts, as an empty index refuses it. Without it the search would
  // answer from the inner graph alone and the test would measure plain HNSW again.
  ASSERT_TRUE(idx->train());
  EXPECT_GE(mean_recall(data_, metric(), [&](auto q) { return *idx->search(q, kK, std::nullopt); }), 0.9);
}

TEST_P(RecallTest, SqHnsw) {
  auto idx = std::move(*SqHnswIndex::create({40, hnsw()}));
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(idx->insert(i, data_[i]));
  ASSERT_TRUE(idx->train());
  EXPECT_GE(mean_recall(data_, metric(), [&](auto q) { return *idx->search(q, kK, std::nullopt); }), 0.9);
}

TEST_P(RecallTest, IvfPq) {
  auto idx = std::move(*IvfPqIndex::create({kDim, 20, 4, 10, {kDim, 8, 64, metric(), 10}, metric()}));
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(idx->insert(i, data_[i]));
  ASSERT_TRUE(idx->train());
  EXPECT_GE(mean_recall(data_, metric(), [&](auto q) { return *idx->search(q, kK, std::nullopt); }), 0.9);
}

TEST_P(RecallTest, IvfSq) {
  auto idx = std::move(*IvfSqIndex::create({kDim, 20, 4, 10, metric()}));
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(idx->insert(i, data_[i]));
  ASSERT_TRUE(idx->train());
  EXPECT_GE(mean_recall(data_, metric(), [&](auto q) { return *idx->search(q, kK, std::nullopt); }), 0.9);
}

// On clustered data a graph that links each node only to its nearest candidates splits into
// islands: a whole cluster may keep links only among itself, and then no search width reaches
// it. With diverse neighbour lists a search of width 10·k finds practically every true neighbour.
TEST_P(RecallTest, HnswWideSearchReachesEveryNeighbour) {
  // Only the presence of the variable counts, not its value.
  const std::size_t count = std::getenv("ZUDUDOR_STRESS") != nullptr ? 20000 : 4000;
  const auto data = make_data(count, 5, metric());
  auto idx = std::move(*HnswIndex::create({kDim, 6, 12, 64, 64, metric()}));
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  // The bound is tighter than it looks: 50 queries with 10 neighbours each make 500, and a single
  // miss lowers the mean to 0.998, which already fails.
  EXPECT_GE(mean_recall(data, metric(), [&](auto q) { return *idx->search(q, kK, 10 * kK); }), 0.999);
}

// Runs every RecallTest once per metric. The last argument names the instances, and gtest requires
// those names to be distinct and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Metrics, RecallTest,
                         ::testing::Values(DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct),
                         [](const auto& info) { return std::string(info.param.name()); });

}  // namespace
}  // namespace zududor::engine::vector
