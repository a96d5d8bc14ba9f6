// Column-family administration and statistics.
#include <atomic>
#include <thread>

#include "db_test_util.h"

namespace zududor::db {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A fresh database already holds two families (the statistics test below counts them), so the
// first created one gets id 2 and the next id 3.
TEST(DbColumnFamilyTest, CreateNamesAreUniqueAndTypesKept) {
  TempDir dir;
  auto db = testing::open_ok(dir.path(), testing::small_options());
  auto graph = db->create_column_family_with_type("graph_x", nullptr, CfType::Graph);
  ASSERT_TRUE(graph) << graph.error().to_string();
  EXPECT_EQ((*graph)->id(), 2u);
  EXPECT_EQ((*graph)->cf_type(), CfType::Graph);
  // The size is taken just before the refused creation; finding it unchanged afterwards proves
  // that a name clash is detected before a record is written to the manifest.
  const auto manifest_size = fs::file_size(dir / "manifest" / "MANIFEST-000001");
  auto again = db->create_column_family_with_type("graph_x", nullptr, CfType::User);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Column family exists: graph_x");
  EXPECT_EQ(fs::file_size(dir / "manifest" / "MANIFEST-000001"), manifest_size);
  auto user = db->create_column_family("plain", nullptr);
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)->cf_type(), CfType::User);
  // Id 3 directly after 2 also shows that the refused creation used up no id.
  EXPECT_EQ((*user)->id(), 3u);
  EXPECT_EQ(db->get_cfd(999).error().to_string(), "Unknown column family: 999");
  EXPECT_EQ(db->get_cfd(2).value(), *graph);
}

// Four threads race for one name. The losers get an error, which tests as false and leaves the
// counter alone, so a count of 1 means exactly one creation succeeded.
TEST(DbColumnFamilyTest, ConcurrentCreationsOfOneNameLetOneThrough) {
  TempDir dir;
  auto db = testing::open_ok(dir.path(), testing::small_options());
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (db->create_column_family("same", nullptr)) ++created;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 1);
  // The two families of a fresh database plus the single winner.
  EXPECT_EQ(db->get_stats().size(), 3u);
}

// Both families get one key and one flush, which gives one table file each. After the drop and a
// reopening, one file must be left, and the surviving key must still be readable.
TEST(DbColumnFamilyTest, DroppedFamiliesLoseTheirFilesAtTheNextOpen) {
  TempDir dir;
  std::uint32_t id = 0;
  {
    auto db = testing::open_ok(dir.path(), testing::small_options());
    auto cf = db->create_column_family("doomed", nullptr);
    ASSERT_TRUE(cf);
    id = (*cf)->id();
    ASSERT_TRUE(db->put(id, "k", "v"));
    ASSERT_TRUE(db->flush(id));
    ASSERT_TRUE(db->put(1, "kept", "v"));
    ASSERT_TRUE(db->flush(1));
    ASSERT_EQ(testing::files_with(dir / "sst", ".sst").size(), 2u);
    ASSERT_TRUE(db->drop_column_family(id));
    // A dropped id is refused with different texts by writes and reads, and a second drop fails as
    // well.
    EXPECT_EQ(db->put(id, "k", "v").error().to_string(), "Invalid argument: unknown CF");
    EXPECT_EQ(db->get(id, "k").error().to_string(), fmt::format("Unknown column family: {}", id));
    EXPECT_FALSE(db->drop_column_family(id));
    // The database is closed inside this block so that the open below starts from what is on disk,
    // including the record of the drop.
    db->close();
  }
  auto db = testing::open_ok(dir.path(), testing::small_options());
  EXPECT_FALSE(db->get_cfd(id));
  EXPECT_EQ(testing::files_with(dir / "sst", ".sst").size(), 1u);
  EXPECT_EQ(testing::get_ok(*db, 1, "kept"), "v");
  // Ids are never handed out twice.
  auto next = db->create_column_family("doomed", nullptr);
  ASSERT_TRUE(next);
  // The name can be used again, but the id counter has to survive the reopening even though the
  // family that held the highest id is gone.
  EXPECT_GT((*next)->id(), id);
}

TEST(DbColumnFamilyTest, StatisticsFollowMemtablesAndTables) {
  TempDir dir;
  auto db = testing::open_ok(dir.path(), testing::small_options());
  auto stats = db->get_stats();
  ASSERT_EQ(stats.size(), 2u);
  for (const CfStats& s : stats) {
    // The counts are unsigned, so a sum of zero means that each of the four is zero; the name in
    // the message tells which family failed.
    EXPECT_EQ(s.memtable_entry_count + s.sst_file_count + s.sst_total_bytes + s.sst_entry_count, 0u) << s.cf_name;
  }
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(db->put(1, k, "v"));
  stats = db->get_stats();
  EXPECT_EQ(testing::stats_of(stats, 1)->memtable_entry_count, 3u);
  EXPECT_GT(testing::stats_of(stats, 1)->memtable_memory_bytes, 0u);
  ASSERT_TRUE(db->flush(1));
  stats = db->get_stats();
  // After the flush the three entries must have moved from the memtable figures to the table
  // figures, neither lost nor counted in both.
  const CfStats& user = *testing::stats_of(stats, 1);
  EXPECT_EQ(user.memtable_entry_count, 0u);
  EXPECT_EQ(user.memtable_memory_bytes, 0u);
  EXPECT_EQ(user.sst_file_count, 1u);
  EXPECT_EQ(user.sst_entry_count, 3u);
  EXPECT_EQ(user.sst_total_bytes, fs::file_size(dir / "sst" / testing::files_with(dir / "sst", ".sst").at(0)));
}

}  // namespace
}  // namespace zududor::db
