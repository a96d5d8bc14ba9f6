// Disk HNSW through the graph engine: recall@10 on the clustered test set for each metric,
// before and after the graph is flushed and its database reopened (the new engine's backend
// is filled from the vec and adj families).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "graph_fixture.h"
#include "util/random.h"
#include "vector/test_data.h"

namespace zududor::engine::graph {
namespace {

using vector::DistanceMetric;
using vector::Neighbor;

// Measures how many of the true nearest neighbours the graph's approximate search finds, once per
// metric. Generated vectors are inserted through the engine, and the hits of separate queries are
// scored against an exact search over the same data. The queries then run again on the reopened
// database, where the hits must equal the first ones.
constexpr std::size_t kDim = 16;
constexpr std::size_t kK = 10;

// For metrics other than L2 each vector is scaled to unit length: (3, 4) has a sum of squares of
// 25 and becomes (0.6, 0.8). The division needs nonzero vectors.
std::vector<std::vector<float>> make_data(std::size_t n, std::uint64_t seed, DistanceMetric metric) {
  auto data = vector::testing::clustered(n, kDim, 20, seed);
  if (metric != DistanceMetric::L2) {
    for (auto& v : data) {
      float norm = 0;
      for (const float x : v) norm += x * x;
      for (float& x : v) x /= std::sqrt(norm);
    }
  }
  return data;
}

class DiskHnswRecallTest : public ::testing::TestWithParam<DistanceMetric> {
 protected:
  // Static, so it can run in the initializer of graph_; gtest sets the parameter before it
  // constructs the fixture.
  static GraphEngineConfig config() {
    auto config = testing::small_config("recall", kDim);
    config.m = 12;
    config.m_max0 = 24;
    config.ef_search = 64;
    config.metric = GetParam().to_byte();
    return config;
  }

  double mean_recall(const std::vector<std::vector<float>>& data, const std::vector<std::vector<float>>& queries,
                     std::vector<std::vector<Neighbor>>& results) {
    double total = 0;
    results.clear();
    for (const auto& q : queries) {
      auto hits = graph_.engine().backend().search(q, kK, std::nullopt);
      EXPECT_TRUE(hits) << hits.error();
      // A mean of 0 also fails the caller's threshold.
      if (!hits) return 0;
      total += vector::testing::recall(*hits, vector::testing::exact_top_k(data, q, kK, GetParam()));
      results.push_back(std::move(*hits));
    }
    return total / static_cast<double>(queries.size());
  }

  testing::GraphDb graph_{config(), db::testing::small_options()};
};

TEST_P(DiskHnswRecallTest, RecallAtTenBeforeAndAfterFlushAndReopen) {
  random::thread_engine().seed(1234);
  const bool stress = std::getenv("ZUDUDOR_STRESS") != nullptr;
  const std::size_t count = stress ? 5000 : 600;
  const auto data = make_data(count, 99, GetParam());
  const auto queries = make_data(stress ? 200 : 40, 77, GetParam());
  graph_.open();
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The id is the vector's index in data, so hits and the exact result name vectors alike.
    graph_.add_node(i, "", data[i]);
    if (HasFatalFailure()) return;
  }
  std::vector<std::vector<Neighbor>> before;
  // At least nine of the ten true neighbours on average, or 360 of 400 over the short run's 40
  // queries.
  EXPECT_GE(mean_recall(data, queries, before), 0.9);

  graph_.reopen();
  ASSERT_EQ(graph_.engine().backend().pending_count(), count);
  std::vector<std::vector<Neighbor>> after;
  EXPECT_GE(mean_recall(data, queries, after), 0.9);
  EXPECT_EQ(after, before) << "the reopened graph answers exactly as before";
}

INSTANTIATE_TEST_SUITE_P(Metrics, DiskHnswRecallTest,
                         ::testing::Values(DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct),
                         [](const auto& info) { return std::string(info.param.name()); });

}  // namespace
}  // namespace zududor::engine::graph
