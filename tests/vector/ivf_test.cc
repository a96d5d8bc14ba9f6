#include <gtest/gtest.h>

#include "engine/vector/ivf_pq.h"
#include "engine/vector/ivf_sq.h"
#include "test_data.h"

namespace zududor::engine::vector {
namespace {

IvfPqConfig pq_config(std::size_t dim, std::size_t nlist, DistanceMetric metric = DistanceMetric::L2) {
  return {dim, nlist, 2, 10, {dim, dim / 2, 16, metric, 10}, metric};
}
IvfSqConfig sq_config(std::size_t dim, std::size_t nlist, DistanceMetric metric = DistanceMetric::L2) {
  return {dim, nlist, 2, 10, metric};
}

std::vector<std::uint64_t> ids_of(const std::vector<Neighbor>& hits) {
  std::vector<std::uint64_t> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

TEST(IvfTest, CreationChecks) {
  auto c = pq_config(8, 4);
  c.pq.dim = 4;
  EXPECT_EQ(IvfPqIndex::create(c).error(), "IVF dim (8) must match PQ dim (4)");
  c = pq_config(8, 0);
  c.nprobe = 0;
  EXPECT_EQ(IvfPqIndex::create(c).error(), "nlist must be > 0");
  c = pq_config(8, 4);
  c.nprobe = 0;
  EXPECT_EQ(IvfPqIndex::create(c).error(), "nprobe must be > 0");
  EXPECT_EQ(IvfPqIndex::create(pq_config(0, 4)).error(), "dim must be > 0");

  auto s = sq_config(8, 0);
  s.nprobe = 0;
  EXPECT_EQ(IvfSqIndex::create(s).error(), "nlist must be > 0");
  s = sq_config(8, 4);
  s.nprobe = 0;
  EXPECT_EQ(IvfSqIndex::create(s).error(), "nprobe must be > 0");
  EXPECT_EQ(IvfSqIndex::create(sq_config(0, 4)).error(), "dim must be > 0");
}

// The behaviour both inverted-file kinds share, run against each.
template <class Index, class Config>
void check_lifecycle(const Config& config, const char* empty_error) {
  SCOPED_TRACE(std::string(config.metric.name()));
  auto idx = std::move(*Index::create(config));
  const auto data = testing::clustered(120, 8, 4, 41);
  EXPECT_EQ(idx->train().error(), empty_error);
  EXPECT_FALSE(idx->is_trained());
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  EXPECT_EQ(idx->insert(1000, std::vector<float>(9)).error(), "vector dimension mismatch");
  EXPECT_EQ(idx->search(std::vector<float>(7), 3, std::nullopt).error(), "query dimension mismatch");

  // Untrained: exact brute force.
  const auto& q = data[9];
  const auto exact = *idx->search(q, 5, std::nullopt);
  EXPECT_EQ(ids_of(exact), testing::exact_top_k(data, q, 5, config.metric));
  for (const auto& h : exact) EXPECT_EQ(h.distance, config.metric.distance(q, data[h.id]));

  // Replacing an id keeps the count.
  ASSERT_TRUE(idx->insert(9, data[10]));
  EXPECT_EQ(idx->len(), data.size());
  EXPECT_EQ(idx->get_vector(9), data[10]);
  ASSERT_TRUE(idx->insert(9, data[9]));

  ASSERT_TRUE(idx->train());
  EXPECT_TRUE(idx->is_trained());
  EXPECT_EQ(idx->list_count(), 4u);
  EXPECT_EQ(idx->get_vector(33), data[33]);
  const auto hits = *idx->search(q, 5, 4);
  ASSERT_EQ(hits.size(), 5u);
  const bool self_nearest = config.metric != DistanceMetric::InnerProduct;
  if (self_nearest) {
    EXPECT_EQ(hits[0].id, 9u);
  }
  EXPECT_TRUE(testing::sorted_by_distance(hits));
  for (const auto& h : hits) EXPECT_EQ(h.distance, config.metric.distance(q, data[h.id]));
  EXPECT_TRUE(idx->search(q, 0, std::nullopt)->empty());
  EXPECT_TRUE(idx->search(q, 5, 0)->empty());
  // Probe counts above nlist are lowered to it; k beyond everything stays bounded.
  EXPECT_EQ(idx->search(q, 1000, 1000)->size(), data.size());
  EXPECT_EQ(idx->search(q, std::numeric_limits<std::uint64_t>::max(), std::nullopt)->size() <= data.size(), true);

  // A replaced id occurs once, in the list nearest to its new vector.
  ASSERT_TRUE(idx->insert(9, data[50]));
  auto again = ids_of(*idx->search(data[50], 3, 4));
  if (self_nearest) {
    EXPECT_EQ(std::count(again.begin(), again.end(), 9u), 1);
  }
  EXPECT_FALSE(idx->remove(5000));
  EXPECT_TRUE(idx->remove(9));
  EXPECT_EQ(idx->get_vector(9), std::nullopt);
  EXPECT_EQ(idx->len(), data.size() - 1);
  again = ids_of(*idx->search(data[50], 3, 4));
  EXPECT_EQ(std::count(again.begin(), again.end(), 9u), 0);
}

TEST(IvfTest, PqLifecycle) {
  for (const DistanceMetric m : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
    check_lifecycle<IvfPqIndex>(pq_config(8, 4, m), "cannot train IVF-PQ on empty index");
  }
}

TEST(IvfTest, SqLifecycle) {
  for (const DistanceMetric m : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
    check_lifecycle<IvfSqIndex>(sq_config(8, 4, m), "cannot train IVF-SQ on empty index");
  }
}

TEST(IvfTest, FewerVectorsThanListsAndQuantizerErrors) {
  auto idx = std::move(*IvfSqIndex::create(sq_config(2, 16)));
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(idx->insert(i, {float(i), 0}));
  ASSERT_TRUE(idx->train());
  EXPECT_EQ(idx->list_count(), 3u);
  // Probing one list that holds one vector returns one result though k is 3.
  EXPECT_EQ(idx->search(std::vector<float>{0, 0}, 3, 1)->size(), 1u);

  auto c = pq_config(8, 4);
  c.pq.num_centroids = 300;
  auto pq = std::move(*IvfPqIndex::create(c));
  ASSERT_TRUE(pq->insert(1, std::vector<float>(8, 1)));
  EXPECT_EQ(pq->train().error(), "num_centroids must be <= 256 for u8 codes");
  EXPECT_FALSE(pq->is_trained());
  EXPECT_EQ(pq->search(std::vector<float>(8, 1), 1, std::nullopt)->size(), 1u);  // still usable
}

// Equal approximate distances: IVF-PQ takes the smaller id first, IVF-SQ keeps scan order; equal
// exact distances keep that order in the result.
TEST(IvfTest, TieOrders) {
  const auto data = testing::clustered(60, 8, 3, 42);
  auto pq = std::move(*IvfPqIndex::create(pq_config(8, 2)));
  auto sq = std::move(*IvfSqIndex::create(sq_config(8, 2)));
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_TRUE(pq->insert(100 + i, data[i]));
    ASSERT_TRUE(sq->insert(100 + i, data[i]));
  }
  ASSERT_TRUE(pq->train());
  ASSERT_TRUE(sq->train());
  const std::vector<float> v(8, 40.0f);  // far from everything
  for (const std::uint64_t id : {5u, 3u, 9u}) {
    ASSERT_TRUE(pq->insert(id, v));
    ASSERT_TRUE(sq->insert(id, v));
  }
  EXPECT_EQ(ids_of(*pq->search(v, 3, 2)), (std::vector<std::uint64_t>{3, 5, 9}));
  EXPECT_EQ(ids_of(*sq->search(v, 3, 2)), (std::vector<std::uint64_t>{5, 3, 9}));
}

// Codes hold residuals r = x − c to the list centroid c; under InnerProduct and Cosine the ranking
// needs q·x = q·c + q·r and, for Cosine, the norm of x itself. In each fixture a score built from
// the residuals alone (the query's residual against the code, by the metric or by L2) ranks the
// true nearest vector outside the 4·k candidates that get an exact distance.
template <class Index, class Config>
void check_nearest_by_whole_vectors(const Config& config) {
  struct Case {
    DistanceMetric metric;
    std::vector<float> centroids;
    std::vector<std::vector<float>> vectors;  // the id is the position
    std::vector<float> query;
    std::uint64_t nearest;
  };
  const Case cases[] = {
      // Lists around x = 0 and x = 10, q = (1, 0): against the residual query (−9, 0) the far
      // list's smallest entries would look best, while q·x favours its largest.
      {DistanceMetric::InnerProduct,
       {0, 0, 10, 0},
       {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}},
       {1, 0},
       9},
      // One list around (3, 5), q = (1, 0): five short vectors lie close to q at wider angles;
      // the long one is nearly parallel to q but far from it and from q's residual.
      {DistanceMetric::Cosine,
       {3, 5},
       {{1, 0.5f}, {1, -0.5f}, {0.8f, 0.6f}, {1.2f, 0.4f}, {0.9f, -0.45f}, {20, 0.5f}},
       {1, 0},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.metric.name()));
    Config cfg = config;
    cfg.metric = c.metric;
    if constexpr (requires { cfg.pq; }) cfg.pq.metric = c.metric;
    auto idx = std::move(*Index::create(cfg));
    for (std::size_t i = 0; i < c.vectors.size(); ++i) ASSERT_TRUE(idx->insert(i, c.vectors[i]));
    ASSERT_TRUE(idx->train_with_centroids(c.centroids));
    ASSERT_EQ(testing::exact_top_k(c.vectors, c.query, 1, c.metric), std::vector<std::uint64_t>{c.nearest});
    const auto hits = *idx->search(c.query, 1, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, c.nearest);
  }
}

TEST(IvfTest, DotMetricsRankByWholeVectors) {
  check_nearest_by_whole_vectors<IvfPqIndex>(pq_config(2, 2));
  check_nearest_by_whole_vectors<IvfSqIndex>(sq_config(2, 2));
}

TEST(IvfTest, TrainWithCentroids) {
  // Rows: (0,0), (10,10), (100,100); more rows than nlist 2, and the vectors filed under the
  // third row are still found.
  const std::vector<float> centroids = {0, 0, 10, 10, 100, 100, 7};
  auto idx = std::move(*IvfSqIndex::create({2, 2, 2, 5, DistanceMetric::L2}));
  EXPECT_EQ(idx->train_with_centroids({1}).error(), "centroids must hold at least one row of 2 floats");
  // On an empty index: trained, no quantizer yet, so inserts stay raw and searches exact.
  ASSERT_TRUE(idx->train_with_centroids(centroids));
  EXPECT_TRUE(idx->is_trained());
  EXPECT_EQ(idx->list_count(), 3u);
  ASSERT_TRUE(idx->insert(1, {1, 1}));
  ASSERT_TRUE(idx->insert(2, {99, 99}));
  EXPECT_EQ(ids_of(*idx->search(std::vector<float>{99, 99}, 2, std::nullopt)), (std::vector<std::uint64_t>{2, 1}));
  // With vectors stored: lists and quantizer are built over all three rows.
  ASSERT_TRUE(idx->train_with_centroids(centroids));
  ASSERT_TRUE(idx->insert(3, {11, 9}));
  EXPECT_EQ(ids_of(*idx->search(std::vector<float>{99, 99}, 3, 5)), (std::vector<std::uint64_t>{2, 3, 1}));
  // One probe: the list of the nearest row, the one beyond nlist.
  EXPECT_EQ(ids_of(*idx->search(std::vector<float>{99, 99}, 3, 1)), (std::vector<std::uint64_t>{2}));

  auto pq = std::move(*IvfPqIndex::create(pq_config(2, 2)));
  ASSERT_TRUE(pq->insert(1, {1, 1}));
  ASSERT_TRUE(pq->insert(2, {99, 99}));
  ASSERT_TRUE(pq->train_with_centroids(centroids));
  EXPECT_EQ(ids_of(*pq->search(std::vector<float>{99, 99}, 3, 5)), (std::vector<std::uint64_t>{2, 1}));
}

}  // namespace
}  // namespace zududor::engine::vector
