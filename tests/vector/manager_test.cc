// VectorIndexManager: the registry's texts, dispatch to the seven kinds, name checks, sampling
// and apply_batch.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/vector/manager.h"
#include "util/text.h"
#include "test_data.h"
#include "util/random.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

// All configs, vectors and centroids below use this length; the tests that want a dimension error
// pass a shorter vector on purpose.
constexpr std::size_t kDim = 8;

// Replaces two of the defaults with small counts, 4 lists and 16 centroids, both below the 60
// vectors the training test inserts.
SpFreshConfig spfresh_config() {
  SpFreshConfig c = SpFreshConfig::defaults_for(kDim, DistanceMetric::L2);
  c.nlist = 4;
  c.pq.num_centroids = 16;
  return c;
}

// One index of every kind, named after it.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seeding comes before the indexes are created, so draws taken from this engine start from the
    // same state in every test.
    random::thread_engine().seed(7);
    const HnswConfig hnsw{kDim, 8, 16, 40, 40, DistanceMetric::L2};
    const PqConfig pq{kDim, 2, 16, DistanceMetric::L2, 5};
    ASSERT_TRUE(m.create_index("hnsw", hnsw));
    ASSERT_TRUE(m.create_pq_index("pq_hnsw", {10, hnsw, pq}));
    ASSERT_TRUE(m.create_sq_index("sq_hnsw", {10, hnsw}));
    ASSERT_TRUE(m.create_ivf_pq_index("ivf_pq", {kDim, 4, 4, 5, pq, DistanceMetric::L2}));
    ASSERT_TRUE(m.create_ivf_sq_index("ivf_sq", {kDim, 4, 4, 5, DistanceMetric::L2}));
    ASSERT_TRUE(m.create_spfresh_index("spfresh", spfresh_config()));
    ASSERT_TRUE(m.create_spfresh_lsm_index("spfresh_lsm", spfresh_config(), dir.path()));
  }
  // Must match the names created in SetUp. A new kind also changes the expected stats map and the
  // counts of 7 in the tests below.
  static constexpr const char* kKinds[] = {"hnsw", "pq_hnsw", "sq_hnsw", "ivf_pq", "ivf_sq", "spfresh", "spfresh_lsm"};
  // Declared before m and so destroyed after it, because members go in reverse order: the
  // directory object outlives the manager whose LSM index lives under it.
  test_util::TempDir dir;
  VectorIndexManager m;
};

TEST_F(ManagerTest, EveryKindInsertsSearchesTrainsAndReports) {
  const auto data = testing::clustered(60, kDim, 3, 5);
  for (const char* name : kKinds) {
    for (std::uint64_t i = 0; i < data.size(); ++i) ASSERT_TRUE(m.insert(name, i, data[i])) << name;
    // Two values instead of 8 are refused, and the final count shows that id 99 left nothing
    // behind. The LSM kind puts "Invalid argument: " before the same text.
    EXPECT_EQ(m.insert(name, 99, {1, 2}).error(),
              std::string_view(name) == "spfresh_lsm" ? "Invalid argument: vector dimension mismatch"
                                                      : "vector dimension mismatch")
        << name;
    // Plain HNSW has nothing to train and says so; the other six kinds train on the 60 vectors
    // just inserted.
    if (std::string_view(name) == "hnsw") {
      EXPECT_EQ(m.train_pq(name).error(), "index 'hnsw' is not quantization-enabled");
    } else {
      ASSERT_TRUE(m.train_pq(name)) << name;
    }
    // The query is a stored vector, so id 7 is the nearest possible hit and has to come first,
    // even where the index searches quantized codes.
    const auto hits = m.search(name, data[7], 3, 64);
    ASSERT_TRUE(hits) << name;
    ASSERT_FALSE(hits->empty()) << name;
    EXPECT_EQ((*hits)[0].id, 7u) << name;
    EXPECT_EQ(*m.get_vector(name, 7), data[7]) << name;
    // The dereference takes the call's result, which holds even when the id is absent; the bool
    // inside tells whether something was removed. So the second remove succeeds with false.
    EXPECT_TRUE(*m.remove(name, 7)) << name;
    EXPECT_FALSE(*m.remove(name, 7)) << name;
    EXPECT_FALSE(*m.get_vector(name, 7)) << name;
  }
  // Keyed by index name, so the comparison doesn't depend on the order get_stats returns. Each
  // kind holds 60 inserted minus 1 removed, which is 59.
  std::map<std::string, std::pair<std::string, std::uint64_t>> stats;
  for (const VectorIndexStats& s : m.get_stats()) {
    EXPECT_EQ(s.dim, kDim);
    stats[s.index_name] = {s.index_type, s.num_vectors};
  }
  EXPECT_EQ(stats, (std::map<std::string, std::pair<std::string, std::uint64_t>>{
                       {"hnsw", {"HNSW", 59}},       {"pq_hnsw", {"PQ_HNSW", 59}}, {"sq_hnsw", {"SQ_HNSW", 59}},
                       {"ivf_pq", {"IVF_PQ", 59}},   {"ivf_sq", {"IVF_SQ", 59}},   {"spfresh", {"SPFresh", 59}},
                       {"spfresh_lsm", {"SPFresh_LSM", 59}}}));
  EXPECT_EQ(m.list_indices().size(), 7u);
}

TEST_F(ManagerTest, RegistryTexts) {
  // Stored before the refused create below, so that a create that replaced the index would show up
  // as a lost vector.
  ASSERT_TRUE(m.insert("spfresh", 1, std::vector<float>(kDim, 1.0f)));
  EXPECT_EQ(m.create_index("spfresh", {kDim, 8, 16, 40, 40, DistanceMetric::L2}).error(),
            "vector index 'spfresh' already exists");
  EXPECT_EQ(m.get_stats().size(), 7u);
  EXPECT_EQ(*m.get_vector("spfresh", 1), std::vector<float>(kDim, 1.0f)) << "the existing index kept its vectors";
  // The insert passes an empty vector and still gets the "not found" text, so the name is looked
  // up before the dimension is checked.
  for (const auto& error : {m.insert("nope", 1, {}).error(), m.remove("nope", 1).error(),
                            m.search("nope", std::vector<float>(kDim), 1, std::nullopt).error(),
                            m.get_vector("nope", 1).error(), m.sample_vectors("nope", 1).error(),
                            m.train_pq("nope").error(), m.drop_index("nope").error()}) {
    EXPECT_EQ(error, "vector index 'nope' not found");
  }
  // An unknown name gets the same "does not support" text here as an index of an unsuitable kind,
  // unlike the calls above.
  for (const char* name : {"nope", "hnsw", "pq_hnsw", "sq_hnsw", "spfresh"}) {
    EXPECT_EQ(m.train_with_centroids(name, std::vector<float>(kDim)).error(),
              fmt::format("index '{}' does not support train_with_centroids (only IVF-PQ/IVF-SQ/SpFreshLsm)", name));
  }
  // kDim floats make up exactly one centroid, and that is enough for these three kinds.
  for (const char* name : {"ivf_pq", "ivf_sq", "spfresh_lsm"}) EXPECT_TRUE(m.train_with_centroids(name, std::vector<float>(kDim)));
  // Dropping frees the name, so the same create that would have failed before now succeeds.
  ASSERT_TRUE(m.drop_index("hnsw"));
  EXPECT_TRUE(m.create_index("hnsw", {kDim, 8, 16, 40, 40, DistanceMetric::L2}));
  auto bad = spfresh_config();
  bad.nlist = 0;
  EXPECT_EQ(m.create_spfresh_index("x", bad).error(), "nlist must be > 0");
  EXPECT_TRUE(m.create_spfresh_lsm_index("y", bad, dir.path()).error().starts_with("create SpFreshLsm 'y': "));
  // One index was dropped and one created again, and the failed creates of "x" and "y" registered
  // nothing, so the count is 7 as at the start.
  EXPECT_EQ(m.get_stats().size(), 7u);
}

TEST_F(ManagerTest, NamesThatCannotNameFilesAreRefused) {
  const std::string long_name(kMaxIndexNameLength + 1, 'a');
  // The explicit length 3 keeps the NUL byte inside the name; without it the string would end at
  // the NUL and become the valid name "a".
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3),
                                  std::string("."), std::string(".."), std::string(".hidden"), long_name}) {
    const auto made = m.create_spfresh_index(name, spfresh_config());
    ASSERT_FALSE(made) << text::debug_str(name);
    EXPECT_TRUE(made.error().starts_with("Invalid argument: vector index name")) << made.error();
    EXPECT_FALSE(m.create_spfresh_lsm_index(name, spfresh_config(), dir.path())) << text::debug_str(name);
  }
  // The limit is inclusive: a name of exactly kMaxIndexNameLength passes, one character more is
  // refused above. A dot is refused only at the front or as the whole name.
  EXPECT_TRUE(m.create_spfresh_index(std::string(kMaxIndexNameLength, 'a'), spfresh_config()));
  EXPECT_TRUE(m.create_spfresh_index("x.y", spfresh_config()));
}

TEST_F(ManagerTest, SamplesAreUniform) {
  for (const char* name : kKinds) {
    // Sampling an empty index is a success that returns no vectors but still reports the
    // dimension.
    const auto empty = m.sample_vectors(name, 5);
    ASSERT_TRUE(empty) << name;
    EXPECT_TRUE(empty->vectors.empty());
    EXPECT_EQ(empty->dim, kDim);
  }
  // Each vector is filled with its own id, so a sampled vector tells which id it came from.
  for (std::uint64_t i = 0; i < 3000; ++i) ASSERT_TRUE(m.insert("spfresh", i, std::vector<float>(kDim, float(i))));
  // A count of 0 selects a default of 1000, while a count above the number stored returns all
  // 3000.
  EXPECT_EQ(m.sample_vectors("spfresh", 0)->vectors.size(), 1000u);
  EXPECT_EQ(m.sample_vectors("spfresh", 5000)->vectors.size(), 3000u);
  // Of a sample of 300 from ids 0..2999, about a third lies in each third: not the first 300 in
  // storage order (for integer keys that is an order by id).
  const auto sample = m.sample_vectors("spfresh", 300)->vectors;
  // Integer division picks the bucket: the vector of id 2500 holds 2500.0, and 2500 / 1000 is 2.
  std::array<int, 3> thirds{};
  for (const auto& v : sample) ++thirds[static_cast<std::size_t>(v[0]) / 1000];
  // About 100 are expected per third, with a standard deviation near 8, so the bounds leave wide
  // room for chance. Taking the first 300 by id would give 300, 0, 0 and fail.
  for (const int n : thirds) EXPECT_TRUE(n > 60 && n < 140) << thirds[0] << " " << thirds[1] << " " << thirds[2];
}

TEST_F(ManagerTest, ApplyBatchAppliesWhatItCanAndSkipsCodesAndMetadata) {
  VectorWriteBatch batch;
  // Building a batch checks neither that the index exists nor the dimension, so the bad entries
  // here are accepted and only dropped by apply_batch. This one comes first to show that later
  // entries still apply.
  ASSERT_TRUE(batch.insert_vector("missing", 1, std::vector<float>(kDim, 1)));
  ASSERT_TRUE(batch.insert_vector("spfresh", 2, std::vector<float>(kDim, 2)));
  ASSERT_TRUE(batch.insert_vector("spfresh_lsm", 3, std::vector<float>(kDim, 3)));
  ASSERT_TRUE(batch.insert_vector("spfresh", 4, std::vector<float>{1}));
  ASSERT_TRUE(batch.delete_vector("missing", 5));
  ASSERT_TRUE(batch.insert_code("spfresh", 6, 0, {1, 2}));
  ASSERT_TRUE(batch.put_meta("spfresh", "k", "v"));
  m.apply_batch(batch);
  EXPECT_TRUE(*m.get_vector("spfresh", 2));
  EXPECT_TRUE(*m.get_vector("spfresh_lsm", 3));
  EXPECT_FALSE(*m.get_vector("spfresh", 4));
  // Id 6 got only a code, which apply_batch skips, so no vector exists for it.
  EXPECT_FALSE(*m.get_vector("spfresh", 6));
  VectorWriteBatch deletes;
  ASSERT_TRUE(deletes.delete_vector("spfresh", 2));
  m.apply_batch(deletes);
  EXPECT_FALSE(*m.get_vector("spfresh", 2));
}

// Copies of one id written on several nodes replace one another in version order, whatever
// order their writes reach a node in. Each case applies its ops to id 1 of an in-memory and
// of an SpFresh-LSM index; a vector is kDim copies of its value.
TEST_F(ManagerTest, VersionsDecideWhichWriteOfAnIdStays) {
  struct Op {
    bool insert;
    float value;          // inserts
    std::uint64_t stamp;  // version of an insert, bound of a delete; 0: none
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    // The first component of the vector left after the ops, or nothing if the id is gone.
    std::optional<float> kept;
    // 0 stands both for an absent id and for one written without a version; kept tells the two
    // apart.
    std::uint64_t version;
  };
  const auto ins = [](float value, std::uint64_t version) { return Op{true, value, version}; };
  const auto del = [](std::uint64_t bound) { return Op{false, 0, bound}; };
  const std::vector<Case> cases = {
      {"an older insert arriving late is skipped", {ins(5, 50), ins(3, 30)}, 5, 50},
      {"an insert at the kept version applies again", {ins(5, 50), ins(6, 50)}, 6, 50},
      {"a bound above the kept version deletes", {ins(5, 50), del(70)}, std::nullopt, 0},
      {"a bound at the kept version keeps it", {ins(5, 50), del(50)}, 5, 50},
      {"a bound below the kept version keeps it", {ins(5, 50), del(30)}, 5, 50},
      {"an id written without a version is below any bound", {ins(1, 0), del(2)}, std::nullopt, 0},
      {"an insert without a version always applies", {ins(5, 50), ins(2, 0)}, 2, 0},
      {"a delete without a bound always applies", {ins(5, 50), del(0)}, std::nullopt, 0},
      {"a bounded delete of an absent id does nothing", {del(40)}, std::nullopt, 0},
  };
  for (const char* name : {"hnsw", "spfresh_lsm"}) {
    for (const Case& c : cases) {
      // The ops of a case share one batch, so the outcome also depends on apply_batch taking them
      // in the order they were added.
      VectorWriteBatch batch;
      for (const Op& op : c.ops) {
        ASSERT_TRUE(op.insert ? batch.insert_vector(name, 1, std::vector<float>(kDim, op.value), op.stamp)
                              : batch.delete_vector(name, 1, op.stamp));
      }
      m.apply_batch(batch);
      const auto held = m.get_vector(name, 1);
      ASSERT_TRUE(held) << held.error();
      EXPECT_EQ(held->has_value(), c.kept.has_value()) << name << ": " << c.what;
      if (*held && c.kept) {
        EXPECT_EQ((**held)[0], *c.kept) << name << ": " << c.what;
      }
      EXPECT_EQ(m.version_of(name, 1), c.version) << name << ": " << c.what;
      // A delete without a bound always applies, so id 1 is absent and back at version 0 before
      // the next case.
      VectorWriteBatch clear;
      ASSERT_TRUE(clear.delete_vector(name, 1));
      m.apply_batch(clear);
    }
  }
  // The clock is the highest version or bound applied, a bound on an absent id included.
  EXPECT_EQ(m.version_clock(), 70u);
}

}  // namespace
}  // namespace zududor::engine::vector
