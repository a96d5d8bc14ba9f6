/*
 * Asks the kernel for the affinity mask on each call, with the standard library's count as the
 * fallback.
 */
#include "util/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zududor::util {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zududor::util
