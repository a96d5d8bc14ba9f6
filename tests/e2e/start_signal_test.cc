// The programs as built, each started with its output going into a pipe that is already full,
// so that it stands still at the first line it writes: from its first line on, a program
// catches SIGINT and SIGTERM, and a signal sent while it stands there ends it cleanly once it
// serves, instead of killing it half-started.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "program_env.h"
#include "program_process.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pipe whose buffer is full: whoever writes into it waits until drain() reads it.
class FullPipe {
 public:
  FullPipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '\n');
    while (::write(write_, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(write_, "\n", 1) > 0) {  // the last page's rest, smaller than a chunk
    }
    ::fcntl(write_, F_SETFL, 0);  // the program's writes wait for room
  }
  ~FullPipe() {
    close_writer();
    if (drainer_.joinable()) drainer_.join();
    ::close(read_);
  }

  // A path that opens the writing end in a child forked from this process (which holds the
  // descriptor until it execs).
  fs::path writer_path() const { return fmt::format("/proc/self/fd/{}", write_); }
  void close_writer() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  // Reads everything on a thread until every writer has closed its end.
  void drain() {
    drainer_ = std::thread([this] {
      std::array<char, 4096> buffer{};
      for (ssize_t n; (n = ::read(read_, buffer.data(), buffer.size())) > 0;) text_.append(buffer.data(), n);
    });
  }
  // What was written after the filling; call once the writers have ended.
  std::string text() {
    if (drainer_.joinable()) drainer_.join();
    return text_;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread drainer_;
  std::string text_;
};

// Whether process `pid` runs `binary` and has a handler of its own for `signal`.
bool catches(pid_t pid, const fs::path& binary, int signal) {
  std::error_code error;
  if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), error) != binary) return false;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

TEST(StartSignal, FromTheFirstLineASignalIsHeldAndEndsTheProgramCleanly) {
  db::testing::TempDir dir;
  struct Program {
    std::string name;
    fs::path binary;
    ProgramEnv env;
    std::vector<std::string> args;
    std::string clean_stop;
  };
  const std::vector<Program> programs = {
      {"cartograph", kCartograph, {{"META_ADDR", loopback(free_port())}}, {}, "Cartograph shut down cleanly."},
      {"shardnode",
       kShardnode,
       {},
       {(dir.path() / "standalone").string(), loopback(free_port())},
       "shardnode shut down cleanly."},
      {"gateway",
       kGateway,
       {{"GATEWAY_META", fmt::format("http://{}", loopback(free_port()))},
        {"GATEWAY_ADDR", loopback(free_port())},
        {"GATEWAY_MGMT_ADDR", loopback(free_port())},
        {"GATEWAY_REDIS_ADDR", loopback(free_port())}},
       {},
       "Gateway shut down cleanly."},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    FullPipe output;
    ProgramProcess process(program.binary, clean_env(program.env), output.writer_path(), program.args);
    output.close_writer();
    // The program cannot get past its first line: it must catch the signals by then.
    if (!eventually([&] { return catches(process.pid(), program.binary, SIGTERM) || !process.running(); }, 30s)) {
      ADD_FAILURE() << "the program wrote its first line before it caught SIGTERM";
      continue;
    }
    ASSERT_TRUE(process.running());
    process.signal(SIGTERM);
    output.drain();
    EXPECT_EQ(process.wait(60s), 0);
    const std::string log = output.text();
    EXPECT_NE(log.find("Received SIGTERM, shutting down…"), std::string::npos) << log;
    EXPECT_NE(log.find(program.clean_stop), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zududor::e2e
