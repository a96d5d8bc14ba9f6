#include "raft/wal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/file_util.h"

namespace zududor::raft {
namespace {

class PosixWalFile final : public RaftWalFile {
 public:
  PosixWalFile(int fd, std::uint64_t end, std::uint64_t allocated) : fd_(fd), end_(end), allocated_(allocated) {}
  ~PosixWalFile() override { ::close(fd_); }
  PosixWalFile(const PosixWalFile&) = delete;
  PosixWalFile& operator=(const PosixWalFile&) = delete;

  Status append(std::string_view data) override {
    allocate_through(end_ + data.size());
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(end_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(DBError::io_errno(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      end_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Status sync() override {
    // A data sync also makes durable the length and the extents the data needs.
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return fail(DBError::io_errno(errno));
    }
    return {};
  }

 private:
  // Allocates the file through `end` and a step beyond. Allocating ahead only saves work: when
  // it fails (no support, or too little space for a whole step) the writes grow the file, and
  // fail themselves when the space is truly gone.
  void allocate_through(std::uint64_t end) {
    if (end <= allocated_ || !can_allocate_) return;
    const std::uint64_t target = (end / kWalPreallocateBytes + 1) * kWalPreallocateBytes;
    int rc;
    do {
      rc = ::fallocate(fd_, 0, static_cast<off_t>(allocated_), static_cast<off_t>(target - allocated_));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      allocated_ = target;
    } else if (errno != ENOSPC) {
      can_allocate_ = false;  // not supported here: the next step would fail alike
    }
  }

  int fd_;
  std::uint64_t end_;        // where the next append goes
  std::uint64_t allocated_;  // the file's size
  bool can_allocate_ = true;
};

}  // namespace

Result<std::unique_ptr<RaftWalFile>> open_posix_wal_file(const std::filesystem::path& path, std::uint64_t length) {
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return fail(DBError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(DBError::io_errno(error));
  }
  std::unique_ptr<RaftWalFile> file =
      std::make_unique<PosixWalFile>(fd, length, std::max(length, static_cast<std::uint64_t>(st.st_size)));
  if (created) ZUDUDOR_TRY(util::sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path(".")));
  return file;
}

}  // namespace zududor::raft
