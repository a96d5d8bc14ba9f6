// Busy polling: a thread about to sleep for want of work first keeps checking for it for a short
// window. Waking a sleeping thread costs tens of microseconds here, more once its CPU has gone
// idle (on a virtual machine the CPU itself must be woken first), and a write through the cluster
// crosses about a dozen such hand-offs: under light load they are much of its latency. A thread
// that is polling when its work arrives takes it within microseconds.
//
// Only the gRPC servers' queue threads poll (server_reactor.h): each reads every message of its
// server's connections, so it is woken several times per write. Threads that gather work into
// batches (a Raft core's proposals, a WAL's syncs) sleep at once: polling made them take work
// one piece at a time, and under load that cost more throughput than the wake-ups saved.
//
// Polling costs CPU time, so it is bounded:
// - by the window (ZUDUDOR_BUSY_POLL_US; by default kDefaultBusyPollWindow on machines with at
//   least kBusyPollMinCpus usable CPUs, else 0: off);
// - between checks the poller gives its CPU to any thread that wants it, and it stops polling
//   as soon as one did: CPU is then scarce, and the work it took the CPU from is worth more
//   than the wake-up polling would save.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace zududor::util {

inline constexpr const char* kBusyPollSetting = "ZUDUDOR_BUSY_POLL_US";
inline constexpr std::chrono::microseconds kDefaultBusyPollWindow{1000};
inline constexpr std::size_t kBusyPollMinCpus = 8;
// The longest window ZUDUDOR_BUSY_POLL_US takes.
inline constexpr std::chrono::microseconds kMaxBusyPollWindow{100'000};

// This process's window; 0: threads sleep at once.
std::chrono::microseconds busy_poll_window();
void set_busy_poll_window(std::chrono::microseconds window);
// The window for a machine with `cpus` usable CPUs when ZUDUDOR_BUSY_POLL_US is unset.
std::chrono::microseconds default_busy_poll_window(std::size_t cpus);
// Sets the window from ZUDUDOR_BUSY_POLL_US (microseconds, 0 to kMaxBusyPollWindow), or the
// default for this machine when it is unset; refuses a malformed value, naming the setting.
std::expected<void, std::string> use_busy_poll_from_env();

// Between the checks of a poll: gives this thread's CPU to any other thread that wants it.
class CpuYielder {
 public:
  CpuYielder();
  // Yields; false once another thread has run on this CPU since the yielder was made (this
  // thread was switched out for it): the CPU is wanted.
  bool yield();

 private:
  long switches_;
};

// Calls `ready` until it returns true (then true), the window passes, or another thread wanted
// this CPU (then false: the caller goes to sleep as it would have without polling).
template <class Ready>
bool poll_briefly(Ready&& ready) {
  const std::chrono::microseconds window = busy_poll_window();
  if (window.count() == 0) return false;
  const auto until = std::chrono::steady_clock::now() + window;
  CpuYielder yielder;
  do {
    if (ready()) return true;
    if (!yielder.yield()) return false;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace zududor::util
