// A database killed at random moments: a child process writes rounds of keys, flushing after
// each round and then noting the round in a progress file; the parent kills it with SIGKILL,
// reopens the database, and finds every value of every noted round. The database must open
// every time, with every table on disk recorded and no output of a cut-short flush or
// compaction left behind (once the compactions that the open itself starts are done).
//
// 50 kills by default; ZUDUDOR_STRESS=1 runs 300. The seed is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_impl.h"
#include "db/db_test_util.h"
#include "program_process.h"

namespace zududor::db {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildEnv = "ZUDUDOR_DB_CRASH_CHILD";
constexpr int kKeysPerRound = 100;
constexpr int kHotKeys = 20;

util::OpenOptions crash_options() {
  util::OpenOptions options;
  options.write_buffer_size = 256 << 10;  // background flushes between the explicit ones
  options.level0_file_num_compaction_trigger = 3;
  options.block_cache_capacity = 4 << 20;
  options.max_background_flushes = 2;
  options.max_background_compactions = 2;
  return options;
}

std::string round_key(std::uint64_t round, int i) { return fmt::format("r{:06}/{:03}", round, i); }
std::string round_value(std::uint64_t round, int i) { return fmt::format("v{}-{}-{}", round, i, std::string(i % 64, 'x')); }

// The last round the progress file notes completely (a torn last line does not count), or -1.
long last_noted_round(const fs::path& progress) {
  std::ifstream in(progress);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  if (const auto end = content.rfind('\n'); end != std::string::npos) {
    content.resize(end);
    const auto start = content.rfind('\n');
    return std::stol(content.substr(start == std::string::npos ? 0 : start + 1));
  }
  return -1;
}

long noted_rounds(const fs::path& progress) {
  std::ifstream in(progress);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  return static_cast<long>(std::count(content.begin(), content.end(), '\n'));
}

// The child: writes rounds forever, continuing after the last noted round.
TEST(DbCrashTest, Child) {
  const char* dir_text = std::getenv(kChildEnv);
  if (dir_text == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  const fs::path dir = dir_text;
  const fs::path progress = dir / "progress";
  auto db = DBImpl::open_with_options(dir / "db", crash_options());
  ASSERT_TRUE(db) << db.error().to_string();
  const int fd = ::open(progress.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::mt19937_64 rng(std::random_device{}());
  for (std::uint64_t round = static_cast<std::uint64_t>(last_noted_round(progress) + 1);; ++round) {
    for (int i = 0; i < kKeysPerRound; ++i) {
      if (i % 10 == 0) {
        engine::wal::WriteBatch batch;
        batch.put_with_ttl(1, round_key(round, i), round_value(round, i), 0);
        batch.put_with_ttl(1, fmt::format("hot/{:02}", rng() % kHotKeys), std::to_string(round), 0);
        ASSERT_TRUE((*db)->write(std::move(batch)));
      } else {
        ASSERT_TRUE((*db)->put(1, round_key(round, i), round_value(round, i)));
      }
    }
    ASSERT_TRUE((*db)->flush(1));
    const std::string line = std::to_string(round) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_EQ(::fsync(fd), 0);
  }
}

// The current versions of every column family, which keep their tables on disk while held.
std::vector<engine::version::VersionPtr> current_versions(DBImpl& db) {
  std::vector<engine::version::VersionPtr> versions;
  for (const std::uint32_t cf_id : db.version_set()->column_families()) {
    if (auto version = db.current_version(cf_id)) versions.push_back(std::move(*version));
  }
  return versions;
}

std::set<std::string> table_names(const std::vector<engine::version::VersionPtr>& versions) {
  std::set<std::string> names;
  for (const auto& version : versions) {
    for (std::uint32_t level = 0; level < engine::version::kNumLevels; ++level) {
      for (const auto& file : version->files(level)) names.insert(file->file_name());
    }
  }
  return names;
}

// The tables and pending outputs in the SST directory.
std::set<std::string> names_on_disk(const fs::path& sst_dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(sst_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".sst") || name.ends_with(".pending")) names.insert(name);
  }
  return names;
}

pid_t spawn_child(const fs::path& dir) {
  return e2e::spawn_test_child("DbCrashTest.Child", {{kChildEnv, dir.string()}});
}

TEST(DbCrashTest, FlushedValuesSurviveKills) {
  const char* stress = std::getenv("ZUDUDOR_STRESS");
  const int kills = stress != nullptr && std::string_view(stress) == "1" ? 300 : 50;
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << ", " << kills << " kills\n";
  std::mt19937_64 rng(seed);

  std::string pattern = (fs::temp_directory_path() / "zududor-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path progress = dir / "progress";

  long verified = -1;  // rounds up to this one were found complete
  for (int kill = 0; kill < kills; ++kill) {
    const long before = noted_rounds(progress);
    const pid_t child = spawn_child(dir);
    ASSERT_GT(child, 0);
    // Let it note a few rounds, then kill it at a random moment of the next ones.
    const long wanted = before + 1 + static_cast<long>(rng() % 3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (noted_rounds(progress) < wanted && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended on its own, status " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(noted_rounds(progress), wanted) << "the child made no progress";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20'000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto db = DBImpl::open_with_options(dir / "db", crash_options());
    ASSERT_TRUE(db) << "kill " << kill << ": " << db.error().to_string();
    // The open put every recorded table in place: the tables the versions list are on disk
    // (held here, so no compaction started by the open can delete them meanwhile).
    const fs::path sst_dir = dir / "db" / "sst";
    {
      const std::set<std::string> listed = table_names(current_versions(**db));
      const std::set<std::string> on_disk = names_on_disk(sst_dir);
      for (const std::string& name : listed) EXPECT_TRUE(on_disk.contains(name)) << "kill " << kill << ": " << name;
    }
    // And it deleted everything else that no record keeps: once the compactions it started
    // are done with their outputs and inputs, the directory holds exactly the listed tables
    // and no pending output. A leftover of the killed run would stay for good.
    std::set<std::string> listed;
    std::set<std::string> on_disk;
    ASSERT_TRUE(testing::wait_until([&] {
      listed = table_names(current_versions(**db));
      on_disk = names_on_disk(sst_dir);
      return listed == on_disk;
    })) << "kill " << kill << ": on disk " << fmt::format("{}", fmt::join(on_disk, " ")) << "; listed "
        << fmt::format("{}", fmt::join(listed, " "));
    const long last = last_noted_round(progress);
    for (long round = verified + 1; round <= last; ++round) {
      for (int i = 0; i < kKeysPerRound; ++i) {
        auto value = (*db)->get(1, round_key(round, i));
        ASSERT_TRUE(value) << value.error().to_string();
        ASSERT_EQ(*value, round_value(round, i)) << "kill " << kill << " round " << round << " key " << i;
      }
    }
    // Earlier rounds stay too (a sample, checked after every kill).
    for (int s = 0; s < 20 && last >= 0; ++s) {
      const long round = static_cast<long>(rng() % static_cast<std::uint64_t>(last + 1));
      const int i = static_cast<int>(rng() % kKeysPerRound);
      ASSERT_EQ((*db)->get(1, round_key(round, i)).value(), round_value(round, i)) << "kill " << kill;
    }
    verified = last;
    (*db)->close();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zududor::db
