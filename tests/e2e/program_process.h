// A program of this system run as a child process for an end-to-end test: its environment is
// the test's with some variables set or removed, its standard output and error go to a log
// file, and it is killed when the test lets go of it. With it, what the end-to-end tests
// share: free loopback ports, waiting on a condition, running a shell command.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/free_port.h"
#include "common/shell_command.h"
#include "spawner.h"

extern char** environ;

namespace zududor::e2e {

using test_support::free_port;

// Polls `condition` until it holds or `limit` passes; true when it held.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using test_support::run_command;

// Re-executes this test binary as a child that runs only the test `test_name`, with the settings
// `env` added, logging off and its output discarded, so that a crash test can kill it at any
// moment. Returns the child's process id.
inline pid_t spawn_test_child(const std::string& test_name, const std::map<std::string, std::string>& env) {
  std::string filter = "--gtest_filter=" + test_name;  // made before the fork: the child only execs
  return Spawner::fork_child([&] {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("ZUDUDOR_LOG", "off", 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    ::execv("/proc/self/exe", argv);
  });
}

// The peak resident memory of process `pid` (VmHWM) in bytes; 0 when it cannot be read.
inline std::size_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class ProgramProcess {
 public:
  // `env`: variables to set (a value) or remove (nullopt); `args`: the command line after the
  // program's name.
  ProgramProcess(const std::filesystem::path& binary, const std::map<std::string, std::optional<std::string>>& env,
                 std::filesystem::path log, std::vector<std::string> args = {})
      : log_(std::move(log)) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::size_t eq = text.find('=');
      if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = binary.string();
    std::vector<char*> argv{path.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = Spawner::fork_child([&] {
      // A test run in the background inherits SIGINT ignored; the program starts as from a
      // terminal.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execve(path.c_str(), argv.data(), envp.data());
    });
  }
  ~ProgramProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }
  void kill() {
    signal(SIGKILL);
    wait(std::chrono::seconds(60));
  }

  // The exit status (the negated signal number when a signal ended it), or nothing when the
  // process still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace zududor::e2e
