// Agent branches killed at random moments: a child process forks branches, writes on them,
// merges and discards them, and notes in a journal what it is about to do and what returned;
// the parent kills it with SIGKILL, reopens the database and the branch manager, and checks
// the journal against what came back:
//   - every fork, merge and discard that returned is there (they are durable on return);
//   - a branch is Merged or Discarded only if the journal shows that call began;
//   - a Merged branch's main data holds every value written on it in the life of the child
//     that merged it (writes of an earlier life may be lost with that life: branch writes are
//     not flushed), and no branch's keys reach the main data before its merge began;
//   - no branch id is handed out twice.
//
// 8 kills by default; ZUDUDOR_STRESS=1 runs 100. The seed is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/fork/fork_manager.h"
#include "db/db_impl.h"
#include "program_process.h"

namespace zududor::agent::fork {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildEnv = "ZUDUDOR_BRANCH_CRASH_CHILD";
constexpr std::uint32_t kDataCf = 1;  // the main data the merges copy into
constexpr std::string_view kBranchCfName = "branches";

util::OpenOptions crash_options() {
  util::OpenOptions options;
  options.write_buffer_size = 64 << 10;  // background flushes of the branch data between merges
  options.level0_file_num_compaction_trigger = 4;
  options.block_cache_capacity = 4 << 20;
  options.max_background_flushes = 2;
  options.max_background_compactions = 2;
  return options;
}

std::string data_key(std::uint64_t branch, std::uint64_t n) { return fmt::format("b{:06}/{:08}", branch, n); }
std::string data_value(std::uint64_t branch, std::uint64_t n) {
  return fmt::format("v{}-{}-{}", branch, n, std::string(n % 700, 'x'));
}

std::optional<std::uint32_t> branch_cf_of(db::DBImpl& db) {
  for (const db::CfStats& cf : db.get_stats()) {
    if (cf.cf_name == kBranchCfName) return cf.cf_id;
  }
  return std::nullopt;
}

// The complete lines of the journal (a torn last line does not count), each split in words.
std::vector<std::vector<std::string>> read_journal(const fs::path& path) {
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  content.resize(content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1);
  std::vector<std::vector<std::string>> lines;
  std::istringstream stream(content);
  for (std::string line; std::getline(stream, line);) {
    std::istringstream words(line);
    std::vector<std::string> split;
    for (std::string word; words >> word;) split.push_back(word);
    lines.push_back(std::move(split));
  }
  return lines;
}

// The child: one life of branch work, until it is killed. Journal lines:
//   life                      a new child started
//   forked ID PARENT          fork_from returned ID
//   put ID N                  branch_put of data_key(ID, N) returned
//   merging ID / merged ID    merge_branch is called / returned
//   discarding ID / discarded ID
TEST(BranchCrashTest, Child) {
  const char* dir_text = std::getenv(kChildEnv);
  if (dir_text == nullptr) GTEST_SKIP() << "runs only as the branch crash test's child";
  const fs::path dir = dir_text;
  auto opened = db::DBImpl::open_with_options(dir / "db", crash_options());
  ASSERT_TRUE(opened) << opened.error().to_string();
  const std::shared_ptr<db::DBImpl> db = std::move(*opened);
  const auto branch_cf = branch_cf_of(*db);
  ASSERT_TRUE(branch_cf);
  auto forks = ForkManager::open(db, *branch_cf);
  ASSERT_TRUE(forks) << forks.error().to_string();

  const fs::path journal_path = dir / "journal";
  // Put numbers continue past every earlier life's, so every value is written once.
  std::uint64_t next_n = read_journal(journal_path).size() * 1000;
  // A process kill keeps what write() handed to the kernel: no fsync needed.
  const int journal = ::open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(journal, 0);
  const auto note = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(journal, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  note("life");

  std::vector<std::uint64_t> active;
  for (const BranchMeta& m : (*forks)->list_branches()) {
    if (m.status == BranchStatus::Active) active.push_back(m.id);
  }
  std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    const std::uint64_t dice = rng() % 100;
    if (active.size() < 2 || dice < 15) {
      const std::uint64_t parent = active.empty() || rng() % 4 != 0 ? 0 : active[rng() % active.size()];
      auto id = (*forks)->fork_from(parent, "crash");
      ASSERT_TRUE(id) << id.error().to_string();
      note(fmt::format("forked {} {}", *id, parent));
      active.push_back(*id);
      continue;
    }
    const std::size_t pick = rng() % active.size();
    const std::uint64_t branch = active[pick];
    if (dice < 75) {
      const std::uint64_t n = next_n++;
      ASSERT_TRUE((*forks)->branch_put(branch, kDataCf, data_key(branch, n), data_value(branch, n)));
      note(fmt::format("put {} {}", branch, n));
    } else if (dice < 92) {
      note(fmt::format("merging {}", branch));
      ASSERT_TRUE((*forks)->merge_branch(branch));
      note(fmt::format("merged {}", branch));
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(pick));
    } else {
      note(fmt::format("discarding {}", branch));
      ASSERT_TRUE((*forks)->discard_branch(branch));
      note(fmt::format("discarded {}", branch));
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(pick));
    }
  }
}

pid_t spawn_child(const fs::path& dir) {
  return e2e::spawn_test_child("BranchCrashTest.Child", {{kChildEnv, dir.string()}});
}

// What the journal says about one branch.
struct Journaled {
  bool forked = false;
  bool merging = false, merged = false, discarding = false, discarded = false;
  int merging_life = -1;
  std::vector<std::pair<int, std::uint64_t>> puts;  // (life, put number)
};

// Checks the reopened database against the whole journal; failures name the kill.
void check_against_journal(db::DBImpl& db, const ForkManager& forks, const fs::path& journal, int kill) {
  std::map<std::uint64_t, Journaled> branches;
  std::uint64_t highest_fork = 0;
  int life = -1;
  for (const auto& line : read_journal(journal)) {
    ASSERT_FALSE(line.empty());
    if (line[0] == "life") {
      ++life;
      continue;
    }
    ASSERT_GE(line.size(), 2u);
    const std::uint64_t id = std::stoull(line[1]);
    Journaled& b = branches[id];
    if (line[0] == "forked") {
      ASSERT_FALSE(b.forked) << "kill " << kill << ": branch id " << id << " handed out twice";
      ASSERT_GT(id, highest_fork) << "kill " << kill << ": branch ids go up";
      highest_fork = id;
      b.forked = true;
    } else if (line[0] == "put") {
      b.puts.emplace_back(life, std::stoull(line[2]));
    } else if (line[0] == "merging") {
      b.merging = true;
      b.merging_life = life;
    } else if (line[0] == "merged") {
      b.merged = true;
    } else if (line[0] == "discarding") {
      b.discarding = true;
    } else if (line[0] == "discarded") {
      b.discarded = true;
    }
  }

  std::map<std::uint64_t, BranchStatus> status;
  for (const BranchMeta& m : forks.list_branches()) status[m.id] = m.status;
  for (const auto& [id, b] : branches) {
    SCOPED_TRACE(fmt::format("kill {}, branch {}", kill, id));
    const auto it = status.find(id);
    if (b.forked || b.merged || b.discarded) {
      ASSERT_NE(it, status.end()) << "a returned fork was lost";
    }
    if (it == status.end()) continue;
    const BranchStatus s = it->second;
    if (b.merged) {
      EXPECT_EQ(s, BranchStatus::Merged) << "a returned merge was lost";
    }
    if (b.discarded) {
      EXPECT_EQ(s, BranchStatus::Discarded) << "a returned discard was lost";
    }
    if (s == BranchStatus::Merged) {
      ASSERT_TRUE(b.merging) << "Merged without a merge";
    }
    if (s == BranchStatus::Discarded) {
      ASSERT_TRUE(b.discarding) << "Discarded without a discard";
    }

    for (const auto& [put_life, n] : b.puts) {
      auto value = db.get(kDataCf, data_key(id, n));
      ASSERT_TRUE(value) << value.error().to_string();
      if (!b.merging) {
        ASSERT_EQ(*value, std::nullopt) << "put " << n << " reached the main data before any merge";
      } else if (s == BranchStatus::Merged && put_life == b.merging_life) {
        ASSERT_EQ(*value, data_value(id, n)) << "Merged without put " << n;
      } else if (*value) {
        ASSERT_EQ(**value, data_value(id, n));
      }
    }
  }
}

TEST(BranchCrashTest, MergedBranchesKeepTheirDataAcrossKills) {
  const char* stress = std::getenv("ZUDUDOR_STRESS");
  const int kills = stress != nullptr && std::string_view(stress) == "1" ? 100 : 8;
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << ", " << kills << " kills\n";
  std::mt19937_64 rng(seed);

  std::string pattern = (fs::temp_directory_path() / "zududor-branch-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path journal = dir / "journal";
  {
    auto db = db::DBImpl::open_with_options(dir / "db", crash_options());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE((*db)->create_column_family(kBranchCfName, nullptr));
    (*db)->close();
  }

  for (int kill = 0; kill < kills; ++kill) {
    const std::size_t before = read_journal(journal).size();
    const pid_t child = spawn_child(dir);
    ASSERT_GT(child, 0);
    // Let it do some work, then kill it at a random moment of what follows.
    const std::size_t wanted = before + 10 + rng() % 60;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (read_journal(journal).size() < wanted && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child ended on its own, status " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(read_journal(journal).size(), wanted) << "the child made no progress";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20'000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto db = db::DBImpl::open_with_options(dir / "db", crash_options());
    ASSERT_TRUE(db) << "kill " << kill << ": " << db.error().to_string();
    const auto branch_cf = branch_cf_of(**db);
    ASSERT_TRUE(branch_cf);
    {
      auto forks = ForkManager::open(*db, *branch_cf);
      ASSERT_TRUE(forks) << forks.error().to_string();
      check_against_journal(**db, **forks, journal, kill);
    }
    (*db)->close();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) break;
  }
  std::cout << read_journal(journal).size() << " journal lines\n";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zududor::agent::fork
