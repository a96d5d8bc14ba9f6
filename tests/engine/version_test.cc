// Versions: applying edits, point lookups through real SST files, overlap selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/version/version.h"
#include "version_test_util.h"

namespace zududor::engine::version {
namespace {

using mem::ValueType;
using testing::DbDir;
using testing::ikey;
using testing::level_numbers;
using testing::meta;

using Levels = std::vector<std::vector<std::uint64_t>>;

VersionEdit adds(std::vector<std::pair<std::uint32_t, FileMetaPtr>> files) {
  VersionEdit edit;
  for (auto& [level, file] : files) edit.new_files.push_back({level, std::move(file)});
  return edit;
}

std::string describe(const Result<std::optional<LookupResult>>& result) {
  if (!result) return "error: " + result.error().to_string();
  if (!*result) return "none";
  if ((*result)->is_deleted()) return "deleted";
  return (*result)->value;
}

TEST(VersionTest, ApplyEditKeepsLevelOrdersAndSharesFlags) {
  const VersionPtr empty = Version::new_empty(nullptr);
  const FileMetaPtr l0_m = meta(1, "a", "m");
  VersionEdit edit = adds({{0, meta(2, "c", "z")},
                           {0, l0_m},
                           {0, meta(3, "b", "m")},  // same largest user key as file 1: after it
                           {1, meta(10, "p", "q")},
                           {1, meta(11, "a", "b")},
                           {7, meta(99, "a", "z")}});  // level 7: ignored
  const VersionPtr v1 = Version::apply_edit(*empty, edit);
  EXPECT_EQ(level_numbers(*v1), (Levels{{1, 3, 2}, {11, 10}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(empty->total_files(), 0u);  // the base is untouched
  EXPECT_EQ(v1->level_bytes(1), 200u);

  // The version's copy shares the edit's being-compacted flag.
  EXPECT_NE(v1->files(0)[0].get(), l0_m.get());
  l0_m->set_being_compacted(true);
  EXPECT_TRUE(v1->files(0)[0]->being_compacted());

  // Equal keys keep insertion order through later edits; deletions come before additions.
  VersionEdit second = adds({{0, meta(4, "a", "m")}, {2, meta(20, "a", "z")}});
  second.delete_file(1, 10);
  second.delete_file(2, 20);  // deleted and added in one edit: stays
  second.delete_file(2, 9);   // not present
  second.delete_file(8, 1);   // level 8: ignored
  const VersionPtr v2 = Version::apply_edit(*v1, second);
  EXPECT_EQ(level_numbers(*v2), (Levels{{1, 3, 4, 2}, {11}, {20}, {}, {}, {}, {}}));
  EXPECT_TRUE(v2->files(0)[0]->being_compacted());

  VersionEdit noop;
  noop.delete_file(2, 9);
  EXPECT_EQ(level_numbers(*Version::apply_edit(*v2, noop)), level_numbers(*v2));
}

class VersionLookupTest : public ::testing::Test {
 protected:
  VersionPtr version(std::vector<std::pair<std::uint32_t, FileMetaData>> files) {
    VersionEdit edit;
    for (auto& [level, file] : files) edit.new_files.push_back({level, std::make_shared<const FileMetaData>(file)});
    return Version::apply_edit(*Version::new_empty(db_.table_cache()), edit);
  }

  DbDir db_;
};

TEST_F(VersionLookupTest, EmptyVersionOpensNothing) {
  const VersionPtr v = Version::new_empty(db_.table_cache());
  EXPECT_EQ(describe(v->get("k")), "none");
  EXPECT_EQ(db_.table_cache()->open_count(), 0u);
}

TEST_F(VersionLookupTest, NewerLevelZeroFileWinsWhateverItsPlaceInTheLevel) {
  // File A (largest user key m) sorts before file B (largest z); both hold k. The lookup must
  // not prefer A for its place: the newer file wins either way.
  const FileMetaData a_old = db_.write_table(1, {{ikey("a", 5), "a"}, {ikey("k", 5), "old"}, {ikey("m", 5), "m"}});
  const FileMetaData b_new = db_.write_table(2, {{ikey("b", 9), "b"}, {ikey("k", 9), "new"}, {ikey("z", 9), "z"}});
  EXPECT_EQ(describe(version({{0, a_old}, {0, b_new}})->get("k")), "new");

  const FileMetaData a_new = db_.write_table(3, {{ikey("a", 20), "a"}, {ikey("k", 20), "newest"}, {ikey("m", 20), "m"}});
  const FileMetaData c_mid = db_.write_table(4, {{ikey("c", 15), "c"}, {ikey("k", 15), "mid"}, {ikey("y", 15), "y"}});
  EXPECT_EQ(describe(version({{0, a_new}, {0, b_new}, {0, c_mid}})->get("k")), "newest");
  EXPECT_EQ(describe(version({{0, a_old}, {0, b_new}, {0, c_mid}})->get("k")), "mid");

  // Two flush threads may number files against their age: sequences decide, not numbers.
  const FileMetaData numbered_late_but_older =
      db_.write_table(30, {{ikey("k", 40), "older"}, {ikey("q", 40), "q"}});
  const FileMetaData numbered_early_but_newer =
      db_.write_table(29, {{ikey("k", 50), "newer"}, {ikey("q", 50), "q"}});
  EXPECT_EQ(describe(version({{0, numbered_late_but_older}, {0, numbered_early_but_newer}})->get("k")), "newer");

  // A newer tombstone in level 0 hides the value below it.
  const FileMetaData tombstone = db_.write_table(5, {{ikey("k", 30, ValueType::Delete), ""}});
  const FileMetaData deeper = db_.write_table(6, {{ikey("k", 1), "deep"}});
  EXPECT_EQ(describe(version({{0, tombstone}, {1, deeper}})->get("k")), "deleted");
  EXPECT_EQ(describe(version({{0, a_old}, {1, deeper}})->get("k")), "old");
  EXPECT_EQ(describe(version({{0, a_old}, {1, deeper}})->get("zz")), "none");
}

TEST_F(VersionLookupTest, DeeperLevelsReadOneFileEach) {
  const FileMetaData l1_low = db_.write_table(1, {{ikey("b", 3), "b1"}, {ikey("d", 3), "d1"}});
  const FileMetaData l1_high = db_.write_table(2, {{ikey("m", 3), "m1"}, {ikey("p", 3), "p1"}});
  const FileMetaData l2 = db_.write_table(3, {{ikey("a", 1), "a2"}, {ikey("f", 1), "f2"}, {ikey("p", 1), "p2"}});
  const VersionPtr v = version({{1, l1_high}, {1, l1_low}, {2, l2}});

  EXPECT_EQ(describe(v->get("p")), "p1");  // the largest key of a level-1 file
  EXPECT_EQ(describe(v->get("b")), "b1");
  db_.reset_table_cache();
  const VersionPtr fresh = version({{1, l1_high}, {1, l1_low}, {2, l2}});
  EXPECT_EQ(describe(fresh->get("f")), "f2");  // between the level-1 files: no level-1 file read
  EXPECT_EQ(db_.table_cache()->open_count(), 1u);
  EXPECT_EQ(describe(fresh->get("c")), "none");  // in l1_low's range but absent, and in l2's range
  EXPECT_EQ(db_.table_cache()->open_count(), 2u);
}

TEST_F(VersionLookupTest, UnreadableFileIsAnErrorNotAMiss) {
  const FileMetaData l1 = db_.write_table(1, {{ikey("k", 9), "newer"}});
  const FileMetaData l2 = db_.write_table(2, {{ikey("k", 1), "older"}});
  const VersionPtr v = version({{1, l1}, {2, l2}});
  std::filesystem::remove(db_.sst_path(1));
  const auto result = v->get("k");
  ASSERT_FALSE(result) << describe(result);  // never the older value of level 2
  EXPECT_EQ(result.error().kind(), DBError::Kind::Io);
  EXPECT_EQ(describe(v->get("z")), "none");  // keys outside the lost file's range still resolve
}

TEST(VersionOverlapTest, PicksByUserKeys) {
  VersionEdit edit = adds({{0, meta(1, "m", "p")},
                           {0, meta(2, "a", "c")},  // sorts later in level 0 but starts lower
                           {0, meta(3, "x", "z")},
                           {1, meta(10, "a", "b")},
                           {1, meta(11, "ab", "ac")},
                           {1, meta(12, "abc", "abd")},
                           {1, meta(13, "k", "k")},
                           {1, meta(14, "r", "t")}});
  const VersionPtr v = Version::apply_edit(*Version::new_empty(nullptr), edit);
  const auto numbers = [&](std::uint32_t level, std::string_view begin, std::string_view end) {
    std::vector<std::uint64_t> out;
    for (const FileMetaPtr& f : v->pick_overlapping_files(level, begin, end)) out.push_back(f->number());
    return out;
  };
  EXPECT_EQ(numbers(0, ikey("b", 1), ikey("n", 1)), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(numbers(7, ikey("a", 1), ikey("z", 1)), (std::vector<std::uint64_t>{}));
  // "ab" is a prefix of "abc": the file [abc..abd] lies above the range [a..ab] in user-key order.
  EXPECT_EQ(numbers(1, ikey("a", 5), ikey("ab", 5)), (std::vector<std::uint64_t>{10, 11}));
  // A newer version of k as the end key still meets the file holding older versions of k.
  EXPECT_EQ(numbers(1, ikey("c", 99), ikey("k", 99)), (std::vector<std::uint64_t>{13}));
  // And an older version of k as the begin key meets it too.
  EXPECT_EQ(numbers(1, ikey("k", 0), ikey("q", 0)), (std::vector<std::uint64_t>{13}));
  // Bounds shorter than a trailer are their own user keys.
  EXPECT_EQ(numbers(1, "s", "zz"), (std::vector<std::uint64_t>{14}));
  EXPECT_EQ(numbers(1, "u", "zz"), (std::vector<std::uint64_t>{}));
}

}  // namespace
}  // namespace zududor::engine::version
