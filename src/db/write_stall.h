// The level-0 slowdown of memtable admission.
#pragma once

#include <chrono>
#include <cstdint>

namespace zududor::db {

// The wait of one admission pass with `files` level-0 tables, at or above the slowdown
// trigger and below the stop trigger: 50 µs at the slowdown trigger, rising linearly by
// 950 µs over the span between the two triggers (a span of 0 counts as 1).
std::chrono::microseconds slowdown_delay(std::uint64_t files, std::uint64_t slowdown_trigger,
                                         std::uint64_t stop_trigger);

}  // namespace zududor::db
