// The programs a test starts die with the test process, also when it is killed: a test
// process that crashes must not leave storage nodes, catalogue members or gateways running
// that load the machine under the tests after it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "program_process.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kChildEnv[] = "ZUDUDOR_SPAWNER_CHILD";

// The child: starts a long sleep from a thread that ends at once, reports the sleeper's
// process id, and waits to be killed.
TEST(SpawnerChild, StartsASleeper) {
  const char* folder = std::getenv(kChildEnv);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of Spawner.ProgramsDieWithTheTestProcess";
  std::unique_ptr<ProgramProcess> sleeper;
  std::thread([&] {
    sleeper = std::make_unique<ProgramProcess>("/bin/sleep", std::map<std::string, std::optional<std::string>>{},
                                               fs::path(folder) / "sleep.log", std::vector<std::string>{"1000"});
  }).join();
  { std::ofstream(fs::path(folder) / "pid.new") << sleeper->pid(); }
  fs::rename(fs::path(folder) / "pid.new", fs::path(folder) / "pid");
  for (;;) ::pause();
}

TEST(Spawner, ProgramsDieWithTheTestProcess) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  const fs::path folder = fs::temp_directory_path() / ("spawner-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Orphans of this process's children become its own, so that it can tell how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t child = spawn_test_child("SpawnerChild.StartsASleeper", {{kChildEnv, folder.string()}});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "pid"); }));
  pid_t sleeper = 0;
  std::ifstream(folder / "pid") >> sleeper;
  ASSERT_GT(sleeper, 0);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  bool ended = false;
  EXPECT_TRUE(eventually([&] {
    if (::waitpid(sleeper, &status, WNOHANG) != sleeper) return false;
    ended = true;
    return true;
  })) << "the program outlived the test process that started it";
  if (ended) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, &status, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace zududor::e2e
