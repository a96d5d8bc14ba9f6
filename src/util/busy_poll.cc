/*
 * Holds one process-wide polling window in an atomic and detects when a polling thread should give
 * up its CPU. Pollers read the window once per poll, so a change affects later polls only. A
 * yielder compares the kernel's switch count for its thread with the count taken at construction.
 */
#include "util/busy_poll.h"

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>

#include "util/cpus.h"
#include "util/env.h"

namespace zududor::util {

namespace {

std::atomic<std::int64_t>& window_us() {
  // Built on first use, even when that use is a set, which then overwrites the default.
  static std::atomic<std::int64_t> window{default_busy_poll_window(usable_cpus()).count()};
  return window;
}

// Times this thread was switched out while it could have gone on running: by a yield that ran
// another thread, or by preemption.
long involuntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

}  // namespace

std::chrono::microseconds busy_poll_window() {
  return std::chrono::microseconds(window_us().load(std::memory_order_relaxed));
}

void set_busy_poll_window(std::chrono::microseconds window) {
  window_us().store(window.count(), std::memory_order_relaxed);
}

std::chrono::microseconds default_busy_poll_window(std::size_t cpus) {
  return cpus >= kBusyPollMinCpus ? kDefaultBusyPollWindow : std::chrono::microseconds(0);
}

std::expected<void, std::string> use_busy_poll_from_env() {
  auto window = env::number_setting(kBusyPollSetting, env::var(kBusyPollSetting),
                                    default_busy_poll_window(usable_cpus()).count(), 0, kMaxBusyPollWindow.count());
  // A refused value leaves the current window unchanged.
  if (!window) return std::unexpected(window.error());
  set_busy_poll_window(std::chrono::microseconds(*window));
  return {};
}

CpuYielder::CpuYielder() : switches_(involuntary_switches()) {}

bool CpuYielder::yield() {
  sched_yield();
  // The baseline is never refreshed, so after one false every later call is false too; call this
  // on the constructing thread, since counts are per thread.
  return involuntary_switches() == switches_;
}

}  // namespace zududor::util
