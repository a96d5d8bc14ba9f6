// The machine figures of the node statistics, read from a proc tree the test writes, on a
// clock the test moves.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <fstream>

#include "db/db_test_util.h"
#include "network/service/system_stats.h"

namespace zududor::network::service {
namespace {

class SystemStatsTest : public ::testing::Test {
 protected:
  SystemStatsTest() {
    std::filesystem::create_directories(dir / "self");
    write_cpu(100, 900);
    write_memory(8000, 3000);
    // One disk, mounted twice (counted once), a mount point with a blank, and pseudo file
    // systems that are no disks.
    std::filesystem::create_directories(dir / "disk two");
    std::ofstream(dir / "self" / "mounts") << "proc /proc proc rw 0 0\n"
                                           << "/dev/vda " << dir.path().string() << " ext4 rw 0 0\n"
                                           << "/dev/vda " << (dir / "disk\\040two").string() << " ext4 rw 0 0\n"
                                           << "tmpfs /dev/shm tmpfs rw 0 0\n";
    cache.emplace(dir.path(), [this] { return now; });
  }

  // busy and idle jiffies spread over the fields of the "cpu" line.
  void write_cpu(std::uint64_t busy, std::uint64_t idle) {
    std::ofstream(dir / "stat") << "cpu  " << busy / 2 << " 0 " << busy - busy / 2 << " " << idle - 10
                                << " 10 0 0 0 0 0\ncpu0 1 2 3 4\n";
  }
  void write_memory(std::uint64_t total_kib, std::uint64_t available_kib) {
    std::ofstream(dir / "meminfo") << "MemTotal:       " << total_kib << " kB\nMemFree:  1 kB\nMemAvailable:   "
                                   << available_kib << " kB\n";
  }

  db::testing::TempDir dir;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::optional<SystemStatsCache> cache;  // made once the files exist
};

TEST_F(SystemStatsTest, ReadsAtMostOnceASecond) {
  SystemStats first = cache->get();
  EXPECT_EQ(first.cpu_usage_percent, 0.0);  // one reading: no interval yet
  EXPECT_EQ(first.memory_total_bytes, 8000u * 1024);
  EXPECT_EQ(first.memory_used_bytes, 5000u * 1024);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  EXPECT_EQ(first.disk_total_bytes, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);  // counted once
  EXPECT_LE(first.disk_used_bytes, first.disk_total_bytes);

  write_cpu(400, 1600);  // 300 busy of 1000 jiffies since the first reading
  write_memory(8000, 2000);
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(cache->get(), first);

  now += std::chrono::milliseconds(1);
  const SystemStats second = cache->get();
  EXPECT_DOUBLE_EQ(second.cpu_usage_percent, 30.0);
  EXPECT_EQ(second.memory_used_bytes, 6000u * 1024);
  EXPECT_EQ(second.disk_total_bytes, first.disk_total_bytes);
}

TEST(SystemStatsOfThisMachine, AreReadFromProc) {
  const SystemStats stats = collect_system_stats();
  EXPECT_GT(stats.memory_total_bytes, 0u);
  EXPECT_LE(stats.memory_used_bytes, stats.memory_total_bytes);
  EXPECT_GE(stats.cpu_usage_percent, 0.0);
  EXPECT_LE(stats.cpu_usage_percent, 100.0);
  EXPECT_EQ(collect_system_stats(), stats);  // within the second
}

}  // namespace
}  // namespace zududor::network::service
