// The manager's directory: save, load, drop and restart, file names the loader takes or skips,
// bad files next to good ones, SPFresh-LSM stores kept apart, and the applied Raft index.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "engine/vector/manager.h"
#include "engine/vector/persistence.h"
#include "test_data.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

constexpr std::size_t kDim = 8;

SpFreshConfig spfresh_config() {
  SpFreshConfig c = SpFreshConfig::defaults_for(kDim, DistanceMetric::L2);
  c.nlist = 4;
  c.pq.num_centroids = 16;
  return c;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::set<std::string> names(const VectorIndexManager& m) {
  const auto list = m.list_indices();
  return {list.begin(), list.end()};
}

class ManagerDirTest : public ::testing::Test {
 protected:
  // A saved trained SPFresh index "src" with 50 vectors, as the bytes of its file.
  std::string saved_index_bytes() {
    auto idx = std::move(*SpFreshIndex::create(spfresh_config()));
    for (std::uint64_t i = 0; i < data.size(); ++i) EXPECT_TRUE(idx->insert(i, data[i]));
    EXPECT_TRUE(idx->train());
    const auto path = scratch.path() / "src.vsst2";
    EXPECT_TRUE(flush_spfresh_to_sst(*idx, path));
    return test_util::read_whole_file(path);
  }
  const std::vector<std::vector<float>> data = testing::clustered(50, kDim, 3, 1);
  test_util::TempDir dir;
  test_util::TempDir scratch;
};

TEST_F(ManagerDirTest, SaveAndLoadIntoAFreshManager) {
  {
    VectorIndexManager m;
    for (const char* name : {"a", "b.c"}) {
      ASSERT_TRUE(m.create_spfresh_index(name, spfresh_config()));
      for (std::uint64_t i = 0; i < data.size(); ++i) ASSERT_TRUE(m.insert(name, i, data[i]));
    }
    ASSERT_TRUE(m.train_pq("a"));
    ASSERT_TRUE(m.create_index("memory_only", {kDim, 8, 16, 40, 40, DistanceMetric::L2}));
    for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(m.insert("memory_only", i + 100, data[i]));
    ASSERT_TRUE(m.remove("memory_only", 102));
    ASSERT_TRUE(m.save_to_dir(dir.path() / "sub"));
  }
  // The vectors of an in-memory index fill only an index the manager already holds.
  VectorIndexManager m;
  EXPECT_EQ(*m.load_from_dir(dir.path() / "sub"), 2u);
  EXPECT_EQ(names(m), (std::set<std::string>{"a", "b.c"}));
  EXPECT_EQ(m.search("a", data[3], 1, 4)->at(0).id, 3u);
  EXPECT_EQ(*m.get_vector("b.c", 4), data[4]);

  VectorIndexManager filled;
  ASSERT_TRUE(filled.create_index("memory_only", {kDim, 8, 16, 40, 40, DistanceMetric::L2}));
  EXPECT_EQ(*filled.load_from_dir(dir.path() / "sub"), 3u);
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto got = filled.get_vector("memory_only", i + 100);
    ASSERT_TRUE(got);
    if (i == 2) {
      EXPECT_FALSE(*got) << "a removed vector came back";
    } else {
      EXPECT_EQ(**got, data[i]);
    }
  }
}

TEST_F(ManagerDirTest, LoadingMissingEmptyAndNonDirectories) {
  VectorIndexManager m;
  EXPECT_EQ(*m.load_from_dir(dir.path() / "missing"), 0u);
  EXPECT_EQ(*m.load_from_dir(dir.path()), 0u);
  write_file(dir.path() / "plain", "x");
  EXPECT_TRUE(m.load_from_dir(dir.path() / "plain").error().starts_with("read_dir \"")) << m.load_from_dir(dir.path() / "plain").error();
  // The directory is made; an in-memory index writes its vectors file.
  ASSERT_TRUE(m.create_index("h", {kDim, 8, 16, 40, 40, DistanceMetric::L2}));
  ASSERT_TRUE(m.save_to_dir(dir.path() / "new"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "new" / "h.vecs"));
}

// Which file names are loaded, and that a bad file never stops the good ones.
TEST_F(ManagerDirTest, FileNamesAndBadFilesNextToGoodOnes) {
  const std::string good = saved_index_bytes();
  struct Case {
    std::string file;
    std::string bytes;
    std::optional<std::string> loads_as;  // nothing: skipped
  };
  const std::vector<Case> cases = {
      {"good.vsst2", good, "good"},
      {"x.y.vsst2", good, "x.y"},
      {".vsst2", good, std::nullopt},           // no extension
      {".hidden.vsst2", good, std::nullopt},    // no index name
      {"upper.VSST2", good, std::nullopt},      // extensions match exactly
      {"b.vsst2.tmp", good, std::nullopt},      // an unfinished write
      {"garbage.vsst2", "not a file", std::nullopt},
      {"empty.vsst2", "", std::nullopt},
      {"legacy.spfr", "SPFR" + test_util::le32(0), std::nullopt},  // truncated legacy file
      {"notes.txt", "hello", std::nullopt},
  };
  for (const Case& c : cases) write_file(dir.path() / c.file, c.bytes);
  // A store file of a vector LSM store has no SPFresh configuration: skipped, not fatal.
  {
    VectorLsmConfig store_config;
    store_config.dim = kDim;
    auto store = VectorLsmStore::create(dir.path(), "s", store_config);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->put_vector(1, std::vector<float>(kDim, 1)));
    ASSERT_TRUE((*store)->flush());
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "s_000001.vsst2"));
  std::filesystem::create_directory(dir.path() / "dir.vsst2");

  VectorIndexManager m;
  const auto loaded = m.load_from_dir(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  std::set<std::string> expected;
  for (const Case& c : cases) {
    if (c.loads_as) expected.insert(*c.loads_as);
  }
  EXPECT_EQ(*loaded, expected.size());
  EXPECT_EQ(names(m), expected);
  EXPECT_EQ(m.search("x.y", data[5], 1, 4)->at(0).id, 5u);
}

TEST_F(ManagerDirTest, ADroppedIndexStaysDroppedAfterRestart) {
  {
    VectorIndexManager m;
    for (const char* name : {"keep", "gone"}) {
      ASSERT_TRUE(m.create_spfresh_index(name, spfresh_config()));
      ASSERT_TRUE(m.insert(name, 1, data[1]));
    }
    ASSERT_TRUE(m.save_to_dir(dir.path()));
    ASSERT_TRUE(m.drop_index("gone"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.vsst2"));
  }
  VectorIndexManager m;
  EXPECT_EQ(*m.load_from_dir(dir.path()), 1u);
  EXPECT_EQ(names(m), (std::set<std::string>{"keep"}));
  // Dropped after a load, too.
  ASSERT_TRUE(m.drop_index("keep"));
  VectorIndexManager again;
  EXPECT_EQ(*again.load_from_dir(dir.path()), 0u);
}

TEST_F(ManagerDirTest, SpFreshLsmIndexesRestartFromTheirOwnStores) {
  SpFreshConfig c = spfresh_config();
  {
    VectorIndexManager m;
    ASSERT_TRUE(m.create_spfresh_lsm_index("lsm", c, dir.path()));
    ASSERT_TRUE(m.create_spfresh_index("mem", c));
    for (std::uint64_t i = 0; i < data.size(); ++i) ASSERT_TRUE(m.insert("lsm", i, data[i]));
    ASSERT_TRUE(m.train_pq("lsm"));
    ASSERT_TRUE(*m.remove("lsm", 3));
    ASSERT_TRUE(m.save_to_dir(dir.path()));
  }
  VectorIndexManager m;
  // The store's files are kept apart: the load sees only the SPFresh file.
  EXPECT_EQ(*m.load_from_dir(dir.path()), 1u);
  ASSERT_TRUE(m.create_spfresh_lsm_index("lsm", c, dir.path()));
  const auto stats = m.get_stats();
  const auto lsm = std::find_if(stats.begin(), stats.end(), [](const auto& s) { return s.index_name == "lsm"; });
  ASSERT_NE(lsm, stats.end());
  EXPECT_EQ(lsm->num_vectors, data.size() - 1);
  EXPECT_EQ(m.search("lsm", data[7], 1, 4)->at(0).id, 7u);
  EXPECT_FALSE(*m.get_vector("lsm", 3));
  // Dropping removes the store, so a new index of that name starts empty.
  ASSERT_TRUE(m.drop_index("lsm"));
  EXPECT_FALSE(std::filesystem::exists(VectorIndexManager::lsm_store_dir(dir.path(), "lsm")));
  ASSERT_TRUE(m.create_spfresh_lsm_index("lsm", c, dir.path()));
  EXPECT_EQ(m.get_stats().size(), 2u);
  EXPECT_FALSE(*m.get_vector("lsm", 7));
}

TEST_F(ManagerDirTest, SavesRecordTheAppliedRaftIndex) {
  VectorIndexManager m;
  ASSERT_TRUE(m.create_spfresh_index("a", spfresh_config()));
  EXPECT_EQ(m.durable_index(), 0u);
  m.note_applied_index(7);
  m.note_applied_index(5);  // never goes back
  ASSERT_TRUE(m.save_to_dir(dir.path()));
  EXPECT_EQ(m.durable_index(), 7u);
  VectorIndexManager loaded;
  ASSERT_TRUE(loaded.load_from_dir(dir.path()));
  EXPECT_EQ(loaded.durable_index(), 7u);
  // A damaged record counts as none.
  write_file(dir.path() / "RAFT_APPLIED_INDEX", "damaged");
  VectorIndexManager damaged;
  ASSERT_TRUE(damaged.load_from_dir(dir.path()));
  EXPECT_EQ(damaged.durable_index(), 0u);
}

// The versions of the ids and the version clock come back after a restart, for every kind;
// a save made before versions existed loads with every id at version 0; a dropped index's
// versions are gone.
TEST_F(ManagerDirTest, VersionsAndTheClockSurviveARestart) {
  const HnswConfig hnsw{kDim, 8, 16, 40, 40, DistanceMetric::L2};
  const auto create = [&](VectorIndexManager& m) {
    ASSERT_TRUE(m.create_index("h", hnsw));
    ASSERT_TRUE(m.create_spfresh_lsm_index("l", spfresh_config(), dir.path()));
  };
  {
    VectorIndexManager m;
    create(m);
    VectorWriteBatch batch;
    for (const char* name : {"h", "l"}) {
      ASSERT_TRUE(batch.insert_vector(name, 1, data[1], 11));
      ASSERT_TRUE(batch.insert_vector(name, 2, data[2]));
      ASSERT_TRUE(batch.delete_vector(name, 3, 900));  // from a node whose clock runs ahead
    }
    m.apply_batch(batch);
    ASSERT_TRUE(m.save_to_dir(dir.path()));
  }
  {
    VectorIndexManager m;
    create(m);
    ASSERT_TRUE(m.load_from_dir(dir.path()));
    EXPECT_EQ(m.version_clock(), 900u);
    for (const char* name : {"h", "l"}) {
      EXPECT_EQ(*m.get_vector(name, 1), data[1]) << name;
      EXPECT_EQ(m.version_of(name, 1), 11u) << name;
      EXPECT_EQ(m.version_of(name, 2), 0u) << name;
    }
  }
  for (const char* name : {"h", "l"}) ASSERT_TRUE(std::filesystem::remove(dir.path() / fmt::format("{}.vver", name)));
  VectorIndexManager m;
  create(m);
  ASSERT_TRUE(m.load_from_dir(dir.path()));
  EXPECT_EQ(*m.get_vector("h", 1), data[1]);
  EXPECT_EQ(m.version_of("h", 1), 0u);
  EXPECT_EQ(m.version_clock(), 0u);

  ASSERT_TRUE(m.save_to_dir(dir.path()));
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "h.vver"));
  ASSERT_TRUE(m.drop_index("h"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "h.vver"));
}

}  // namespace
}  // namespace zududor::engine::vector
