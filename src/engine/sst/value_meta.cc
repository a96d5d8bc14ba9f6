/*
 * Turns the real-time clock's seconds and nanoseconds into whole milliseconds, rounding down: 5 s
 * and 7900000 ns give 5007.
 */
#include "engine/sst/value_meta.h"

#include <ctime>

namespace zududor::engine::sst {

std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace zududor::engine::sst
