// The order in which the vector LSM store makes its files durable, observed by interposing the
// C library's sync, rename and remove calls in this test binary (every call is passed on).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/vector/lsm_store.h"
#include "vsst_test_util.h"

namespace {

// Guards events. The interposed calls below append to the log and Recording clears and takes it;
// recording is atomic so that it can be tested without the lock.
std::mutex events_mutex;
std::atomic<bool> recording{false};
std::vector<std::string> events;

// Resolves a descriptor through its /proc/self/fd link. readlink adds no terminating null, so the
// length comes from n; a failed lookup gives "?".
std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof(buf));
  return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

void record(std::string event) {
  if (!recording) return;
  std::lock_guard lock(events_mutex);
  events.push_back(std::move(event));
}

// RTLD_NEXT finds the next definition after this binary's own, so a wrapper reaches the C library
// and does not call itself.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The event is logged before the call is passed on, so the log gives the order of calls, not their
// success.
extern "C" int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  record("sync " + fd_path(fd));
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  record("sync " + fd_path(fd));
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  record(std::string("rename ") + from + " " + to);
  return next(from, to);
}

extern "C" int remove(const char* path) {
  static const auto next = real<int (*)(const char*)>("remove");
  record(std::string("remove ") + path);
  return next(path);
}

// Logged under the same word as remove, so the test accepts either call.
extern "C" int unlink(const char* path) {
  static const auto next = real<int (*)(const char*)>("unlink");
  record(std::string("remove ") + path);
  return next(path);
}

namespace zududor::engine::vector {
namespace {

class Recording {
 public:
  Recording() {
    std::lock_guard lock(events_mutex);
    events.clear();
    recording = true;
  }
  // Stops the recording even when a failed ASSERT leaves the scope before take().
  ~Recording() { recording = false; }
  std::vector<std::string> take() {
    recording = false;
    std::lock_guard lock(events_mutex);
    return std::move(events);
  }
};

// Index of the first matching event. A missing one fails the test and yields log.size(), which is
// still fine to compare.
std::size_t position(const std::vector<std::string>& log, const std::string& event) {
  const auto it = std::find(log.begin(), log.end(), event);
  EXPECT_NE(it, log.end()) << "missing: " << event;
  return static_cast<std::size_t>(it - log.begin());
}

TEST(VectorLsmStoreDurabilityTest, FilesAreSyncedBeforeTheRenameAndTheDirectoryAfter) {
  test_util::TempDir temp;
  // The links in /proc/self/fd hold resolved paths, so a symlink in the temporary path would keep
  // the expected strings from matching.
  const std::string dir = std::filesystem::canonical(temp.path()).string();
  VectorLsmConfig config;
  config.dim = 1;
  config.level_file_limit = 2;
  auto store = VectorLsmStore::create(dir, "idx", config);
  ASSERT_TRUE(store);

  std::vector<std::string> flush_log;
  {
    Recording rec;
    ASSERT_TRUE((*store)->put_vector(1, std::vector<float>{1}));
    ASSERT_TRUE((*store)->flush());
    flush_log = rec.take();
  }
  const std::string tmp1 = dir + "/idx_000001.vsst2.tmp";
  const std::string file1 = dir + "/idx_000001.vsst2";
  const std::size_t data_synced = position(flush_log, "sync " + tmp1);
  const std::size_t renamed = position(flush_log, "rename " + tmp1 + " " + file1);
  const std::size_t dir_synced = position(flush_log, "sync " + dir);
  // Were the name durable before the data, a crash could leave a complete name on incomplete
  // contents. Syncing the directory then makes the rename itself last.
  EXPECT_LT(data_synced, renamed);
  EXPECT_LT(renamed, dir_synced);

  ASSERT_TRUE((*store)->put_vector(2, std::vector<float>{2}));
  ASSERT_TRUE((*store)->flush());
  std::vector<std::string> compact_log;
  {
    Recording rec;
    ASSERT_TRUE((*store)->compact());
    compact_log = rec.take();
  }
  // The merged file is complete and named before either input goes.
  const std::string file3 = dir + "/idx_000003.vsst2";
  const std::size_t output_renamed = position(compact_log, "rename " + file3 + ".tmp " + file3);
  const std::size_t output_dir_synced = position(compact_log, "sync " + dir);
  EXPECT_LT(position(compact_log, "sync " + file3 + ".tmp"), output_renamed);
  EXPECT_LT(output_renamed, output_dir_synced);
  // Until the merged file's name is durable, the inputs are the only copy sure to survive a crash.
  EXPECT_LT(output_dir_synced, position(compact_log, "remove " + file1));
  EXPECT_LT(output_dir_synced, position(compact_log, "remove " + dir + "/idx_000002.vsst2"));
}

}  // namespace
}  // namespace zududor::engine::vector
