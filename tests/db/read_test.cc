// The read path: what get, scan and delete_by_prefix see across memtables and tables, merge
// resolution, expiry, scan limits and cursors, and read errors.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "db_test_util.h"
#include "engine/sst/sst_reader.h"
#include "util/clock.h"

namespace zududor::db {
namespace {

using engine::wal::WriteBatch;
using testing::TempDir;
namespace fs = std::filesystem;

// Every test starts on a database in its own temporary directory, with family 1 from the open and
// a second one, "merged", that appends merge operands. dir_ is declared before db_, so the
// members' reverse destruction order drops the database handle before the directory.
class DbReadTest : public ::testing::Test {
 protected:
  // Background work must end before the directory goes.
  void TearDown() override {
    // db_ is null when an open failed, since open() resets it first and sets it again only on
    // success.
    if (db_) db_->close();
  }
  void SetUp() override { open(); }

  // Used by SetUp and again by tests that reopen the same directory or want other options. The old
  // handle is dropped before the new open, so the fixture does not hold two databases on one
  // directory.
  void open(util::OpenOptions options = testing::small_options()) {
    db_.reset();
    // A recovered family gets its merge operator from the map handed to the open.
    const engine::version::MergeOperatorMap merge_operators = {{"merged", std::make_shared<testing::AppendOperator>()}};
    auto opened = DBImpl::open_internal(dir_.path(), merge_operators, options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = *opened;
    // Two families mean that "merged" does not exist yet. After a reopen the recovered one makes
    // the count three, and creating it again is skipped.
    if (auto existing = db_->version_set()->get_all_cfds(); existing.size() == 2) {
      auto cf = db_->create_column_family("merged", std::make_shared<testing::AppendOperator>());
      ASSERT_TRUE(cf) << cf.error().to_string();
    }
    // The id is looked up by name because this one path serves both a family just created and one
    // recovered from disk.
    for (const auto& cf : db_->version_set()->get_all_cfds()) {
      if (cf->name() == "merged") merged_ = cf->id();
    }
  }

  // Zero padding makes byte order equal number order: key(7) is "key00007" and sorts before
  // key(10), "key00010". This holds up to five digits; the largest number used here is 10049.
  std::string key(int i) const { return fmt::format("key{:05}", i); }

  TempDir dir_;
  std::shared_ptr<DBImpl> db_;
  std::uint32_t merged_ = 0;
};

// Each case writes one key and states what a read must return. The same cases run from the
// memtable and again after a flush, and get and scan must agree in both.
TEST_F(DbReadTest, DeletedAndExpiredKeysAreAbsentEverywhere) {
  // Expiry times are absolute milliseconds. The clock is read once, so now - 1 has already passed
  // when it is written and now + 3600'000 lies an hour ahead. An expiry of 0 means that the value
  // does not expire.
  const std::uint64_t now = util::now_millis();
  struct Case {
    const char* key;
    std::function<void()> write;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"p/deleted", [&] { ASSERT_TRUE(db_->put(1, "p/deleted", "v")); ASSERT_TRUE(db_->delete_(1, "p/deleted")); },
       std::nullopt},
      {"p/expired", [&] { ASSERT_TRUE(db_->put_with_ttl(1, "p/expired", "v", now - 1)); }, std::nullopt},
      {"p/forever", [&] { ASSERT_TRUE(db_->put_with_ttl(1, "p/forever", "v", 0)); }, "v"},
      {"p/later", [&] { ASSERT_TRUE(db_->put_with_ttl(1, "p/later", "v", now + 3600'000)); }, "v"},
      {"p/long", [&] { ASSERT_TRUE(db_->put(1, "p/long", "0123456789abcdef")); }, "0123456789abcdef"},
  };
  // The second pass writes all the cases again over the first pass's entries and then flushes, so
  // its reads have to find the delete and the expired put in a table.
  for (const bool flushed : {false, true}) {
    for (const Case& c : cases) c.write();
    if (flushed) {
      ASSERT_TRUE(db_->flush(1));
    }
    // Holds just the cases with a value: "p/forever", "p/later" and "p/long". Comparing whole maps
    // also catches a scan that returns a deleted or expired key.
    std::map<std::string, std::string> expected;
    for (const Case& c : cases) {
      EXPECT_EQ(testing::get_ok(*db_, 1, c.key), c.expected) << c.key << " flushed=" << flushed;
      if (c.expected) expected.emplace(c.key, *c.expected);
    }
    EXPECT_EQ(testing::scan_all(*db_, 1, "p/"), expected) << "flushed=" << flushed;
  }
  auto deleted = db_->delete_by_prefix(1, "p/");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 3u) << "only live keys are deleted and counted";
  EXPECT_TRUE(testing::scan_all(*db_, 1, "p/").empty());
}

// Three layers are built. The first table has keys 0 to 4 as "old", the second a new value for key
// 1 and a delete of key 2, and the memtable a delete of key 3 and the new key 7. Newer layers must
// hide older ones, and a delete must hide a put in a table below it.
TEST_F(DbReadTest, ScanSeesMemtablesAndEveryLevel) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db_->put(1, key(i), "old"));
  ASSERT_TRUE(db_->flush(1));
  ASSERT_TRUE(db_->put(1, key(1), "new"));
  ASSERT_TRUE(db_->delete_(1, key(2)));
  ASSERT_TRUE(db_->flush(1));
  ASSERT_TRUE(db_->delete_(1, key(3)));
  ASSERT_TRUE(db_->put(1, key(7), "mem"));
  const std::map<std::string, std::string> expected = {
      {key(0), "old"}, {key(1), "new"}, {key(4), "old"}, {key(7), "mem"}};
  EXPECT_EQ(testing::scan_all(*db_, 1), expected);
  // A later page starts after the cursor, wherever the keys live.
  auto page = db_->scan(1, "key", key(1), 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries, (std::vector<std::pair<std::string, std::string>>{{key(4), "old"}, {key(7), "mem"}}));
  EXPECT_EQ(page->next_cursor, key(7));
}

// Scans and gets reuse value buffers from key to key: values of every length, the empty one
// included, come back whole, next to each other, in memtables and tables.
TEST_F(DbReadTest, ValuesOfMixedLengthsReadWholeFromEveryPlace) {
  // Long values stand next to one-byte and empty ones, so a buffer that kept its former length or
  // contents would show up in the next key's value.
  const std::vector<std::string> values = {std::string(300, 'a'), "b", "", std::string(200, 'c'), std::string(17, 'd'),
                                           "", std::string(1000, 'e'), "f"};
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Odd keys end up in a table under a newer value in the memtable; even keys in one place.
    if (i % 2 == 1) {
      ASSERT_TRUE(db_->put(1, key(static_cast<int>(i)), "older value, long enough to need the heap"));
    }
    expected.emplace(key(static_cast<int>(i)), values[i]);
  }
  ASSERT_TRUE(db_->flush(1));
  // Keys 0 to 3, 5 and 7 get their final values here and reach a second table with the next flush,
  // the odd ones over the older value in the first table. Keys 4 and 6 are written after that
  // flush, so the final values are spread over a table and the memtable.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % 2 == 1 || i < 4) {
      ASSERT_TRUE(db_->put(1, key(static_cast<int>(i)), values[i]));
    }
  }
  ASSERT_TRUE(db_->flush(1));
  for (std::size_t i = 4; i < values.size(); i += 2) ASSERT_TRUE(db_->put(1, key(static_cast<int>(i)), values[i]));
  EXPECT_EQ(testing::scan_all(*db_, 1), expected);
  for (const auto& [k, v] : expected) EXPECT_EQ(testing::get_ok(*db_, 1, k), v) << k;
}

TEST_F(DbReadTest, ScanLimitsAndCursors) {
  WriteBatch batch;
  // 10050 keys are 50 more than the largest page, so the cap on a page shows in its size. One
  // batch writes them all at once.
  for (int i = 0; i < 10050; ++i) batch.put_with_ttl(1, key(i), "v", 0);
  ASSERT_TRUE(db_->write(std::move(batch)));
  struct Case {
    std::uint32_t limit;
    std::size_t returned;
  };
  // Limit 0 stands for the default of 100, 50000 is cut to the maximum of 10000, and 7 is taken as
  // given. All three pages are full, so each has its last key as cursor.
  for (const Case c : {Case{0, 100}, Case{50000, 10000}, Case{7, 7}}) {
    auto page = db_->scan(1, "key", "", c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->entries.size(), c.returned) << c.limit;
    EXPECT_EQ(page->next_cursor, page->entries.back().first) << c.limit;
  }
  // Three matching keys with limit 3: all three and a cursor; then nothing.
  for (const char* k : {"three/a", "three/b", "three/c"}) ASSERT_TRUE(db_->put(1, k, "v"));
  auto page = db_->scan(1, "three/", "", 3);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->next_cursor, "three/c");
  // The previous page was exactly full, so its cursor could not tell that nothing was left. This
  // empty page with an empty cursor is how a caller learns that the scan is done.
  page = db_->scan(1, "three/", page->next_cursor, 3);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->entries.empty());
  EXPECT_TRUE(page->next_cursor.empty());
  // Unknown families are empty.
  page = db_->scan(99, "", "", 0);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->entries.empty());
}

// A page resumes right after its cursor: at the least key above it (the cursor followed by a
// zero byte), past every version of the cursor wherever they lie, and past a cursor that is
// gone.
TEST_F(DbReadTest, PagesResumeRightAfterTheirCursor) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes: "a\0"s is two bytes long, while a plain literal turned into
  // a string would stop at "a". In byte order the keys are "a", "a\0", "a\0\0", "ab", "b", "c".
  for (const std::string& k : {"a"s, "a\0"s, "a\0\0"s, "ab"s, "b"s, "c"s}) ASSERT_TRUE(db_->put(1, k, "old"));
  ASSERT_TRUE(db_->flush(1));
  // Newer versions of some keys in the memtable, over their tables.
  for (const std::string& k : {"a"s, "ab"s}) ASSERT_TRUE(db_->put(1, k, "new"));
  ASSERT_TRUE(db_->delete_(1, "b"));
  struct Case {
    std::string cursor;
    std::vector<std::string> keys;  // the page of up to 3 keys after it
  };
  // With "b" deleted, five live keys remain. The cursor "aa" was never a key; it sorts between
  // "a\0\0" and "ab", so its page starts at "ab". After "a" the next key is "a\0", which a resume
  // point one letter higher would skip.
  const std::vector<Case> cases = {
      {"", {"a", "a\0"s, "a\0\0"s}},
      {"a", {"a\0"s, "a\0\0"s, "ab"}},
      {"a\0"s, {"a\0\0"s, "ab", "c"}},
      {"aa", {"ab", "c"}},
      {"ab", {"c"}},
      {"b", {"c"}},  // deleted
      {"c", {}},
  };
  for (const Case& c : cases) {
    auto page = db_->scan(1, "", c.cursor, 3);
    ASSERT_TRUE(page) << page.error().to_string();
    std::vector<std::string> keys;
    for (const auto& [k, v] : page->entries) keys.push_back(k);
    // The size is printed as well because c_str() output ends at the first zero byte, so "a" and
    // "a\0" would look the same.
    EXPECT_EQ(keys, c.keys) << "cursor of " << c.cursor.size() << " bytes: " << c.cursor.c_str();
  }
  // The key after "aa" is "ab", with "old" in the table and "new" in the memtable. Resuming at a
  // cursor must still land on the newest version.
  auto page = db_->scan(1, "", "aa", 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries.front().second, "new");
}

TEST_F(DbReadTest, DeleteByPrefixReachesTablesInBatchesOfAThousand) {
  for (int i = 0; i < 2500; ++i) {
    ASSERT_TRUE(db_->put(1, "doomed/" + key(i), "v"));
    // The flush after number 1200 leaves the first 1201 keys in a table, and the other 1299 are
    // written after it. The first batch of a thousand thus comes wholly from flushed keys, and the
    // second crosses over to later ones.
    if (i == 1200) {
      ASSERT_TRUE(db_->flush(1));
    }
  }
  ASSERT_TRUE(db_->put(1, "kept", "v"));
  // Subscribing after the puts keeps their notifications out, so the lists received below come
  // from the deletes alone.
  auto rx = db_->subscribe_writes();
  auto deleted = db_->delete_by_prefix(1, "doomed/");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(*deleted, 2500u);
  std::vector<std::size_t> batches;
  while (auto list = rx.try_recv()) batches.push_back(list->size());
  // One list arrives for each batch written, and its length is the number of deletes in that
  // batch: 2500 = 1000 + 1000 + 500.
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_TRUE(testing::scan_all(*db_, 1, "doomed/").empty());
  EXPECT_EQ(testing::get_ok(*db_, 1, "doomed/" + key(3)), std::nullopt);
  EXPECT_EQ(testing::get_ok(*db_, 1, "kept"), "v");
  // An empty prefix would match the whole family and is refused. An unknown family is no error
  // here: it has no keys, so the count is 0.
  EXPECT_EQ(db_->delete_by_prefix(1, "").error().to_string(), "Other: delete_by_prefix: prefix must be non-empty");
  EXPECT_EQ(db_->delete_by_prefix(99, "x"), 0u);
}

// Each case builds one key's history from puts, deletes, operands and flushes, then states the
// value it resolves to. A read gathers operands from newest to oldest until a put or a delete ends
// the search, then applies them oldest first.
TEST_F(DbReadTest, MergeOperandsResolveOntoWhatLiesBeneath) {
  const std::uint64_t future = util::now_millis() + 3600'000;
  const std::uint64_t past = util::now_millis() - 1;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::optional<std::string> expected;
  };
  // The operator joins its parts with commas, so the expected text shows both which parts were
  // found and their order. In the first case "b" lies in the memtable, "a" in the newer table and
  // "base" in the older one, which gives "base,a,b".
  const std::vector<Case> cases = {
      {"operands in a memtable and two tables over a put",
       [&](const std::string& k) {
         ASSERT_TRUE(db_->put(merged_, k, "base"));
         ASSERT_TRUE(db_->flush(merged_));
         ASSERT_TRUE(db_->merge(merged_, k, "a"));
         ASSERT_TRUE(db_->flush(merged_));
         ASSERT_TRUE(db_->merge(merged_, k, "b"));
       },
       "base,a,b"},
      {"a delete under operands ends the search",
       [&](const std::string& k) {
         ASSERT_TRUE(db_->put(merged_, k, "x"));
         ASSERT_TRUE(db_->flush(merged_));
         // The "x" in the table lies under this delete. A search that went on past the delete
         // would give "x,c".
         ASSERT_TRUE(db_->delete_(merged_, k));
         ASSERT_TRUE(db_->merge(merged_, k, "c"));
       },
       "c"},
      {"operands onto nothing",
       [&](const std::string& k) {
         ASSERT_TRUE(db_->merge(merged_, k, "a"));
         ASSERT_TRUE(db_->flush(merged_));
         ASSERT_TRUE(db_->merge(merged_, k, "b"));
       },
       "a,b"},
      {"operands onto a put that expires later",
       [&](const std::string& k) {
         ASSERT_TRUE(db_->put_with_ttl(merged_, k, "t", future));
         ASSERT_TRUE(db_->flush(merged_));
         ASSERT_TRUE(db_->merge(merged_, k, "m"));
       },
       "t,m"},
      {"operands onto an expired put",
       [&](const std::string& k) {
         // An expired put counts as a base that is absent, and it also ends the search, so the
         // result is "m" and not "t,m".
         ASSERT_TRUE(db_->put_with_ttl(merged_, k, "t", past));
         ASSERT_TRUE(db_->merge(merged_, k, "m"));
       },
       "m"},
      {"an expired operand is dropped",
       [&](const std::string& k) {
         ASSERT_TRUE(db_->put(merged_, k, "base"));
         WriteBatch batch;
         // Expiry is judged for each operand by itself: "gone" drops out, while "kept" from the
         // same batch and the base under it remain.
         batch.merge_with_ttl(merged_, k, "gone", past);
         batch.merge_with_ttl(merged_, k, "kept", future);
         ASSERT_TRUE(db_->write(std::move(batch)));
       },
       "base,kept"},
      {"a put over operands replaces them",
       [&](const std::string& k) {
         ASSERT_TRUE(db_->merge(merged_, k, "a"));
         ASSERT_TRUE(db_->flush(merged_));
         ASSERT_TRUE(db_->put(merged_, k, "p"));
       },
       "p"},
  };
  std::map<std::string, std::string> expected;
  // Each case has its own key, "m0" to "m6", so the flushes of one case may move the others'
  // entries but cannot change their values.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string k = "m" + std::to_string(i);
    cases[i].write(k);
    EXPECT_EQ(testing::get_ok(*db_, merged_, k), cases[i].expected) << cases[i].name;
    if (cases[i].expected) expected.emplace(k, *cases[i].expected);
  }
  EXPECT_EQ(testing::scan_all(*db_, merged_), expected) << "scan resolves keys as get does";
  // And so does a reopened database, whose data all lies in tables.
  db_->flush_and_close();
  open();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(testing::get_ok(*db_, merged_, "m" + std::to_string(i)), cases[i].expected) << cases[i].name;
  }
}

TEST_F(DbReadTest, DamagedTablesAreErrorsNotAbsentKeys) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(db_->put(1, key(i), std::string(100, 'v')));
  ASSERT_TRUE(db_->flush(1));
  // The database is closed and its handle dropped before the file is changed, so that the reads
  // below go through a newly opened database and not through blocks already in memory.
  db_->close();
  db_.reset();
  const std::string name = testing::files_with(dir_ / "sst", ".sst").at(0);
  {
    // Flip bytes inside the first data block.
    const int fd = ::open((dir_ / "sst" / name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Eight bytes are overwritten in place at offset 100; the file keeps its length, so only the
    // contents of the block are wrong.
    ASSERT_EQ(::pwrite(fd, "XXXXXXXX", 8, 100), 8);
    ::close(fd);
  }
  open();
  // key(0) is the smallest key and so lies in the first block, the damaged one. The read must
  // report corruption; an empty result would pass the damage off as a missing key.
  auto value = db_->get(1, key(0));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind(), DBError::Kind::Corruption) << value.error().to_string();
  auto page = db_->scan(1, "", "", 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), DBError::Kind::Corruption);
  // Deleting by prefix has to find the keys by reading them, so it meets the same block and must
  // fail too, not report a smaller count.
  EXPECT_FALSE(db_->delete_by_prefix(1, "key"));
}

// A page stops at its last entry: the block after it is not read, so a damaged one there
// does not fail the page, while the page that reaches into it does.
TEST_F(DbReadTest, PagesReadNoBlockPastTheirLastEntry) {
  // The fixed seed gives the same values on every run. Random letters leave little to compress, so
  // the table needs more than one data block, which is asserted below.
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    std::string value(100, ' ');
    for (char& c : value) c = static_cast<char>('a' + rng() % 26);
    ASSERT_TRUE(db_->put(1, key(i), value));
  }
  ASSERT_TRUE(db_->flush(1));
  db_->close();
  db_.reset();
  const fs::path path = dir_ / "sst" / testing::files_with(dir_ / "sst", ".sst").at(0);
  std::uint64_t first_block_size = 0;
  std::string first_block_last;
  {
    // The table is opened directly, beside the closed database, to learn where its first block
    // ends and which key is the last one in it. The test then depends on no fixed block size.
    auto reader = engine::sst::SstReader::open(path, 1, nullptr, nullptr);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto blocks = (*reader)->data_block_ends();
    ASSERT_TRUE(blocks);
    ASSERT_GE(blocks->size(), 2u);
    first_block_size = blocks->front().size;
    first_block_last = blocks->front().user_key;
  }
  {
    // Flip bytes inside the second data block (after the first one and its 5-byte trailer).
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // If the first block took 4000 bytes, the write would start at 4025, which is 20 bytes into
    // the second block. The first block stays intact.
    ASSERT_EQ(::pwrite(fd, "XXXXXXXX", 8, static_cast<off_t>(first_block_size + 5 + 20)), 8);
    ::close(fd);
  }
  open();
  // Turns the last key back into a count of the keys in the first block: "key00037" gives 37, and
  // with key 0 included that is 38 keys.
  const int in_first = std::stoi(first_block_last.substr(3)) + 1;
  // Both pages end exactly on the first block's last key, one from the start and one from a cursor
  // near the end. With 38 keys in the block, the cursor is key(35) and the two entries are keys 36
  // and 37.
  for (const auto& [cursor, limit] : {std::pair<std::string, int>{"", in_first}, {key(in_first - 3), 2}}) {
    SCOPED_TRACE(cursor);
    auto page = db_->scan(1, "key", cursor, static_cast<std::uint32_t>(limit));
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->entries.size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(page->entries.back().first, first_block_last);
    EXPECT_EQ(page->next_cursor, first_block_last);
  }
  // One entry more needs the first key of the damaged block, so this page must fail as a whole and
  // not come back one entry short.
  auto page = db_->scan(1, "key", "", static_cast<std::uint32_t>(in_first + 1));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), DBError::Kind::Corruption) << page.error().to_string();
}

TEST_F(DbReadTest, OpenTablesStayWithinMaxOpenFiles) {
  util::OpenOptions options = testing::small_options();
  options.max_open_files = 4;
  // High triggers keep the twelve small tables from being compacted together and the writes from
  // being held back. With fewer tables the limit of 4 would hardly be tested.
  options.level0_file_num_compaction_trigger = 100;
  options.level0_slowdown_writes_trigger = 100;
  options.level0_stop_writes_trigger = 200;
  open(options);
  constexpr int kTables = 12;
  // A flush after every put gives each key a table of its own, so reading all keys in turn has to
  // visit all twelve tables.
  for (int i = 0; i < kTables; ++i) {
    ASSERT_TRUE(db_->put(1, key(i), "v" + std::to_string(i)));
    ASSERT_TRUE(db_->flush(1));
  }
  ASSERT_EQ(testing::sst_files(*db_, 1), static_cast<std::uint64_t>(kTables));
  // The second round goes back to tables that had to make room for others in the first, so they
  // must be opened again and still give the right values.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kTables; ++i) {
      EXPECT_EQ(testing::get_ok(*db_, 1, key(i)), "v" + std::to_string(i));
      EXPECT_LE(db_->version_set()->table_cache()->open_count(), 4u);
    }
  }
  EXPECT_EQ(testing::scan_all(*db_, 1).size(), static_cast<std::size_t>(kTables));
}

// A thread keeps its own reference to the views it read through. A later read on any thread
// sees every write completed before it, and a thread that stopped reading keeps no replaced
// version (nor its tables) alive.
TEST_F(DbReadTest, IdleReaderThreadsNeitherHideWritesNorPinReplacedVersions) {
  ASSERT_TRUE(db_->put(1, "k", "v1"));
  ASSERT_TRUE(db_->flush(1));
  const auto cf = db_->version_set()->column_family_by_id(1);
  ASSERT_TRUE(cf);
  // A weak pointer watches the current version without keeping it alive, so it expires as soon as
  // the last real owner lets go.
  const std::weak_ptr<const engine::version::Version> replaced = (*cf)->current();

  std::mutex mutex;
  std::condition_variable cv;
  int step = 0;  // 1: the reader read once; 2: it reads again; 3: it read again; 4: it exits
  std::optional<std::string> second_read;
  // The reader reads, waits while the main thread replaces the version, then reads again. It must
  // stay alive in between, because an exiting thread would drop what it holds and prove nothing
  // about an idle one.
  std::thread reader([&] {
    EXPECT_EQ(testing::get_ok(*db_, 1, "k"), "v1");
    std::unique_lock lock(mutex);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    // The lock is released for the read and taken again to publish the result, so the mutex guards
    // only step and second_read.
    lock.unlock();
    const auto got = db_->get(1, "k");
    lock.lock();
    if (got) second_read = *got;
    step = 3;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 4; });
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return step == 1; });
  }
  // The put makes the reader's first view out of date, and the flush installs a new version in
  // place of the watched one, all while the reader is waiting.
  ASSERT_TRUE(db_->put(1, "k", "v2"));
  ASSERT_TRUE(db_->flush(1));
  EXPECT_TRUE(replaced.expired());  // the idle reader pins nothing
  EXPECT_EQ(testing::get_ok(*db_, 1, "k"), "v2");
  {
    std::unique_lock lock(mutex);
    step = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 3; });
    // The reader waits for step 4 before it exits, and step goes from 3 to 4 under the same lock,
    // so neither side can miss a change.
    step = 4;
    cv.notify_all();
  }
  reader.join();
  // second_read stays empty if the second get failed, so this one check covers both an error and a
  // stale "v1".
  EXPECT_EQ(second_read, "v2");
}

}  // namespace
}  // namespace zududor::db
