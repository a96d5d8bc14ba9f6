/*
 * Turns clock instants into unsigned counts of nanoseconds, milliseconds or seconds. The
 * wall-clock conversions go through since_epoch(), which clamps before the cast to unsigned, and
 * each wall-clock reading is the matching conversion applied to the current instant.
 * monotonic_millis() reads the steady clock instead and does not clamp.
 */
#include "util/clock.h"

namespace zududor::util {

namespace {

// Time since the epoch, or zero for an instant before it.
std::chrono::nanoseconds since_epoch(std::chrono::system_clock::time_point t) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Without the clamp, an instant 1 ns before the epoch would become 2^64 - 1 once cast to
  // unsigned.
  return d.count() < 0 ? std::chrono::nanoseconds::zero() : d;
}

}  // namespace

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
  // duration_cast truncates, so 1,999,999 ns gives 1 ms.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch(t)).count());
}

std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch(t)).count());
}

std::uint64_t nanos_since_epoch(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(since_epoch(t).count());
}

std::uint64_t now_millis() { return millis_since_epoch(std::chrono::system_clock::now()); }
std::uint64_t now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }
std::uint64_t now_nanos() { return nanos_since_epoch(std::chrono::system_clock::now()); }

std::uint64_t monotonic_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace zududor::util
