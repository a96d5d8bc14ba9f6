// Opening a database: its directory layout, the lock, the configuration file, orphan cleanup,
// file numbers, and recorded files that are missing or cannot be checked.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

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

// Every file of a directory, name -> size.
std::map<std::string, std::uintmax_t> listing(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files.emplace(entry.path().filename().string(), entry.file_size());
  }
  return files;
}

// A database with one table in cf_user and, when `dropped_table` is given, a dropped family
// whose table is still on disk (its name is returned there).
void database_with_a_dropped_family(const fs::path& path, std::string* dropped_table = nullptr) {
  auto db = testing::open_ok(path, testing::small_options());
  ASSERT_TRUE(db->put(1, "k", "v"));
  ASSERT_TRUE(db->flush(1));
  if (dropped_table != nullptr) {
    const auto before = testing::files_with(path / "sst", ".sst");
    auto cf = db->create_column_family("gone", nullptr);
    ASSERT_TRUE(cf) << cf.error().to_string();
    ASSERT_TRUE(db->put((*cf)->id(), "g", "v"));
    ASSERT_TRUE(db->flush((*cf)->id()));
    ASSERT_TRUE(db->drop_column_family((*cf)->id()));
    const auto after = testing::files_with(path / "sst", ".sst");
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const std::string& name : after) {
      if (std::find(before.begin(), before.end(), name) == before.end()) *dropped_table = name;
    }
  }
  db->close();
}

TEST(DbOpenTest, ObsoleteFilesAreDeletedAtOpenAndOtherFilesKept) {
  TempDir dir;
  std::string dropped;
  database_with_a_dropped_family(dir.path(), &dropped);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fs::exists(dir / "sst" / dropped)) << "a dropped family's tables stay until the next open";
  const std::vector<std::pair<std::string, bool>> files = {
      {"000123.sst.pending", false}, {"000124.gsst.pending", false},  // outputs a crash cut short
      {"notes.sst", true}, {"12a.sst", true}, {"000123.sst.tmp", true}, {".sst", true}, {"7.pending", true},
  };
  for (const auto& [name, kept] : files) testing::write_file(dir / "sst" / name, "orphan");
  auto db = testing::open_ok(dir.path(), testing::small_options());
  ASSERT_TRUE(db);
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(dir / "sst" / name), kept) << name;
  EXPECT_FALSE(fs::exists(dir / "sst" / dropped));
  EXPECT_EQ(testing::get_ok(*db, 1, "k"), "v");
}

// A table under its final name was recorded by a durable manifest record. If no intact record
// lists or removed it, the manifest lost records: the open is refused and every file stays.
TEST(DbOpenTest, TableTheManifestDoesNotAccountForFailsTheOpen) {
  for (const char* name : {"000123.sst", "+7.sst", "000777.gsst"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    database_with_a_dropped_family(dir.path());
    if (HasFatalFailure()) return;
    testing::write_file(dir / "sst" / name, "unrecorded");
    const auto files = listing(dir / "sst");
    const auto manifest = testing::read_file(dir / "manifest" / "MANIFEST-000001");
    auto db = DBImpl::open_with_options(dir.path(), testing::small_options());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DBError::Kind::Corruption) << db.error().to_string();
    EXPECT_NE(db.error().message().find(name), std::string::npos) << db.error().to_string();
    EXPECT_EQ(listing(dir / "sst"), files);
    EXPECT_EQ(testing::read_file(dir / "manifest" / "MANIFEST-000001"), manifest);
  }
}

TEST(DbOpenTest, DirectoryWithTablesButNoManifestIsRefused) {
  // Tables without a manifest belong to a database whose manifest is lost: creating a new,
  // empty one over them would hide them and later count them as orphans.
  TempDir dir;
  fs::create_directories(dir / "sst");
  testing::write_file(dir / "sst" / "000005.sst", "not ours to delete");
  auto db = DBImpl::open_with_options(dir.path(), testing::small_options());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DBError::Kind::Corruption) << db.error().to_string();
  EXPECT_TRUE(fs::exists(dir / "sst" / "000005.sst"));
  EXPECT_FALSE(fs::exists(dir / "CURRENT"));
}

TEST(DbOpenTest, FileNumbersRiseAboveEveryFileOnDisk) {
  TempDir dir;
  testing::open_ok(dir.path(), testing::small_options())->close();
  testing::write_file(dir / "sst" / "000500.sst.pending", "cut short");
  testing::write_file(dir / "sst" / "000600.gsst.pending", "cut short");
  auto db = testing::open_ok(dir.path(), testing::small_options());
  ASSERT_TRUE(db->put(1, "k", "v"));
  ASSERT_TRUE(db->flush(1));
  const auto tables = testing::files_with(dir / "sst", ".sst");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_GT(std::stoull(tables[0]), 600u) << tables[0];
}

// A recorded table that is missing, or whose metadata cannot be read, fails the open: dropping
// it from the versions would lose its data without anyone seeing it missing.
TEST(DbOpenTest, RecordedTableMissingOrUncheckableFailsTheOpen) {
  TempDir dir;
  database_with_a_dropped_family(dir.path());
  if (HasFatalFailure()) return;
  const std::string name = testing::files_with(dir / "sst", ".sst").at(0);
  fs::rename(dir / "sst" / name, dir / "saved");
  {
    auto db = DBImpl::open_with_options(dir.path(), testing::small_options());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DBError::Kind::Corruption) << db.error().to_string();
    EXPECT_NE(db.error().message().find(name), std::string::npos) << db.error().to_string();
  }
  // A symbolic link to itself: its metadata cannot be read, but it is not absent.
  fs::create_symlink(name, dir / "sst" / name);
  {
    auto db = DBImpl::open_with_options(dir.path(), testing::small_options());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DBError::Kind::Io) << db.error().to_string();
  }
  fs::remove(dir / "sst" / name);
  fs::rename(dir / "saved", dir / "sst" / name);
  auto db = testing::open_ok(dir.path(), testing::small_options());
  ASSERT_TRUE(db);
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
