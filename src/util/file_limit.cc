#include "util/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>

#include "util/logging/logging.h"

namespace zududor::util {

namespace {

constexpr std::string_view kLogTarget = "zududor::util";

// The most descriptors a process can be allowed: RLIMIT_NOFILE may not exceed it, even when
// the hard limit reads as unlimited.
rlim_t kernel_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  if (in >> value && value > 0) return value;
  return 1 << 20;  // the kernel's default for nr_open
}

}  // namespace

FileLimit raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARN("cannot read the open-file limit: {}", std::strerror(errno));
    return {};
  }
  FileLimit result{limit.rlim_cur, limit.rlim_cur};
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return result;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARN("cannot raise the open-file limit from {} to {}: {}", result.before, target, std::strerror(errno));
    return result;
  }
  result.now = target;
  LOG_INFO("open-file limit raised from {} to {}", result.before, result.now);
  return result;
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

}  // namespace zududor::util
