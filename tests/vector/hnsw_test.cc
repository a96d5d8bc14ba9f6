#include "engine/vector/hnsw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "test_data.h"
#include "util/random.h"

namespace zududor::engine::vector {
namespace {

HnswConfig config(std::size_t dim, DistanceMetric metric = DistanceMetric::L2, std::size_t m = 8) {
  return {dim, m, 2 * m, 64, 32, metric};
}

std::unique_ptr<HnswIndex> make(const HnswConfig& c) {
  random::thread_engine().seed(11);
  return std::move(*HnswIndex::create(c));
}

TEST(HnswTest, RefusesMBelowTwo) {
  for (std::size_t m : {0u, 1u}) {
    EXPECT_EQ(HnswIndex::create(config(4, DistanceMetric::L2, m)).error(), "m must be >= 2");
  }
  EXPECT_TRUE(HnswIndex::create(config(4, DistanceMetric::L2, 2)));
}

TEST(HnswTest, LevelDrawIsCapped) {
  EXPECT_EQ(HnswIndex::level_for(0.0, 16), HnswIndex::kMaxLevel);  // -ln 0 is infinite
  EXPECT_EQ(HnswIndex::level_for(1e-300, 2), HnswIndex::kMaxLevel);
  EXPECT_EQ(HnswIndex::level_for(0.5, 16), 0u);
  EXPECT_EQ(HnswIndex::level_for(1.0 / 16.0, 16), 1u);
  EXPECT_EQ(HnswIndex::level_for(1.0 / 300.0, 16), 2u);
  EXPECT_EQ(HnswIndex::level_for(std::nan(""), 16), 0u);
}

TEST(HnswTest, FirstInsertReplaceAndRemove) {
  auto idx = make(config(3));
  EXPECT_TRUE(idx->search(std::vector<float>{1, 2, 3}, 5, std::nullopt)->empty());
  ASSERT_TRUE(idx->insert(7, {1, 2, 3}));
  EXPECT_EQ(idx->entry_point(), 7u);
  EXPECT_EQ(idx->max_level(), idx->level_of(7));
  EXPECT_EQ(*idx->search(std::vector<float>{0, 0, 0}, 5, std::nullopt), (std::vector<Neighbor>{{7, 14.0f}}));

  ASSERT_TRUE(idx->insert(7, {4, 5, 6}));  // replaces
  EXPECT_EQ(idx->len(), 1u);
  EXPECT_EQ(idx->get_vector(7), (std::vector<float>{4, 5, 6}));

  EXPECT_FALSE(idx->remove(8));
  EXPECT_TRUE(idx->remove(7));
  EXPECT_FALSE(idx->remove(7));
  EXPECT_EQ(idx->entry_point(), std::nullopt);
  EXPECT_EQ(idx->max_level(), 0u);
  EXPECT_TRUE(idx->search(std::vector<float>{1, 2, 3}, 5, std::nullopt)->empty());
  EXPECT_EQ(idx->get_vector(7), std::nullopt);
}

TEST(HnswTest, DimensionChecks) {
  auto idx = make(config(3));
  EXPECT_EQ(idx->insert(1, {1, 2}).error(), "vector dimension mismatch");
  EXPECT_EQ(idx->len(), 0u);
  EXPECT_EQ(idx->search(std::vector<float>{1, 2, 3, 4}, 1, std::nullopt).error(), "query dimension mismatch");
  ASSERT_TRUE(idx->insert(1, {1, 2, 3}));
  EXPECT_EQ(idx->search(std::vector<float>{1}, 1, std::nullopt).error(), "query dimension mismatch");
}

TEST(HnswTest, SearchSizesAndOrderUnderEveryMetric) {
  const auto data = testing::clustered(200, 8, 5, 21);
  for (const DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
    auto idx = make(config(8, metric));
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
    const auto& q = data[3];
    EXPECT_TRUE(idx->search(q, 0, std::nullopt)->empty());
    const auto three = *idx->search(q, 3, 1);  // ef below k: the result set holds k
    EXPECT_EQ(three.size(), 3u);
    const auto hits = *idx->search(q, 10, 50);
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_TRUE(testing::sorted_by_distance(hits)) << metric.name();
    for (const auto& h : hits) EXPECT_EQ(h.distance, metric.distance(q, data[h.id]));
    // A huge k neither overflows nor reserves memory: the walk keeps every node it reaches.
    const auto all = *idx->search(q, std::numeric_limits<std::size_t>::max(), std::nullopt);
    EXPECT_LE(all.size(), data.size());
    EXPECT_GE(all.size(), 10u);
    EXPECT_TRUE(testing::sorted_by_distance(all));
  }
}

TEST(HnswTest, RemovalKeepsStructureAndReelectsTheEntryPoint) {
  const auto data = testing::clustered(400, 8, 8, 22);
  auto idx = make(config(8, DistanceMetric::L2, 4));
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->check_invariants());
  // Remove the entry point repeatedly: the new one is always a node of the highest level left.
  std::set<std::uint64_t> removed;
  for (int round = 0; round < 20; ++round) {
    const auto entry = *idx->entry_point();
    ASSERT_TRUE(idx->remove(entry));
    removed.insert(entry);
    std::size_t top = 0;
    for (std::size_t i = 0; i < data.size(); ++i) top = std::max(top, idx->level_of(i).value_or(0));
    EXPECT_EQ(idx->max_level(), top);
    EXPECT_EQ(idx->level_of(*idx->entry_point()), top);
    ASSERT_TRUE(idx->check_invariants());
  }
  // Remove most of the rest (enough to trigger slot reuse), insert new ids, keep searching.
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(idx->remove(i), !removed.contains(i));
    removed.insert(i);
  }
  ASSERT_TRUE(idx->check_invariants());
  for (std::size_t i = 1000; i < 1300; ++i) ASSERT_TRUE(idx->insert(i, data[i - 1000]));
  ASSERT_TRUE(idx->check_invariants());
  EXPECT_EQ(idx->len(), 400 - removed.size() + 300);
  // Reused slots never surface removed ids, and every distance belongs to the id returned.
  const auto hits = *idx->search(data[5], 20, 64);
  ASSERT_EQ(hits.size(), 20u);
  for (const auto& h : hits) {
    EXPECT_FALSE(removed.contains(h.id));
    const auto& v = h.id >= 1000 ? data[h.id - 1000] : data[h.id];
    EXPECT_EQ(h.distance, DistanceMetric(DistanceMetric::L2).distance(data[5], v));
  }
}

TEST(HnswTest, NanDistancesDoNotBreakSearch) {
  auto idx = make(config(2));
  for (std::uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(idx->insert(i, {static_cast<float>(i), 1.0f}));
  ASSERT_TRUE(idx->insert(99, {std::nanf(""), 0.0f}));
  const auto hits = *idx->search(std::vector<float>{3.0f, 1.0f}, 51, 64);
  ASSERT_GE(hits.size(), 50u);
  EXPECT_EQ(hits[0].id, 3u);
  for (std::size_t i = 0; i + 1 < hits.size(); ++i) EXPECT_FALSE(std::isnan(hits[i].distance));  // NaN only last
  EXPECT_TRUE(idx->check_invariants());
}

}  // namespace
}  // namespace zududor::engine::vector
