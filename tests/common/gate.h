// Gate: threads that pass() it wait until the test opens it, once.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zududor::test_support {

class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace zududor::test_support
