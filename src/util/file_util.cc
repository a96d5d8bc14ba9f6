#include "util/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zududor::util {

namespace {

// Owns one file descriptor; close errors are reported by close_checked().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  Status close_checked() {
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(fd) != 0) return fail(DBError::io_errno(errno));
    return {};
  }

 private:
  int fd_;
};

Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(DBError::io_errno(errno));
  return Result<Fd>(std::in_place, fd);
}

Status fsync_fd(int fd) {
  if (::fsync(fd) != 0) return fail(DBError::io_errno(errno));
  return {};
}

std::filesystem::path dir_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Status write_file_synced(const std::filesystem::path& path, std::string_view data) {
  ZUDUDOR_ASSIGN_OR_RETURN(Fd fd, open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DBError::io_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ZUDUDOR_TRY(fsync_fd(fd.get()));
  return fd.close_checked();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  ZUDUDOR_ASSIGN_OR_RETURN(Fd fd, open_fd(path, O_RDONLY));
  std::string content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DBError::io_errno(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ZUDUDOR_TRY(fd.close_checked());
  return content;
}

Status sync_dir(const std::filesystem::path& dir) {
  ZUDUDOR_ASSIGN_OR_RETURN(Fd fd, open_fd(dir, O_RDONLY | O_DIRECTORY));
  ZUDUDOR_TRY(fsync_fd(fd.get()));
  return fd.close_checked();
}

Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(DBError::io_errno(errno));
  const auto to_dir = dir_of(to);
  ZUDUDOR_TRY(sync_dir(to_dir));
  if (const auto from_dir = dir_of(from); from_dir != to_dir) ZUDUDOR_TRY(sync_dir(from_dir));
  return {};
}

Status atomic_replace(const std::filesystem::path& target, std::string_view data,
                      const std::filesystem::path& temp) {
  auto written = write_file_synced(temp, data);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(DBError::io_errno(errno));
  if (!written) {
    ::unlink(temp.c_str());  // best effort: the error that matters is the one above
    return written;
  }
  return sync_dir(dir_of(target));
}

Status atomic_replace(const std::filesystem::path& target, std::string_view data) {
  auto temp = target;
  temp += ".tmp";
  return atomic_replace(target, data, temp);
}

}  // namespace zududor::util
