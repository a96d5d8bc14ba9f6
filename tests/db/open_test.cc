// Opening a database: its directory layout, the lock, the configuration file, orphan cleanup,
// file numbers, and recorded files whose metadata cannot be read.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/file_manager.h"
#include "db_test_util.h"

namespace zududor::db {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(DbOpenTest, NewDatabaseLayout) {
  TempDir dir;
  const fs::path path = dir / "fresh";
  {
    auto db = DBImpl::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    const std::vector<CfStats> stats = (*db)->get_stats();
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(testing::stats_of(stats, 0)->cf_name, "cf_system");
    EXPECT_EQ(testing::stats_of(stats, 0)->cf_type, CfType::System);
    EXPECT_EQ(testing::stats_of(stats, 1)->cf_name, "cf_user");
    EXPECT_EQ(testing::stats_of(stats, 1)->cf_type, CfType::User);
    (*db)->close();
  }
  EXPECT_EQ(testing::read_file(path / "CURRENT"), "MANIFEST-000001\n");
  for (const char* sub : {"manifest", "sst", "wal"}) EXPECT_TRUE(fs::is_directory(path / sub)) << sub;
  EXPECT_TRUE(fs::exists(path / "manifest" / "MANIFEST-000001"));
  // The log is off by default: no log file is written.
  EXPECT_TRUE(testing::files_with(path / "wal", ".wal").empty());
}

TEST(DbOpenTest, MissingDatabaseWithoutCreateIfMissing) {
  TempDir dir;
  util::OpenOptions options;
  options.create_if_missing = false;
  auto db = DBImpl::open_with_options(dir / "absent", options);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "Other: DB does not exist");
  for (const char* sub : {"manifest", "sst", "wal"}) EXPECT_TRUE(fs::is_directory(dir / "absent" / sub));
  EXPECT_FALSE(fs::exists(dir / "absent" / "CURRENT"));
}

TEST(DbOpenTest, OneOpenPerDirectory) {
  TempDir dir;
  auto first = testing::open_ok(dir.path(), testing::small_options());
  ASSERT_TRUE(first);
  auto second = DBImpl::open_with_options(dir.path(), testing::small_options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), DBError::Kind::Io);
  EXPECT_NE(second.error().message().find("already in use"), std::string::npos) << second.error().to_string();
  first->close();
  // Closing releases the directory even while the first handle still exists.
  auto third = DBImpl::open_with_options(dir.path(), testing::small_options());
  EXPECT_TRUE(third) << third.error().to_string();
}

// Exit status of `flock --nonblock {lock} true` run as another process: 0 when it got the lock.
int flock_from_another_process(const fs::path& lock) {
  const std::string path = lock.string();
  char* const argv[] = {const_cast<char*>("flock"), const_cast<char*>("--nonblock"), const_cast<char*>(path.c_str()),
                        const_cast<char*>("true"), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "flock", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(DbOpenTest, AnotherProcessCannotTakeTheDirectory) {
  TempDir dir;
  auto db = testing::open_ok(dir.path(), testing::small_options());
  EXPECT_EQ(flock_from_another_process(dir / "LOCK"), 1);
  db->close();
  EXPECT_EQ(flock_from_another_process(dir / "LOCK"), 0);
}

TEST(DbOpenTest, OrphanTablesAreDeletedAndOtherFilesKept) {
  TempDir dir;
  std::string live_name;
  {
    auto db = testing::open_ok(dir.path(), testing::small_options());
    ASSERT_TRUE(db->put(1, "k", "v"));
    ASSERT_TRUE(db->flush(1));
    live_name = testing::files_with(dir / "sst", ".sst").at(0);
    db->close();
  }
  const std::vector<std::pair<std::string, bool>> files = {
      {"000123.sst", false}, {"+7.sst", false},          {"notes.sst", true}, {"12a.sst", true},
      {"000123.sst.tmp", true}, {"000777.gsst", true},   {".sst", true},
  };
  for (const auto& [name, kept] : files) testing::write_file(dir / "sst" / name, "orphan");
  auto db = testing::open_ok(dir.path(), testing::small_options());
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(dir / "sst" / name), kept) << name;
  EXPECT_TRUE(fs::exists(dir / "sst" / live_name));
  EXPECT_EQ(testing::get_ok(*db, 1, "k"), "v");
}

TEST(DbOpenTest, NewDatabaseNeverDeletesTablesItFinds) {
  // A directory whose manifest is gone is opened as a new database: the tables in it are
  // not its orphans, and they stay.
  TempDir dir;
  fs::create_directories(dir / "sst");
  testing::write_file(dir / "sst" / "000005.sst", "not ours to delete");
  auto db = testing::open_ok(dir.path(), testing::small_options());
  EXPECT_TRUE(fs::exists(dir / "sst" / "000005.sst"));
}

TEST(DbOpenTest, FileNumbersRiseAboveEveryFileOnDisk) {
  TempDir dir;
  testing::open_ok(dir.path(), testing::small_options())->close();
  testing::write_file(dir / "sst" / "000500.sst", "orphan");
  testing::write_file(dir / "sst" / "000600.gsst", "graph");
  auto db = testing::open_ok(dir.path(), testing::small_options());
  ASSERT_TRUE(db->put(1, "k", "v"));
  ASSERT_TRUE(db->flush(1));
  const auto tables = testing::files_with(dir / "sst", ".sst");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_GT(std::stoull(tables[0]), 600u) << tables[0];
}

TEST(DbOpenTest, UnreadableRecordedTableStaysRecordedAndReadsFail) {
  TempDir dir;
  std::string name;
  {
    auto db = testing::open_ok(dir.path(), testing::small_options());
    ASSERT_TRUE(db->put(1, "k", "v"));
    ASSERT_TRUE(db->flush(1));
    name = testing::files_with(dir / "sst", ".sst").at(0);
    db->close();
  }
  // A symbolic link to itself: its metadata cannot be read, but it is not absent.
  fs::rename(dir / "sst" / name, dir / "saved");
  fs::create_symlink(name, dir / "sst" / name);
  {
    auto db = testing::open_ok(dir.path(), testing::small_options());
    auto value = db->get(1, "k");
    ASSERT_FALSE(value) << "a table that cannot be opened must not read as an absent key";
    EXPECT_EQ(value.error().kind(), DBError::Kind::Io) << value.error().to_string();
    EXPECT_FALSE(db->scan(1, "", "", 0));
    db->close();
  }
  fs::remove(dir / "sst" / name);
  fs::rename(dir / "saved", dir / "sst" / name);
  auto db = testing::open_ok(dir.path(), testing::small_options());
  EXPECT_EQ(testing::get_ok(*db, 1, "k"), "v");
}

TEST(DbOpenTest, WriteAheadLogFilesAreNumberedWithASpare) {
  TempDir dir;
  util::OpenOptions options = testing::small_options();
  options.enable_write_ahead_log = true;
  {
    auto db = testing::open_ok(dir.path(), options);
    EXPECT_EQ(testing::files_with(dir / "wal", ".wal"), (std::vector<std::string>{"000001.wal", "000002.wal"}));
    ASSERT_TRUE(db->put(1, "k", "v"));
    db->close();
  }
  auto db = testing::open_ok(dir.path(), options);
  EXPECT_EQ(testing::files_with(dir / "wal", ".wal"),
            (std::vector<std::string>{"000001.wal", "000002.wal", "000003.wal", "000004.wal"}));
  EXPECT_GT(fs::file_size(dir / "wal" / "000001.wal"), 0u) << "the put was logged";
}

TEST(DbOpenTest, FreezesRotateTheLogAndFlushesDeleteOldLogs) {
  TempDir dir;
  util::OpenOptions options = testing::small_options(64 << 10);
  options.enable_write_ahead_log = true;
  // No compaction: it would merge the flushed tables and bring their count down again.
  options.level0_file_num_compaction_trigger = 1000;
  auto db = testing::open_ok(dir.path(), options);
  const std::string value(1000, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(db->put(1, "key" + std::to_string(i), value));
  // Several freezes happened while the puts ran (admission freezes before a put returns), and
  // nothing freezes after them: once no memtable waits for its flush, every flush is recorded.
  ASSERT_TRUE(testing::wait_until([&] {
    const auto cf = db->memtables()->get_cf(1);
    return cf->immutables.empty() && cf->flushing.empty();
  }));
  EXPECT_GE(testing::sst_files(*db, 1), 3u);
  // Logs below the oldest log a memtable still needs are deleted; that is the active one's.
  const std::uint64_t min_log = db->memtables()->min_log_number();
  EXPECT_GE(min_log, 4u) << "each freeze starts a new log";
  ASSERT_TRUE(testing::wait_until([&] {
    const auto logs = testing::files_with(dir / "wal", ".wal");
    return !logs.empty() && std::stoull(logs.front()) == min_log;
  }));
  db->close();
}

TEST(DbOpenTest, ZeroThreadCountsStartOneThreadOfEachKind) {
  TempDir dir;
  util::OpenOptions options = testing::small_options();
  options.max_background_flushes = 0;
  options.max_background_compactions = 0;
  auto db = testing::open_ok(dir.path(), options);
  // Threads are named "flush-{i}" and "compaction-{i}"; databases of earlier tests may still
  // be ending theirs.
  const auto count = [](std::string_view prefix) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      if (testing::read_file(task.path() / "comm").starts_with(prefix)) ++n;
    }
    return n;
  };
  EXPECT_TRUE(testing::wait_until([&] { return count("flush-") == 1 && count("compaction-") == 1; }))
      << count("flush-") << " flush threads, " << count("compaction-") << " compaction threads";
}

TEST(DbOpenTest, FileManagerTreatsAMissingFileAsDeleted) {
  TempDir dir;
  FileManager files(dir.path());
  EXPECT_TRUE(files.delete_sst(42));
  testing::write_file(dir / "000042.sst", "x");
  EXPECT_TRUE(files.delete_sst(42));
  EXPECT_FALSE(fs::exists(dir / "000042.sst"));
}

// ---- configuration file ----

TEST(DbConfigOpenTest, FaultyConfigurationFileFailsTheOpen) {
  TempDir dir;
  testing::write_file(dir / "config.yaml", "options:\n  write_buffer_size: lots\n");
  auto db = DBImpl::open(dir.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DBError::Kind::Config);
  EXPECT_NE(db.error().to_string().find("options.write_buffer_size"), std::string::npos) << db.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "CURRENT"));
}

TEST(DbConfigOpenTest, YamlBeforeJsonAndRelativeDirectoriesUnderTheDatabase) {
  TempDir dir;
  testing::write_file(dir / "config.yaml", "sst_dir: tables\noptions:\n  level0_stop_writes_trigger: 50\n");
  testing::write_file(dir / "config.json", "{ not json");
  auto db = DBImpl::open(dir.path());
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ((*db)->options().level0_stop_writes_trigger, 50u);
  EXPECT_EQ((*db)->config().sst_dir, dir / "tables");
  ASSERT_TRUE((*db)->put(1, "k", "v"));
  ASSERT_TRUE((*db)->flush(1));
  EXPECT_EQ(testing::files_with(dir / "tables", ".sst").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "sst"));
}

TEST(DbConfigOpenTest, CallerOptionsBypassTheFile) {
  TempDir dir;
  testing::write_file(dir / "config.yaml", "options: [this is not a map]\n");
  util::OpenOptions options;
  options.level0_stop_writes_trigger = 7;
  auto db = DBImpl::open_with_options(dir.path(), options);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ((*db)->options().level0_stop_writes_trigger, 7u);
}

}  // namespace
}  // namespace zududor::db
