// Forks the test's child processes so that they die with the test process, however it ends.
//
// A child asks for SIGKILL when its parent dies (PR_SET_PDEATHSIG). The kernel sends it when
// the thread that forked the child ends, not the process, so every fork happens on one thread
// that lives as long as the test process: a program a test starts from a short-lived thread
// keeps running until the test lets go of it, and a test process that crashes or is killed
// leaves no storage node, catalogue member or gateway running behind it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zududor::e2e {

class Spawner {
 public:
  // Forks; the child runs `in_child`, which must exec or _exit and may only call what is safe
  // after a fork. Returns the child's process id (-1 when the fork failed) in the parent.
  static pid_t fork_child(const std::function<void()>& in_child) { return instance().fork_on_thread(in_child); }

 private:
  Spawner() : thread_([this] { serve(); }) { thread_.detach(); }

  static Spawner& instance() {
    static Spawner* const spawner = new Spawner();  // never destroyed: its thread ends with the process
    return *spawner;
  }

  pid_t fork_on_thread(const std::function<void()>& in_child) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return request_ == nullptr; });  // one fork at a time
    request_ = &in_child;
    result_.reset();
    cv_.notify_all();
    cv_.wait(lock, [&] { return result_.has_value(); });
    const pid_t pid = *result_;
    request_ = nullptr;
    cv_.notify_all();
    return pid;
  }

  void serve() {
    const pid_t parent = ::getpid();
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return request_ != nullptr && !result_.has_value(); });
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent died before the request took effect: the child ends as the signal would
        // have ended it.
        if (::getppid() != parent) ::raise(SIGKILL);
        (*request_)();
        ::_exit(127);
      }
      result_ = pid;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  const std::function<void()>* request_ = nullptr;  // guarded by mutex_
  std::optional<pid_t> result_;                     // guarded by mutex_
  std::thread thread_;
};

}  // namespace zududor::e2e
