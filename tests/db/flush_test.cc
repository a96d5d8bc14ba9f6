// Flushes: what a flush writes and records, its order, its retry after a failure, the
// compactions it starts, obsolete files, write stalls, and flush_and_close.
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "db/write_stall.h"
#include "db_test_util.h"

namespace zududor::db {
namespace {

using engine::wal::WriteBatch;
using testing::TempDir;
namespace fs = std::filesystem;

std::string key(int i) { return fmt::format("key{:05}", i); }

TEST(DbFlushTest, EmptyFlushWritesAndRecordsNothing) {
  TempDir dir;
  auto db = testing::open_ok(dir.path(), testing::small_options());
  const auto manifest = dir / "manifest" / "MANIFEST-000001";
  const auto before = fs::file_size(manifest);
  ASSERT_TRUE(db->flush(1));
  EXPECT_EQ(fs::file_size(manifest), before);
  EXPECT_TRUE(testing::files_with(dir / "sst", ".sst").empty());
  const Status unknown = db->flush(99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), DBError::Kind::UnknownColumnFamily);
}

// A flush keeps what some reader can still see: the newest version of each key, and the
// older ones a live snapshot needs; merge operands fold onto a base below them.
TEST(DbFlushTest, FlushKeepsTheVersionsReadersCanSeeAndEmptiesTheMemtables) {
  struct Case {
    const char* name;
    std::function<void(DBImpl&, std::uint32_t)> write;
    std::uint64_t entries;  // written into the table
    std::string value;      // read afterwards
  };
  const std::vector<Case> cases = {
      {"overwrites keep the newest",
       [](DBImpl& db, std::uint32_t id) {
         for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(db.put(id, "k", v));
       },
       1, "c"},
      {"operands fold onto a delete", 
       [](DBImpl& db, std::uint32_t id) {
         ASSERT_TRUE(db.put(id, "k", "v"));
         ASSERT_TRUE(db.delete_(id, "k"));
         ASSERT_TRUE(db.merge(id, "k", "m"));
       },
       1, "m"},
      {"a snapshot keeps the version it sees",
       [](DBImpl& db, std::uint32_t id) {
         ASSERT_TRUE(db.put(id, "k", "old"));
         (void)db.get_snapshot();  // released with the database
         ASSERT_TRUE(db.put(id, "k", "mid"));
         ASSERT_TRUE(db.put(id, "k", "new"));
       },
       2, "new"},
      {"a delete stays: older tables may hold the key",
       [](DBImpl& db, std::uint32_t id) {
         ASSERT_TRUE(db.put(id, "k", "v"));
         ASSERT_TRUE(db.delete_(id, "k"));
       },
       1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = testing::open_ok(dir.path(), testing::small_options());
    auto cf = db->create_column_family("merged", std::make_shared<testing::AppendOperator>());
    ASSERT_TRUE(cf);
    const std::uint32_t id = (*cf)->id();
    c.write(*db, id);
    ASSERT_TRUE(db->flush(id));
    const auto stats = db->get_stats();
    const CfStats* s = testing::stats_of(stats, id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sst_file_count, 1u);
    EXPECT_EQ(s->sst_entry_count, c.entries);
    EXPECT_EQ(s->memtable_entry_count, 0u);
    const auto got = db->get(id, "k");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value_or(""), c.value);
  }
}

TEST(DbFlushTest, TablesAreRecordedInTheAgeOrderOfTheirMemtables) {
  TempDir dir;
  auto db = testing::open_ok(dir.path(), testing::small_options());
  const auto& memtables = *db->memtables();
  const auto freeze = [&] {
    auto frozen = db->freeze_for_flush(1);
    EXPECT_TRUE(frozen) << frozen.error().to_string();
    return frozen ? *frozen : nullptr;
  };
  ASSERT_TRUE(db->put(1, "k", "old"));
  const auto older = freeze();
  ASSERT_TRUE(db->put(1, "k", "new"));
  const auto newer = freeze();
  ASSERT_TRUE(older && newer);

  // The newer memtable is written first: its table waits for the older one.
  ASSERT_TRUE(db->flush_memtables_batch({newer}));
  EXPECT_EQ(testing::sst_files(*db, 1), 0u);
  EXPECT_EQ(memtables.get_cf(1)->flushing.size(), 2u);
  EXPECT_EQ(testing::get_ok(*db, 1, "k"), "new");

  ASSERT_TRUE(db->flush_memtables_batch({older}));
  EXPECT_EQ(testing::sst_files(*db, 1), 2u);
  EXPECT_TRUE(memtables.get_cf(1)->flushing.empty());
  EXPECT_EQ(testing::get_ok(*db, 1, "k"), "new");
  db->close();
  db.reset();
  db = testing::open_ok(dir.path(), testing::small_options());
  EXPECT_EQ(testing::get_ok(*db, 1, "k"), "new");
}

TEST(DbFlushTest, FailedFlushesAreRetriedUntilTheyReachTheManifest) {
  TempDir dir;
  auto db = testing::open_ok(dir.path(), testing::small_options());
  ASSERT_TRUE(db->put(1, "a", "1"));
  // A file where the SST directory was: creating a table fails.
  fs::rename(dir / "sst", dir / "sst.away");
  testing::write_file(dir / "sst", "");
  const Status failed = db->flush(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DBError::Kind::Io);
  ASSERT_TRUE(testing::wait_until([&] { return db->background_error().has_value(); }));
  EXPECT_EQ(testing::get_ok(*db, 1, "a"), "1") << "the memtable stays readable";
  ASSERT_TRUE(db->put(1, "b", "2"));

  fs::remove(dir / "sst");
  fs::rename(dir / "sst.away", dir / "sst");
  ASSERT_TRUE(testing::wait_until([&] { return testing::sst_files(*db, 1) == 1 && !db->background_error(); }));
  ASSERT_TRUE(db->flush(1));
  db->close();  // no flush at close: only what the flushes recorded survives
  db.reset();
  db = testing::open_ok(dir.path(), testing::small_options());
  EXPECT_EQ(testing::get_ok(*db, 1, "a"), "1");
  EXPECT_EQ(testing::get_ok(*db, 1, "b"), "2");
}

TEST(DbFlushTest, LevelZeroReachingItsTriggerIsCompactedAndInputsDeleted) {
  TempDir dir;
  util::OpenOptions options = testing::small_options();
  options.level0_file_num_compaction_trigger = 4;
  auto db = testing::open_ok(dir.path(), options);
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(1, key(i), "r" + std::to_string(round)));
    ASSERT_TRUE(db->flush(1));
  }
  ASSERT_TRUE(testing::wait_until([&] {
    const auto version = db->current_version(1);
    return version && (*version)->num_files(0) == 0 && (*version)->total_files() > 0;
  }));
  // Once no reader holds the old version, the directory holds exactly the live tables.
  ASSERT_TRUE(testing::wait_until([&] {
    const auto live = db->version_set()->live_sst_file_numbers();
    return testing::files_with(dir / "sst", ".sst").size() == live.size();
  }));
  for (const auto number : db->version_set()->live_sst_file_numbers()) {
    EXPECT_TRUE(fs::exists(dir / "sst" / engine::version::sst_file_name(number))) << number;
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(testing::get_ok(*db, 1, key(i)), "r3");
  db->close();
}

// Level 0 is also due by its bytes: two tables under the file trigger but over level 1's
// target are compacted after the flush that brought them there.
TEST(DbFlushTest, LevelZeroOverLevelOnesTargetIsCompactedBelowTheFileTrigger) {
  TempDir dir;
  util::OpenOptions options = testing::small_options();
  options.level0_file_num_compaction_trigger = 4;
  util::CompactionStyleConfigFile style = util::CompactionStyleConfigFile::default_level_style();
  style.style = util::CompactionStyleConfigFile::Level{{64 << 10, 64 << 20}};
  auto opened = DBImpl::open_with_options(dir.path(), options, style);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto db = *opened;
  const std::string value(1024, 'v');
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(1, key(i), value + std::to_string(round)));
    ASSERT_TRUE(db->flush(1));
  }
  ASSERT_TRUE(testing::wait_until([&] {
    const auto version = db->current_version(1);
    return version && (*version)->num_files(0) == 0 && (*version)->total_files() > 0;
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(testing::get_ok(*db, 1, key(i)), value + "1");
  db->close();
}

// Once writes stop, a level-0 table below the file trigger and level 1's target that
// overlaps level 1 is merged into it, dropping the versions it replaces; one that would
// rewrite more than ten times its bytes of level 1 stays.
TEST(DbFlushTest, LevelZeroOverlappingLevelOneIsMergedOnceWritesSettle) {
  TempDir dir;
  util::OpenOptions options = testing::small_options();
  options.level0_file_num_compaction_trigger = 2;
  auto db = testing::open_ok(dir.path(), options);
  const auto version = [&] { return *db->current_version(1); };
  const auto idle = [&] { return db->version_set()->running_files(1).empty() && !db->compaction_due(1); };
  const std::string pad(100, '.');
  const auto entries = [&](std::uint32_t level) {
    std::uint64_t total = 0;
    for (const auto& file : version()->files(level)) total += file->num_entries();
    return total;
  };
  for (int round = 0; round < 2; ++round) {  // the trigger: level 0 into level 1
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(db->put(1, key(i), "r" + std::to_string(round) + pad));
    ASSERT_TRUE(db->flush(1));
  }
  ASSERT_TRUE(testing::wait_until([&] { return idle() && version()->num_files(0) == 0; }));
  ASSERT_EQ(entries(1), 400u);

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->put(1, key(4 * i), "quiet" + pad));
  ASSERT_TRUE(db->flush(1));
  ASSERT_TRUE(testing::wait_until([&] { return idle() && version()->num_files(0) == 0; }));
  EXPECT_EQ(entries(1), 400u) << "the replaced versions are gone";
  for (int i = 0; i < 400; ++i) EXPECT_EQ(testing::get_ok(*db, 1, key(i)), (i % 4 == 0 ? "quiet" : "r1") + pad);

  ASSERT_TRUE(db->put(1, key(7), "small"));
  ASSERT_TRUE(db->flush(1));
  ASSERT_TRUE(testing::wait_until(idle));
  EXPECT_EQ(version()->num_files(0), 1u);
  EXPECT_EQ(testing::get_ok(*db, 1, key(7)), "small");
  db->close();
}

// A database reopened with level-0 tables and never written again gets the compactions a
// flush would have started: the quiet merge of a table that overlaps level 1, and the merge of
// a level 0 at its file trigger. The tables are left in level 0 by an open with a style that
// never compacts.
TEST(DbFlushTest, LevelZeroLeftAtReopenIsCompactedWithoutWrites) {
  struct Case {
    const char* name;
    int level0_tables;
    std::uint64_t trigger;  // of the reopened database
  };
  for (const Case& c : {Case{"quiet", 1, 4}, Case{"trigger", 2, 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    util::OpenOptions options = testing::small_options();
    options.level0_file_num_compaction_trigger = 1;
    const std::string pad(100, '.');
    {
      auto db = testing::open_ok(dir.path(), options);
      for (int i = 0; i < 400; ++i) ASSERT_TRUE(db->put(1, key(i), "base" + pad));
      ASSERT_TRUE(db->flush(1));
      ASSERT_TRUE(testing::wait_until([&] {
        const auto version = *db->current_version(1);
        return version->num_files(0) == 0 && version->num_files(1) > 0 && !db->compaction_due(1);
      }));
      db->close();
    }
    util::CompactionStyleConfigFile never;
    never.style = util::CompactionStyleConfigFile::Universal{};
    {
      auto db = DBImpl::open_with_options(dir.path(), options, never);
      ASSERT_TRUE(db) << db.error().to_string();
      for (int t = 0; t < c.level0_tables; ++t) {
        for (int i = t; i < 400; i += 4) ASSERT_TRUE((*db)->put(1, key(i), "new" + pad));
        ASSERT_TRUE((*db)->flush(1));
      }
      ASSERT_EQ((*(*db)->current_version(1))->num_files(0), static_cast<std::size_t>(c.level0_tables));
      (*db)->close();
    }
    options.level0_file_num_compaction_trigger = c.trigger;
    auto db = testing::open_ok(dir.path(), options);
    ASSERT_TRUE(testing::wait_until([&] {
      return (*db->current_version(1))->num_files(0) == 0 && db->version_set()->running_files(1).empty();
    })) << "level 0 kept " << (*db->current_version(1))->num_files(0) << " tables";
    for (int i = 0; i < 400; ++i) {
      EXPECT_EQ(testing::get_ok(*db, 1, key(i)), (i % 4 < c.level0_tables ? "new" : "base") + pad) << i;
    }
    db->close();
  }
}

// Once writes stop, a level 1 that holds more than a fifth of the bytes of level 2, the last
// level, is merged into it, dropping the versions it replaces; a smaller one stays. The layout
// is built across reopens: the keys are moved to level 2 under a 1-byte level-1 target, then
// rewritten into a level-0 table by an open that never compacts, and the last open (level 1's
// target far away, level-0 trigger 1) takes that table to level 1.
TEST(DbFlushTest, LevelOneHoldingTooMuchOfTheLastLevelIsMergedOnceWritesSettle) {
  struct Case {
    const char* name;
    int stride;                 // every stride-th key is rewritten
    std::size_t level1_tables;  // left in level 1 at the end
  };
  const auto level_style = [](std::uint64_t level1_target) {
    util::CompactionStyleConfigFile style;
    style.style = util::CompactionStyleConfigFile::Level{{level1_target, std::uint64_t{1} << 40}};
    return style;
  };
  util::CompactionStyleConfigFile never;
  never.style = util::CompactionStyleConfigFile::Universal{};
  for (const Case& c : {Case{"every key rewritten", 1, 0}, Case{"one key in twenty rewritten", 20, 1}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    util::OpenOptions options = testing::small_options();
    options.level0_file_num_compaction_trigger = 1;
    const std::string pad(100, '.');
    const auto open = [&](const util::CompactionStyleConfigFile& style) {
      auto db = DBImpl::open_with_options(dir.path(), options, style);
      EXPECT_TRUE(db) << db.error().to_string();
      return db ? *db : nullptr;
    };
    const auto settled = [](DBImpl& db) {
      return testing::wait_until([&] {
        return (*db.current_version(1))->num_files(0) == 0 && db.version_set()->running_files(1).empty() &&
               !db.compaction_due(1);
      });
    };
    {
      auto db = open(level_style(1));
      ASSERT_TRUE(db);
      for (int i = 0; i < 400; ++i) ASSERT_TRUE(db->put(1, key(i), "base" + pad));
      ASSERT_TRUE(db->flush(1));
      ASSERT_TRUE(settled(*db));
      ASSERT_EQ((*db->current_version(1))->num_files(1), 0u);
      db->close();
    }
    {
      auto db = open(never);
      ASSERT_TRUE(db);
      for (int i = 0; i < 400; i += c.stride) ASSERT_TRUE(db->put(1, key(i), "new" + pad));
      ASSERT_TRUE(db->flush(1));
      db->close();
    }
    auto db = open(level_style(std::uint64_t{1} << 30));
    ASSERT_TRUE(db);
    ASSERT_TRUE(settled(*db));
    const auto version = *db->current_version(1);
    EXPECT_EQ(version->num_files(1), c.level1_tables);
    std::uint64_t level2_entries = 0;
    for (const auto& file : version->files(2)) level2_entries += file->num_entries();
    EXPECT_EQ(level2_entries, 400u) << "level 2 holds one version of each key";
    for (int i = 0; i < 400; ++i) EXPECT_EQ(testing::get_ok(*db, 1, key(i)), (i % c.stride == 0 ? "new" : "base") + pad) << i;
    db->close();
  }
}

// A compaction input that a reader still holds when the compaction ends stays on disk, and
// goes as soon as the reader lets go: no later write, flush or compaction is needed.
TEST(DbFlushTest, CompactionInputsHeldByAReaderGoWhenItLetsGo) {
  TempDir dir;
  util::OpenOptions options = testing::small_options();
  options.level0_file_num_compaction_trigger = 2;
  auto db = testing::open_ok(dir.path(), options);
  const auto version = [&] { return *db->current_version(1); };
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(1, key(i), "first"));
  ASSERT_TRUE(db->flush(1));
  ReadViewPtr reader = *db->read_view(1);
  ASSERT_EQ(reader->version->num_files(0), 1u);
  const fs::path held = dir / "sst" / engine::version::sst_file_name(reader->version->files(0).front()->number());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(1, key(i), "second"));
  ASSERT_TRUE(db->flush(1));  // the trigger: both tables into level 1
  ASSERT_TRUE(testing::wait_until([&] {
    return version()->num_files(0) == 0 && db->version_set()->running_files(1).empty();
  }));
  const engine::version::VersionPtr compacted = version();
  EXPECT_TRUE(fs::exists(held));
  // The reader still finds what its view lists.
  EXPECT_TRUE(reader->version->get(key(7)).value().has_value());

  reader.reset();
  ASSERT_TRUE(testing::wait_until([&] { return !fs::exists(held); }));
  EXPECT_EQ(version(), compacted);
  EXPECT_EQ(testing::files_with(dir / "sst", ".sst").size(), compacted->total_files());
  db->close();
}

TEST(DbFlushTest, TableBytesWrittenCountsFlushedTablesAndCompactionOutputs) {
  TempDir dir;
  util::OpenOptions options = testing::small_options();
  options.level0_file_num_compaction_trigger = 4;
  auto db = testing::open_ok(dir.path(), options);
  const auto live_bytes = [&] {
    std::uint64_t total = 0;
    const auto version = db->current_version(1);
    for (std::uint32_t level = 0; version && level < engine::version::kNumLevels; ++level) {
      for (const auto& file : (*version)->files(level)) total += file->file_size();
    }
    return total;
  };
  EXPECT_EQ(db->table_bytes_written(), 0u);
  // Every round writes the same keys with values of one length, so each flush writes a table
  // of the same size; below the trigger nothing is compacted.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(1, key(i), "r" + std::to_string(round)));
    ASSERT_TRUE(db->flush(1));
    EXPECT_EQ(db->table_bytes_written(), live_bytes()) << "after flush " << round;
  }
  const std::uint64_t one_table = db->table_bytes_written() / 3;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(1, key(i), "r3"));
  ASSERT_TRUE(db->flush(1));
  ASSERT_TRUE(testing::wait_until([&] {
    const auto version = db->current_version(1);
    return version && (*version)->num_files(0) == 0 && (*version)->total_files() > 0;
  }));
  // Four flushed tables, then the compaction's output: the tables of the current version.
  EXPECT_EQ(db->table_bytes_written(), 4 * one_table + live_bytes());
  db->close();
}

TEST(DbFlushTest, StalledWritersResumeAsCompactionsDrainLevelZero) {
  TempDir dir;
  util::OpenOptions options = testing::small_options(32 << 10);
  options.level0_file_num_compaction_trigger = 2;
  options.level0_slowdown_writes_trigger = 2;
  options.level0_stop_writes_trigger = 3;
  auto db = testing::open_ok(dir.path(), options);
  const std::string value(200, 'v');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        ASSERT_TRUE(db->put(1, fmt::format("t{}/{:05}", t, i), value));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(testing::get_ok(*db, 1, fmt::format("t{}/{:05}", t, 1499)), value);
  EXPECT_EQ(testing::scan_all(*db, 1).size(), 6000u);
  db->close();
}

TEST(DbFlushTest, SlowdownGrowsFromFiftyMicrosecondsTowardsOneMillisecond) {
  struct Case {
    std::uint64_t files, slowdown, stop, micros;
  };
  for (const Case c : {Case{20, 20, 36, 50}, Case{28, 20, 36, 525}, Case{35, 20, 36, 940}, Case{5, 5, 5, 50}}) {
    EXPECT_EQ(slowdown_delay(c.files, c.slowdown, c.stop).count(), static_cast<std::int64_t>(c.micros))
        << c.files << " " << c.slowdown << " " << c.stop;
  }
}

TEST(DbFlushTest, FlushAndCloseWritesEveryMemtableOfEveryFamily) {
  TempDir dir;
  util::OpenOptions options = testing::small_options(64 << 10);
  std::uint32_t other = 0;
  {
    auto db = testing::open_ok(dir.path(), options);
    auto cf = db->create_column_family("other", nullptr);
    ASSERT_TRUE(cf);
    other = (*cf)->id();
    // Enough for several memtables in cf_user, some of them still waiting for their flush.
    const std::string value(500, 'x');
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(db->put(1, key(i), value));
    ASSERT_TRUE(db->put(other, "o", "1"));
    ASSERT_TRUE(db->put(0, "s", "2"));
    db->flush_and_close();
    db->flush_and_close();  // closed: nothing more
  }
  auto db = testing::open_ok(dir.path(), options);
  EXPECT_EQ(testing::scan_all(*db, 1).size(), 1000u);
  EXPECT_EQ(testing::get_ok(*db, other, "o"), "1");
  EXPECT_EQ(testing::get_ok(*db, 0, "s"), "2");
  EXPECT_GE(testing::sst_files(*db, other), 1u);
}

// Flushes of one family running together: one may pick the memtable another one froze. Each
// flush still returns only once every write completed before it is in a recorded table, so
// no memtable holds the key any more.
TEST(DbFlushTest, ConcurrentFlushesEachCoverTheWritesBeforeThem) {
  TempDir dir;
  auto db = testing::open_ok(dir.path(), testing::small_options());
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> still_in_memory{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string k = fmt::format("t{}/{:03}", t, round);
        ASSERT_TRUE(db->put(1, k, "v"));
        ASSERT_TRUE(db->flush(1));
        const auto cf = db->memtables()->get_cf(1);
        bool held = false;
        cf->visit_newest_first([&](const engine::mem::SkipListMemTable& memtable) {
          held = memtable.newest_visible(std::numeric_limits<std::uint64_t>::max(), k).has_value();
          return held;
        });
        if (held) ++still_in_memory;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(still_in_memory.load(), 0);
}

}  // namespace
}  // namespace zududor::db
