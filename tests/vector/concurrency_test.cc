// Concurrent inserts, removes, searches and trainings on every index kind; meant to run under
// ThreadSanitizer (scripts/test --tsan), which reports any unsynchronised access.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/vector/hnsw.h"
#include "engine/vector/ivf_pq.h"
#include "engine/vector/ivf_sq.h"
#include "engine/vector/pq_hnsw.h"
#include "engine/vector/sq_hnsw.h"
#include "hnsw_internals.h"
#include "test_data.h"
#include "util/random.h"

namespace zududor::engine::vector {
namespace {

constexpr std::size_t kDim = 8;
constexpr std::size_t kVectors = 300;

// Two writers insert and remove overlapping ids, two readers search (checking every answer),
// and, for kinds that train, a trainer retrains meanwhile. Afterwards the index holds exactly the
// ids the writers left in it.
template <class Index>
void hammer(Index& index, bool trains) {
  const auto data = testing::clustered(kVectors, kDim, 6, 61);
  std::atomic<bool> stop{false};
  std::atomic<bool> writers_running{true};
  std::atomic<std::size_t> bad{0};
  auto writer = [&](std::uint64_t seed, std::size_t first) {
    random::thread_engine().seed(seed);
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t i = first; i < kVectors; i += 2) {
        if (!index.insert(i, data[i])) ++bad;
      }
      for (std::size_t i = first; i < kVectors; i += 4) index.remove(i);
    }
  };
  auto reader = [&](std::size_t offset) {
    std::size_t i = offset;
    do {
      const auto& q = data[i++ % kVectors];
      auto hits = index.search(q, 5, std::nullopt);
      if (!hits || hits->size() > 5 || !testing::sorted_by_distance(*hits)) ++bad;
      if (hits) {
        for (const auto& h : *hits) {
          if (h.id >= kVectors || h.distance != index.hnsw_metric().distance(q, data[h.id])) ++bad;
        }
      }
    } while (!stop.load());
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer, 1, 0);
  threads.emplace_back(writer, 2, 1);
  std::thread r1(reader, 0), r2(reader, 150);
  std::thread trainer;
  if (trains) {
    // Trainings overlap the writers, whose inserts then land between a training's copy of the
    // vectors and its swap.
    trainer = std::thread([&] {
      for (int i = 0; i < 3 || writers_running.load(); ++i) (void)index.train();
    });
  }
  for (auto& t : threads) t.join();
  writers_running = false;
  if (trainer.joinable()) trainer.join();
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0u);
  // Ids i with i % 4 not in {0, 1} survive the last round.
  std::size_t expected = 0;
  for (std::size_t i = 0; i < kVectors; ++i) expected += (i % 4 >= 2);
  EXPECT_EQ(index.len(), expected);
}

// Adapters giving every kind the same surface for the hammer.
template <class Index>
struct Adapter {
  std::unique_ptr<Index> index;
  DistanceMetric metric;
  DistanceMetric hnsw_metric() const { return metric; }
  auto insert(std::uint64_t id, const std::vector<float>& v) { return index->insert(id, v); }
  bool remove(std::uint64_t id) { return index->remove(id); }
  auto search(std::span<const float> q, std::size_t k, std::optional<std::size_t> ef) { return index->search(q, k, ef); }
  auto train() {
    if constexpr (requires { index->train(); }) return index->train();
  }
  std::size_t len() const { return index->len(); }
};

HnswConfig hnsw_config() { return {kDim, 6, 12, 32, 16, DistanceMetric::L2}; }

TEST(ConcurrencyTest, Hnsw) {
  Adapter<HnswIndex> a{std::move(*HnswIndex::create(hnsw_config())), DistanceMetric::L2};
  hammer(a, false);
  EXPECT_TRUE(a.index->check_invariants());
}

// Node storage in chunks of a few nodes: the writers' inserts add chunks and move the newest
// one's nodes as it grows, while the readers search.
TEST(ConcurrencyTest, HnswInSmallChunks) {
  Adapter<HnswIndex> a{HnswInternals::create_with_chunk_bytes(hnsw_config(), 2000), DistanceMetric::L2};
  ASSERT_LE(HnswInternals::nodes_per_chunk(*a.index), 16u);
  hammer(a, false);
  EXPECT_TRUE(a.index->check_invariants());
}

TEST(ConcurrencyTest, PqHnsw) {
  Adapter<PqHnswIndex> a{std::move(*PqHnswIndex::create({10, hnsw_config(), {kDim, 4, 16, DistanceMetric::L2, 5}})),
                         DistanceMetric::L2};
  // Trained from the start, so searches walk on codes while retrainings swap the quantizer.
  ASSERT_TRUE(a.index->insert(0, testing::clustered(kVectors, kDim, 6, 61)[0]));
  ASSERT_TRUE(a.index->train());
  hammer(a, true);
  EXPECT_TRUE(a.index->check_invariants());
}

TEST(ConcurrencyTest, SqHnsw) {
  Adapter<SqHnswIndex> a{std::move(*SqHnswIndex::create({10, hnsw_config()})), DistanceMetric::L2};
  hammer(a, true);
  EXPECT_TRUE(a.index->check_invariants());
}

TEST(ConcurrencyTest, IvfPq) {
  Adapter<IvfPqIndex> a{std::move(*IvfPqIndex::create({kDim, 8, 3, 5, {kDim, 4, 16, DistanceMetric::Cosine, 5}, DistanceMetric::Cosine})),
                        DistanceMetric::Cosine};
  hammer(a, true);
}

TEST(ConcurrencyTest, IvfSq) {
  Adapter<IvfSqIndex> a{std::move(*IvfSqIndex::create({kDim, 8, 3, 5, DistanceMetric::InnerProduct})),
                        DistanceMetric::InnerProduct};
  hammer(a, true);
}

}  // namespace
}  // namespace zududor::engine::vector
