// Recall@10 of both SPFresh kinds on the clustered set under every metric: after training on
// half the vectors and inserting the rest (so lists split), after a save and load of the
// in-memory kind, and after a restart and a rebalancing compaction of the LSM kind.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/vector/persistence.h"
#include "engine/vector/spfresh.h"
#include "engine/vector/spfresh_lsm.h"
#include "test_data.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

// Measures how many of the exact ten nearest neighbours the approximate search returns, averaged
// over 50 queries, and requires at least 0.9. Both index kinds get the same treatment: insert half
// the data, train, insert the rest so that lists split, measure, then store and reopen and measure
// again. The suite runs once per metric, and the fixture builds the data, the config and the exact
// answers from that parameter.
constexpr std::size_t kDim = 16;
constexpr std::size_t kCount = 2000;
constexpr std::size_t kQueries = 50;
constexpr std::size_t kK = 10;
constexpr std::uint64_t kProbes = 8;

std::vector<std::vector<float>> make_data(std::size_t n, std::uint64_t seed, DistanceMetric metric) {
  auto data = testing::clustered(n, kDim, 20, seed);
  // Scales the vectors to unit length, where cosine and inner product rank alike. The norm
  // variable holds the squared length, hence the root in the division; an all-zero vector would
  // become NaN.
  if (metric != DistanceMetric::L2) {
    for (auto& v : data) {
      float norm = 0;
      for (const float x : v) norm += x * x;
      for (float& x : v) x /= std::sqrt(norm);
    }
  }
  return data;
}

class SpFreshRecallTest : public ::testing::TestWithParam<DistanceMetric> {
 protected:
  SpFreshConfig config() const {
    SpFreshConfig c = SpFreshConfig::defaults_for(kDim, GetParam());
    c.nlist = 32;
    c.pq.num_sub = 8;
    c.pq.max_iter = 10;
    c.max_iter = 10;
    // 1000 vectors over 32 lists average about 31. All 2000 would average 62.5, so without a split
    // at least one list would have to exceed 60.
    c.split_threshold = 60;  // about twice the lists' size after training: the later inserts split
    return c;
  }

  // Calls the given search once per query and compares its hits with an exact scan of the data.
  // The queries use another seed than the stored vectors.
  template <class Search>
  double recall(Search&& search) const {
    const auto queries = make_data(kQueries, 77, GetParam());
    double total = 0;
    for (const auto& q : queries) {
      total += testing::recall(search(q), testing::exact_top_k(data_, q, kK, GetParam()));
    }
    return total / kQueries;
  }

  // Built anew for each test from its metric. The position of a vector here is also the id it is
  // inserted under, which lets exact and approximate results be matched.
  const std::vector<std::vector<float>> data_ = make_data(kCount, 99, GetParam());
  test_util::TempDir dir_;
};

TEST_P(SpFreshRecallTest, InMemoryAndAfterSaveAndLoad) {
  auto idx = std::move(*SpFreshIndex::create(config()));
  for (std::size_t i = 0; i < kCount / 2; ++i) ASSERT_TRUE(idx->insert(i, data_[i]));
  ASSERT_TRUE(idx->train());
  for (std::size_t i = kCount / 2; i < kCount; ++i) ASSERT_TRUE(idx->insert(i, data_[i]));
  EXPECT_GT(idx->counters().split_count, 0u);
  // Binds an index into the one-argument form recall() takes. The returned lambda only refers to
  // the index, which must therefore outlive the call.
  const auto search = [&](const SpFreshIndex& index) {
    return [&](const std::vector<float>& q) { return *index.search(q, kK, kProbes); };
  };
  EXPECT_GE(recall(search(*idx)), 0.9);

  const auto path = dir_.path() / "idx.vsst2";
  ASSERT_TRUE(flush_spfresh_to_sst(*idx, path));
  auto loaded = recover_spfresh_from_sst(path);
  ASSERT_TRUE(loaded) << loaded.error();
  // The loaded index is held to the same bound, so a loss of codes or centroids in the file would
  // show here.
  EXPECT_GE(recall(search(**loaded)), 0.9);
}

TEST_P(SpFreshRecallTest, LsmAndAfterRestartAndRebalance) {
  const SpFreshLsmOptions options{500, 2};  // several flushes and compactions along the way
  auto idx = SpFreshLsmIndex::create(config(), dir_.path(), "idx", options);
  ASSERT_TRUE(idx) << idx.error().to_string();
  for (std::size_t i = 0; i < kCount / 2; ++i) ASSERT_TRUE((*idx)->insert(i, data_[i]));
  ASSERT_TRUE((*idx)->train());
  for (std::size_t i = kCount / 2; i < kCount; ++i) ASSERT_TRUE((*idx)->insert(i, data_[i]));
  const auto search = [&](const SpFreshLsmIndex& index) {
    return [&](const std::vector<float>& q) { return *index.search(q, kK, kProbes); };
  };
  EXPECT_GT((*idx)->stats().counters.split_count, 0u);
  EXPECT_GE(recall(search(**idx)), 0.9);
  EXPECT_TRUE((*idx)->check_invariants()) << (*idx)->check_invariants().error();

  ASSERT_TRUE((*idx)->store()->flush());
  // The first instance has to go before the store can be opened again, and the flush above comes
  // first so that its data is on disk.
  idx->reset();
  auto reopened = SpFreshLsmIndex::create(config(), dir_.path(), "idx", options);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->count(), kCount);
  EXPECT_TRUE((*reopened)->stats().trained);
  EXPECT_TRUE((*reopened)->check_invariants()) << (*reopened)->check_invariants().error();
  EXPECT_GE(recall(search(**reopened)), 0.9);

  // Compaction rebalances the lists, which may move members, so the invariants and the recall are
  // checked once more.
  ASSERT_TRUE((*reopened)->compact());
  EXPECT_TRUE((*reopened)->check_invariants()) << (*reopened)->check_invariants().error();
  EXPECT_GE(recall(search(**reopened)), 0.9);
}

// The last argument names each run after its metric, so a failure shows which one is affected.
INSTANTIATE_TEST_SUITE_P(Metrics, SpFreshRecallTest,
                         ::testing::Values(DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct),
                         [](const auto& info) { return std::string(info.param.name()); });

}  // namespace
}  // namespace zududor::engine::vector
