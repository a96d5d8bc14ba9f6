// The number of CPUs this process may run on: the CPUs of the calling thread's affinity mask
// (what taskset, cgroup cpusets and container limits on cpusets leave it), not every CPU the
// machine has. Thread counts sized from it stay within the CPUs the threads can use.
#pragma once

#include <cstddef>

namespace zududor::util {

// At least 1. Falls back to the machine's CPU count when the mask cannot be read.
std::size_t usable_cpus();

}  // namespace zududor::util
