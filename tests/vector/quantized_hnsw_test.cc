#include <gtest/gtest.h>

#include "engine/vector/pq_hnsw.h"
#include "engine/vector/sq_hnsw.h"
#include "test_data.h"
#include "util/random.h"

namespace zududor::engine::vector {
namespace {

HnswConfig hnsw_config(std::size_t dim, DistanceMetric metric) { return {dim, 8, 16, 64, 32, metric}; }

PqHnswConfig pq_hnsw_config(std::size_t dim, DistanceMetric metric) {
  return {20, hnsw_config(dim, metric), {dim, dim / 2, 32, metric, 10}};
}

constexpr DistanceMetric kMetrics[] = {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct};

TEST(PqHnswTest, CreationChecks) {
  auto c = pq_hnsw_config(8, DistanceMetric::L2);
  c.pq.dim = 6;
  EXPECT_EQ(PqHnswIndex::create(c).error(), "HNSW dim (8) must match PQ dim (6)");
  c = pq_hnsw_config(8, DistanceMetric::L2);
  c.hnsw.m = 1;
  EXPECT_EQ(PqHnswIndex::create(c).error(), "m must be >= 2");
}

TEST(PqHnswTest, UntrainedTrainedAndEmpty) {
  const auto data = testing::clustered(300, 8, 6, 31);
  for (const DistanceMetric metric : kMetrics) {
    SCOPED_TRACE(std::string(metric.name()));
    random::thread_engine().seed(3);
    auto idx = std::move(*PqHnswIndex::create(pq_hnsw_config(8, metric)));
    EXPECT_EQ(idx->train().error(), "cannot train PQ on empty index");
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
    EXPECT_EQ(idx->insert(999, std::vector<float>(7)).error(), "vector dimension mismatch");
    const auto& q = data[17];
    // Untrained: exactly the inner graph's answer, ef passed through.
    EXPECT_EQ(*idx->search(q, 5, 7), *idx->hnsw().search(q, 5, 7));
    ASSERT_TRUE(idx->train());
    EXPECT_TRUE(idx->is_trained());
    const auto hits = *idx->search(q, 10, std::nullopt);
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_TRUE(testing::sorted_by_distance(hits));
    for (const auto& h : hits) EXPECT_EQ(h.distance, metric.distance(q, data[h.id])) << metric.name();
    EXPECT_TRUE(idx->search(q, 0, std::nullopt)->empty());
    if (metric != DistanceMetric::InnerProduct) {  // under the inner product a vector need not be its own nearest
      EXPECT_EQ(hits[0].id, 17u);
      // Vectors inserted after training get codes and are found.
      auto v = data[17];
      v[0] += 0.25f;
      ASSERT_TRUE(idx->insert(5000, v));
      EXPECT_EQ(idx->search(v, 1, std::nullopt)->at(0).id, 5000u);
      idx->remove(5000);
    }
    // Wrong query lengths are refused whatever the state, also once the index is empty.
    EXPECT_EQ(idx->search(std::vector<float>(3), 1, std::nullopt).error(), "query dimension mismatch");
    for (std::size_t i = 0; i < data.size(); ++i) idx->remove(i);
    EXPECT_TRUE(idx->search(q, 3, std::nullopt)->empty());
    EXPECT_EQ(idx->search(std::vector<float>(3), 1, std::nullopt).error(), "query dimension mismatch");
    EXPECT_EQ(idx->train().error(), "cannot train PQ on empty index");
    EXPECT_TRUE(idx->is_trained());
  }
}

TEST(PqHnswTest, QuantizerErrorsReachTheCaller) {
  auto c = pq_hnsw_config(8, DistanceMetric::L2);
  c.pq.num_sub = 3;
  auto idx = std::move(*PqHnswIndex::create(c));
  ASSERT_TRUE(idx->insert(1, std::vector<float>(8, 1.0f)));
  EXPECT_EQ(idx->train().error(), "dim (8) must be divisible by num_sub (3)");
  EXPECT_FALSE(idx->is_trained());
}

TEST(SqHnswTest, UntrainedTrainedAndDimensionChecks) {
  const auto data = testing::clustered(300, 8, 6, 32);
  for (const DistanceMetric metric : kMetrics) {
    SCOPED_TRACE(std::string(metric.name()));
    random::thread_engine().seed(4);
    auto idx = std::move(*SqHnswIndex::create({20, hnsw_config(8, metric)}));
    EXPECT_EQ(idx->train().error(), "cannot train SQ on empty index");
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
    const auto& q = data[42];
    EXPECT_EQ(*idx->search(q, 5, 9), *idx->hnsw().search(q, 5, 9));
    ASSERT_TRUE(idx->train());
    const auto hits = *idx->search(q, 10, std::nullopt);
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_TRUE(testing::sorted_by_distance(hits));
    for (const auto& h : hits) EXPECT_EQ(h.distance, metric.distance(q, data[h.id])) << metric.name();
    if (metric != DistanceMetric::InnerProduct) {
      EXPECT_EQ(hits[0].id, 42u);
    }
    // Longer and shorter vectors and queries are refused under every metric; no code is left.
    EXPECT_EQ(idx->insert(900, std::vector<float>(9)).error(), "vector dimension mismatch");
    EXPECT_EQ(idx->insert(901, std::vector<float>(7)).error(), "vector dimension mismatch");
    EXPECT_EQ(idx->len(), data.size());
    EXPECT_EQ(idx->search(std::vector<float>(9), 1, std::nullopt).error(), "query dimension mismatch") << metric.name();
    EXPECT_EQ(idx->search(std::vector<float>(7), 1, std::nullopt).error(), "query dimension mismatch") << metric.name();
  }
}

// Retraining re-encodes every stored vector, including those inserted before the first training
// and after it: with max_iter 0 and a single training vector per centroid the codes are exact, so
// a node whose vector is the query walks at approximate distance 0 and comes first.
TEST(SqHnswTest, RetrainingCoversEveryVector) {
  random::thread_engine().seed(5);
  auto idx = std::move(*SqHnswIndex::create({4, hnsw_config(4, DistanceMetric::L2)}));
  for (std::uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(idx->insert(i, {float(i), float(i % 7), 1, -float(i)}));
  ASSERT_TRUE(idx->train());
  for (std::uint64_t i = 50; i < 80; ++i) ASSERT_TRUE(idx->insert(i, {float(i), float(i % 7), 1, -float(i)}));
  ASSERT_TRUE(idx->train());
  for (std::uint64_t i = 0; i < 80; i += 13) {
    const auto hits = *idx->search(std::vector<float>{float(i), float(i % 7), 1, -float(i)}, 1, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, i);
    EXPECT_EQ(hits[0].distance, 0.0f);
  }
}

// Inserts that land while a training runs, between its copy of the vectors and its swap, get
// codes from the new quantizer: new ids, a replaced vector, and slots freed by removals.
TEST(NodeCodesTest, InsertsDuringATrainingGetCodes) {
  random::thread_engine().seed(6);
  auto graph = std::move(*HnswIndex::create(hnsw_config(4, DistanceMetric::L2)));
  NodeCodes<ScalarQuantizer> codes(
      *graph,
      [](const ScalarQuantizer& sq, std::span<const float> v, std::uint8_t* code) {
        const auto c = sq.encode(v);
        std::copy(c.begin(), c.end(), code);
      },
      [](const ScalarQuantizer& sq) { return sq.dim(); });
  auto vec = [](std::uint64_t i) { return std::vector<float>{float(i % 17), float(i % 5), -float(i % 11), 0.5f * float(i)}; };
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(codes.insert(i, vec(i)));
  for (std::uint64_t i = 0; i < 120; ++i) ASSERT_TRUE(codes.remove(i));  // enough for a sweep: slots are freed
  const std::size_t slots = graph->slot_count();
  auto trained = codes.train(
      [&](std::span<const std::vector<float>> data) {
        for (std::uint64_t i = 1000; i < 1100; ++i) EXPECT_TRUE(codes.insert(i, vec(i)));
        EXPECT_TRUE(codes.insert(150, vec(7)));
        return ScalarQuantizer::train(4, DistanceMetric::L2, data);
      },
      "empty");
  ASSERT_TRUE(trained);
  EXPECT_LT(graph->slot_count(), slots + 100);  // freed slots were reused
  EXPECT_TRUE(codes.check());
  EXPECT_EQ(codes.train([](auto) -> TextResult<ScalarQuantizer> { return text_error("bad"); }, "empty").error(), "bad");
  EXPECT_TRUE(codes.check());  // a failed training changes nothing
}

}  // namespace
}  // namespace zududor::engine::vector
