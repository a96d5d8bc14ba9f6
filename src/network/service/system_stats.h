// The machine figures a storage node reports in its statistics: system-wide CPU use, memory,
// and the space of the mounted disks, read from the operating system at most once a second.
//
// Sources (Linux): CPU use from the "cpu" line of /proc/stat, as the share of non-idle time
// (idle and iowait count as idle) between the last two readings, 0 until there are two;
// memory from MemTotal and MemAvailable of /proc/meminfo; disks are the mounts listed in
// /proc/self/mounts whose source is a device under /dev/ (or the overlay root of a
// container), each file system counted once, with total and available space from statvfs.
// A figure that cannot be read is 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

namespace zududor::network::service {

struct SystemStats {
  double cpu_usage_percent = 0;
  std::uint64_t memory_used_bytes = 0;   // total minus available
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;     // sum over the disks of total minus available
  std::uint64_t disk_total_bytes = 0;

  friend bool operator==(const SystemStats&, const SystemStats&) = default;
};

class SystemStatsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads the figures once now. `proc` is where the proc file system is mounted.
  explicit SystemStatsCache(std::filesystem::path proc = "/proc", Clock clock = &std::chrono::steady_clock::now);

  // The cached figures, read again first when a whole second or more has passed since the
  // last reading. Callers serialise on the cache's mutex.
  SystemStats get();

 private:
  void refresh();  // mutex_ held

  const std::filesystem::path proc_;
  const Clock clock_;
  std::mutex mutex_;
  SystemStats figures_;
  std::chrono::steady_clock::time_point refreshed_at_;
  // The CPU counters of the last reading: busy and total jiffies.
  std::uint64_t cpu_busy_ = 0;
  std::uint64_t cpu_total_ = 0;
  bool cpu_read_ = false;
};

// The process-wide cache over /proc, created on first use.
SystemStats collect_system_stats();

}  // namespace zududor::network::service
