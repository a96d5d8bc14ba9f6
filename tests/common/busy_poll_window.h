// This process's busy-poll window set for one test case and put back when the object goes, so
// a test walks the polling paths (or the sleeping ones) whatever the machine's default.
#pragma once

#include <chrono>

#include "util/busy_poll.h"

namespace zududor::test_support {

class BusyPollWindow {
 public:
  explicit BusyPollWindow(std::chrono::microseconds window) : saved_(util::busy_poll_window()) {
    util::set_busy_poll_window(window);
  }
  ~BusyPollWindow() { util::set_busy_poll_window(saved_); }
  BusyPollWindow(const BusyPollWindow&) = delete;
  BusyPollWindow& operator=(const BusyPollWindow&) = delete;

 private:
  std::chrono::microseconds saved_;
};

}  // namespace zududor::test_support
