#include "raft/wal_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_util.h"

namespace zududor::raft {
namespace {

class PosixWalFile final : public RaftWalFile {
 public:
  explicit PosixWalFile(int fd) : fd_(fd) {}
  ~PosixWalFile() override { ::close(fd_); }
  PosixWalFile(const PosixWalFile&) = delete;
  PosixWalFile& operator=(const PosixWalFile&) = delete;

  Status append(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(DBError::io_errno(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status sync() override {
    // The file only grows, so the data sync also makes its new length durable.
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return fail(DBError::io_errno(errno));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<RaftWalFile>> open_posix_wal_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::unique_ptr<RaftWalFile> file = std::make_unique<PosixWalFile>(fd);
      ZUDUDOR_TRY(util::sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path(".")));
      return file;
    }
  }
  if (fd < 0) return fail(DBError::io_errno(errno));
  return std::unique_ptr<RaftWalFile>(std::make_unique<PosixWalFile>(fd));
}

}  // namespace zududor::raft
