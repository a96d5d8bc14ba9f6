// Running a server out of file descriptors, for tests of accept loops, and reading what the
// process writes to standard error meanwhile (opening a file to capture it would need a
// descriptor).
//
//   StderrPipe log;                        // made while descriptors remain
//   {
//     DescriptorShortage shortage;         // from here no descriptor can be opened
//     ... connect beforehand, let the server fail to accept ...
//     log.wait_for("accept error");
//   }                                      // the limit is back
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace zududor::test_support {

// Lowers the process's soft limit of open files to its lowest free descriptor number, so that
// opening any descriptor fails with EMFILE; the destructor restores the limit.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(STDIN_FILENO);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorShortage() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
};

// Sends standard error into a pipe for the life of the object.
class StderrPipe {
 public:
  StderrPipe() {
    ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Reads what was written until it contains `text` `times` times; false when it has not
  // within 60 s.
  bool wait_for(std::string_view text, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (occurrences(text) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds_[0], buffer, sizeof(buffer));
      if (n > 0) written_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int occurrences(std::string_view text) const {
    int count = 0;
    for (auto at = written_.find(text); at != std::string::npos; at = written_.find(text, at + text.size())) ++count;
    return count;
  }

  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string written_;
};

}  // namespace zududor::test_support
