// A single-member Raft group with its WAL killed at random moments: a child process proposes
// puts and merges from four threads and notes each acknowledged proposal in a progress file;
// the parent kills it with SIGKILL, rebuilds the group over the database (which keeps only
// what it flushed) and checks that every acknowledged write is there exactly once, merge
// operands counted, and that no write at all was applied twice. The group compacts its log
// (and so flushes the database) and rewrites its WAL file all the time.
//
// 50 kills by default; ZUDUDOR_STRESS=1 runs 300. The seed is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "program_process.h"
#include "raft/entry_kind.h"
#include "raft/node.h"

namespace zududor::raft {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildEnv = "ZUDUDOR_RAFT_CRASH_CHILD";
constexpr const char* kRoundEnv = "ZUDUDOR_RAFT_CRASH_ROUND";
constexpr std::uint32_t kUserCf = 1;
constexpr int kMergeKeys = 16;
constexpr int kProposers = 4;
// Ids are unique across the child's lives, so that an entry applied twice shows.
constexpr std::uint64_t kIdsPerRound = 1'000'000'000;

util::OpenOptions crash_options() {
  util::OpenOptions options = db::testing::small_options(64 << 10);  // families flush at different moments
  options.level0_file_num_compaction_trigger = 3;
  return options;
}

RaftConfig crash_config(const fs::path& dir) {
  RaftConfig config;
  config.wal_path = wal_path_in(dir);
  config.snapshot_threshold = 300;  // compactions, and the flushes they wait for, all the time
  config.snapshot_keep_entries = 20;
  config.wal_rewrite_min_bytes = 64 << 10;  // and rewrites of the WAL file
  return config;
}

struct Opened {
  std::shared_ptr<db::DBImpl> db;
  std::uint32_t merged_cf = 0;
};

std::expected<Opened, std::string> open_database(const fs::path& dir) {
  const engine::version::MergeOperatorMap operators = {{"merged", std::make_shared<db::testing::AppendOperator>()}};
  auto db = db::DBImpl::open_internal(dir / "db", operators, crash_options());
  if (!db) return std::unexpected(db.error().to_string());
  for (const auto& cf : (*db)->version_set()->get_all_cfds()) {
    if (cf->name() == "merged") return Opened{*db, cf->id()};
  }
  auto created = (*db)->create_column_family("merged", std::make_shared<db::testing::AppendOperator>());
  if (!created) return std::unexpected(created.error().to_string());
  return Opened{*db, (*created)->id()};
}

std::string key_of(std::uint64_t id) { return fmt::format("k/{}", id); }
std::string value_of(std::uint64_t id) { return fmt::format("v{}", id); }
std::string merge_key_of(std::uint64_t id) { return fmt::format("m/{:02}", id % kMergeKeys); }

// The ids of the complete lines of the progress file (a torn last line does not count).
std::vector<std::uint64_t> acknowledged(const fs::path& progress) {
  std::ifstream in(progress);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::uint64_t> ids;
  std::size_t start = 0;
  for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    ids.push_back(std::stoull(content.substr(start, end - start)));
  }
  return ids;
}

// The child: proposes until it is killed.
TEST(RaftCrashTest, Child) {
  const char* dir_text = std::getenv(kChildEnv);
  if (dir_text == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  const fs::path dir = dir_text;
  const std::uint64_t round = std::stoull(std::getenv(kRoundEnv));
  auto opened = open_database(dir);
  ASSERT_TRUE(opened) << opened.error();
  auto built = RaftNode::create(crash_config(dir), opened->db);
  ASSERT_TRUE(built) << built.error();
  built->node.spawn(std::move(built->core));
  const int fd = ::open((dir / "progress").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<std::thread> proposers;
  for (int t = 0; t < kProposers; ++t) {
    proposers.emplace_back([&, t] {
      for (std::uint64_t n = 0;; ++n) {
        const std::uint64_t id = round * kIdsPerRound + n * kProposers + static_cast<std::uint64_t>(t);
        engine::wal::WriteBatch batch;
        batch.put_with_ttl(kUserCf, key_of(id), value_of(id), 0);
        batch.merge_with_ttl(opened->merged_cf, merge_key_of(id), std::to_string(id), 0);
        const ApplyResult answer = built->node.propose(encode_batch_entry(batch));
        if (!answer) std::abort();  // a single-member group refuses nothing
        const std::string line = std::to_string(id) + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
      }
    });
  }
  for (auto& p : proposers) p.join();
}

pid_t spawn_child(const fs::path& dir, int round) {
  return e2e::spawn_test_child("RaftCrashTest.Child", {{kChildEnv, dir.string()}, {kRoundEnv, std::to_string(round)}});
}

// Rebuilds the group over the database and checks every write; the number of acknowledged ids.
void verify(const fs::path& dir, int kill) {
  auto opened = open_database(dir);
  ASSERT_TRUE(opened) << "kill " << kill << ": " << opened.error();
  auto built = RaftNode::create(crash_config(dir), opened->db);
  ASSERT_TRUE(built) << "kill " << kill << ": " << built.error();
  RaftNode node = built->node;
  node.spawn(std::move(built->core));
  ASSERT_TRUE(db::testing::wait_until([&] {
    const RaftStatus s = node.status();
    return s.running && s.last_applied == s.commit_index;
  })) << "kill " << kill << ": the log was not replayed";

  db::DBImpl& db = *opened->db;
  std::map<std::string, std::vector<std::uint64_t>> acked_operands;
  for (const std::uint64_t id : acknowledged(dir / "progress")) {
    ASSERT_EQ(db::testing::get_ok(db, kUserCf, key_of(id)), value_of(id)) << "kill " << kill << " id " << id;
    acked_operands[merge_key_of(id)].push_back(id);
  }
  for (int k = 0; k < kMergeKeys; ++k) {
    const std::string key = merge_key_of(static_cast<std::uint64_t>(k));
    const std::string merged = db::testing::get_ok(db, opened->merged_cf, key).value_or("");
    std::map<std::uint64_t, int> seen;
    for (std::size_t start = 0; start < merged.size();) {
      const std::size_t end = std::min(merged.find(',', start), merged.size());
      ++seen[std::stoull(merged.substr(start, end - start))];
      start = end + 1;
    }
    for (const auto& [id, count] : seen) ASSERT_EQ(count, 1) << "kill " << kill << ": operand " << id << " applied twice";
    for (const std::uint64_t id : acked_operands[key]) {
      ASSERT_TRUE(seen.contains(id)) << "kill " << kill << ": acknowledged operand " << id << " lost";
    }
  }
  node.close();
  opened->db->close();
}

TEST(RaftCrashTest, AcknowledgedWritesSurviveKillsExactlyOnce) {
  const char* stress = std::getenv("ZUDUDOR_STRESS");
  const int kills = stress != nullptr && std::string_view(stress) == "1" ? 300 : 50;
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << ", " << kills << " kills\n";
  std::mt19937_64 rng(seed);

  db::testing::TempDir dir;
  const fs::path progress = dir / "progress";
  for (int kill = 0; kill < kills; ++kill) {
    const std::size_t before = acknowledged(progress).size();
    const pid_t child = spawn_child(dir.path(), kill);
    ASSERT_GT(child, 0);
    // Let it acknowledge some proposals, then kill it at a random moment of the next ones.
    const std::size_t wanted = before + 1 + rng() % 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (acknowledged(progress).size() < wanted && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended on its own, status " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(acknowledged(progress).size(), wanted) << "the child made no progress";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20'000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    verify(dir.path(), kill);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zududor::raft
