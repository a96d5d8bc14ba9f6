// The CPU set that holds a thread to one CPU: the first its current affinity mask allows.
#pragma once

#include <sched.h>

#include <optional>

namespace zududor::test_support {

// Nothing when the calling thread's mask cannot be read.
inline std::optional<cpu_set_t> first_allowed_cpu() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return std::nullopt;
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mask)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return one;
}

}  // namespace zududor::test_support
