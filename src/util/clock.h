// Wall-clock readings as integers since the Unix epoch, for timestamps that are stored or sent
// (branch creation times, expiry times, log file names), and a monotonic reading for
// measuring intervals. A wall clock that reads before the epoch gives 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace zududor::util {

// Milliseconds since the epoch: whole seconds × 1000 + sub-second nanoseconds / 1e6.
std::uint64_t now_millis();
std::uint64_t now_secs();
std::uint64_t now_nanos();

// The conversions behind the readings above, for any wall-clock instant.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point t);
std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point t);
std::uint64_t nanos_since_epoch(std::chrono::system_clock::time_point t);

// Milliseconds on the monotonic clock since an arbitrary fixed point; never goes back.
std::uint64_t monotonic_millis();

}  // namespace zududor::util
