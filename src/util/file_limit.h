// The process's limit on open file descriptors (RLIMIT_NOFILE). Every accepted connection
// takes a descriptor, so the programs lift the soft limit to the hard one at start; the
// listeners size their default connection caps from the result.
#pragma once

#include <cstdint>

namespace zududor::util {

struct FileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force afterwards
};

// Raises the soft limit to the hard limit (to the kernel's per-process ceiling,
// /proc/sys/fs/nr_open, when the hard limit is unlimited); never lowers it. Logs the change,
// or a warning when the limit cannot be changed (the process goes on with what it has).
FileLimit raise_file_limit();

// The soft limit in force: the number of descriptors the process may hold (a very large value
// when unlimited).
std::uint64_t open_file_limit();

}  // namespace zududor::util
