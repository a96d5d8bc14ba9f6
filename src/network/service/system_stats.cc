/*
 * Reads CPU, memory and disk figures from the proc files and statvfs, and keeps them for a second
 * so that frequent callers share one reading. CPU usage is the change between two readings of
 * running counters, so the cache also keeps the previous counters, and the first refresh only sets
 * that baseline. The mutex guards figures and counters alike, and refresh runs with it held.
 */
#include "network/service/system_stats.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zududor::network::service {
namespace {

// The "cpu" line of /proc/stat as (busy, total) jiffies.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_cpu(const std::filesystem::path& proc) {
  std::ifstream in(proc / "stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  std::vector<std::uint64_t> fields;
  // Stopping at eight keeps the guest columns out of the total.
  for (std::uint64_t value; fields.size() < 8 && in >> value;) fields.push_back(value);
  if (fields.size() < 4) return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest time is already in user and nice)
  std::uint64_t total = 0;
  for (const std::uint64_t value : fields) total += value;
  // With fields 100 0 50 800 50, total is 1000 and idle 850, so busy is 150.
  const std::uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  return std::pair(total - idle, total);
}

// MemTotal and MemAvailable of /proc/meminfo, in bytes.
std::pair<std::uint64_t, std::uint64_t> read_memory(const std::filesystem::path& proc) {
  std::ifstream in(proc / "meminfo");
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    if (!(fields >> name >> kib)) continue;
    if (name == "MemTotal:") total = kib * 1024;
    if (name == "MemAvailable:") available = kib * 1024;
  }
  return {total, available};
}

// A mount point as /proc/self/mounts writes it: blanks, tabs, newlines and backslashes as
// octal escapes.
std::string unescape_mount_path(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash: "a\040b" becomes "a b", as octal 040 is 32, a
    // space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Total and available bytes over the mounted disks, each file system once.
std::pair<std::uint64_t, std::uint64_t> read_disks(const std::filesystem::path& proc) {
  std::ifstream in(proc / "self" / "mounts");
  std::set<dev_t> seen;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string source, target, type;
    if (!(fields >> source >> target >> type)) continue;
    if (!source.starts_with("/dev/") && type != "overlay") continue;
    const std::string path = unescape_mount_path(target);
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(path.c_str(), &st) != 0 || ::statvfs(path.c_str(), &vfs) != 0) continue;
    // Bind mounts repeat a device number. It is recorded only after both calls succeed, so a
    // failed mount point does not hide another one of the same file system.
    if (!seen.insert(st.st_dev).second) continue;
    total += static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // f_bavail leaves out blocks reserved for root, so those count as used.
    available += static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  return {total, available};
}

}  // namespace

SystemStatsCache::SystemStatsCache(std::filesystem::path proc, Clock clock)
    : proc_(std::move(proc)), clock_(std::move(clock)) {
  std::lock_guard lock(mutex_);
  refresh();
}

SystemStats SystemStatsCache::get() {
  std::lock_guard lock(mutex_);
  if (clock_() - refreshed_at_ >= std::chrono::seconds(1)) refresh();
  return figures_;
}

void SystemStatsCache::refresh() {
  // An unreadable CPU line keeps the last percentage and baseline.
  if (const auto cpu = read_cpu(proc_)) {
    const auto [busy, total] = *cpu;
    // Unsigned differences would wrap if a counter went back, and an unchanged total would divide
    // by zero; the old percentage stays then. Busy 150 to 180 over total 1000 to 1100 gives 30.
    if (cpu_read_ && total > cpu_total_ && busy >= cpu_busy_) {
      figures_.cpu_usage_percent = 100.0 * static_cast<double>(busy - cpu_busy_) / static_cast<double>(total - cpu_total_);
    }
    cpu_busy_ = busy;
    cpu_total_ = total;
    cpu_read_ = true;
  }
  const auto [memory_total, memory_available] = read_memory(proc_);
  figures_.memory_total_bytes = memory_total;
  figures_.memory_used_bytes = memory_total > memory_available ? memory_total - memory_available : 0;
  const auto [disk_total, disk_available] = read_disks(proc_);
  figures_.disk_total_bytes = disk_total;
  figures_.disk_used_bytes = disk_total > disk_available ? disk_total - disk_available : 0;
  // Stamped after the reads, so their duration does not shorten the second.
  refreshed_at_ = clock_();
}

SystemStats collect_system_stats() {
  static SystemStatsCache cache;
  return cache.get();
}

}  // namespace zududor::network::service
