// Concurrent inserts, removes and searches on both SPFresh kinds while trainings, splits and
// (for SPFresh-LSM) flushes, compactions and rebalancing passes replace lists; and the manager
// saving while it applies batches and creates and drops indexes. Meant to run under
// ThreadSanitizer (scripts/test --tsan). Afterwards every index holds exactly the ids the
// writers left in it, each in exactly one list: no insert lost, no vector in two lists.
// ZUDUDOR_STRESS makes the runs longer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine/vector/manager.h"
#include "engine/vector/spfresh.h"
#include "engine/vector/spfresh_lsm.h"
#include "test_data.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

constexpr std::size_t kDim = 8;

std::size_t rounds() { return std::getenv("ZUDUDOR_STRESS") ? 20 : 2; }

SpFreshConfig config() {
  SpFreshConfig c = SpFreshConfig::defaults_for(kDim, DistanceMetric::L2);
  c.nlist = 8;
  c.pq.num_centroids = 16;
  c.pq.max_iter = 4;
  c.max_iter = 4;
  c.split_threshold = 24;
  c.merge_threshold = 3;
  return c;
}

// Two writers own the even and the odd ids: each round inserts all of its ids and then removes
// every fourth of them, so at the end exactly the ids with i % 8 < 2 are gone.
// Two readers search throughout, and `maintain` runs (trainings, compactions) once per 64
// writes until they finish.
template <class Insert, class Remove, class Search, class Maintain>
void hammer(const std::vector<std::vector<float>>& data, Insert insert, Remove remove, Search search,
            Maintain maintain) {
  std::atomic<int> writers{2};
  std::atomic<std::size_t> writes{0};
  std::atomic<std::size_t> bad{0};
  auto writer = [&](std::size_t first) {
    for (std::size_t round = 0; round < rounds(); ++round) {
      for (std::size_t i = first; i < data.size(); i += 2) {
        if (!insert(i, data[i])) ++bad;
        ++writes;
      }
      for (std::size_t i = first; i < data.size(); i += 8) {
        if (!remove(i)) ++bad;
      }
    }
    --writers;
  };
  auto reader = [&](std::size_t offset) {
    for (std::size_t i = offset; writers.load() > 0; i = (i + 7) % data.size()) {
      if (!search(data[i])) ++bad;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer, 0);
  threads.emplace_back(writer, 1);
  threads.emplace_back(reader, 0);
  threads.emplace_back(reader, 3);
  threads.emplace_back([&] {
    // One maintenance step per 64 writes, so that the writers are not starved.
    while (writers.load() > 0) {
      maintain();
      const std::size_t mark = writes.load() + 64;
      while (writers.load() > 0 && writes.load() < mark) std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
}

bool removed_at_end(std::size_t i) { return i % 8 < 2; }

TEST(SpFreshConcurrencyTest, InMemoryIndex) {
  const auto data = testing::clustered(400, kDim, 6, 71);
  auto idx = std::move(*SpFreshIndex::create(config()));
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  hammer(
      data, [&](std::uint64_t id, const std::vector<float>& v) { return idx->insert(id, v).has_value(); },
      [&](std::uint64_t id) { return idx->remove(id); },
      [&](const std::vector<float>& q) { return idx->search(q, 5, 3).has_value(); },
      [&] { ASSERT_TRUE(idx->train()); });
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(idx->get_vector(i).has_value(), !removed_at_end(i)) << i;
  }
}

TEST(SpFreshConcurrencyTest, LsmIndexWithFlushesCompactionsAndRebalancing) {
  test_util::TempDir dir;
  const auto data = testing::clustered(400, kDim, 6, 73);
  auto idx = *SpFreshLsmIndex::create(config(), dir.path(), "idx", {64, 2});
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  std::size_t turn = 0;
  hammer(
      data, [&](std::uint64_t id, const std::vector<float>& v) { return idx->insert(id, v).has_value(); },
      [&](std::uint64_t id) { return idx->remove(id).has_value(); },
      [&](const std::vector<float>& q) { return idx->search(q, 5, 3).has_value(); },
      [&] { ASSERT_TRUE(++turn % 4 == 0 ? idx->train() : idx->compact()); });
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
  EXPECT_GT(idx->stats().counters.split_count, 0u);
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(idx->store()->get_vector(i)->has_value(), !removed_at_end(i)) << i;
  }
}

TEST(SpFreshConcurrencyTest, ManagerSavesWhileApplyingCreatingAndDropping) {
  test_util::TempDir dir;
  const auto data = testing::clustered(200, kDim, 4, 79);
  VectorIndexManager m;
  ASSERT_TRUE(m.create_spfresh_index("mem", config()));
  ASSERT_TRUE(m.create_spfresh_lsm_index("lsm", config(), dir.path(), {64, 2}));
  hammer(
      data,
      [&](std::uint64_t id, const std::vector<float>& v) {
        VectorWriteBatch batch;
        (void)batch.insert_vector("mem", id, v);
        (void)batch.insert_vector("lsm", id, v);
        m.apply_batch(batch);
        return true;
      },
      [&](std::uint64_t id) {
        VectorWriteBatch batch;
        (void)batch.delete_vector("mem", id);
        (void)batch.delete_vector("lsm", id);
        m.apply_batch(batch);
        return true;
      },
      [&](const std::vector<float>& q) { return m.search("mem", q, 5, 3).has_value() && m.search("lsm", q, 5, 3).has_value(); },
      [&] {
        ASSERT_TRUE(m.create_spfresh_index("temp", config()));
        ASSERT_TRUE(m.save_to_dir(dir.path()));
        ASSERT_TRUE(m.drop_index("temp"));
        (void)m.train_pq("mem");
      });
  VectorIndexManager loaded;
  ASSERT_TRUE(m.save_to_dir(dir.path()));
  EXPECT_EQ(*loaded.load_from_dir(dir.path()), 1u);
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(loaded.get_vector("mem", i)->has_value(), !removed_at_end(i)) << i;
    EXPECT_EQ(m.get_vector("lsm", i)->has_value(), !removed_at_end(i)) << i;
  }
}

}  // namespace
}  // namespace zududor::engine::vector
