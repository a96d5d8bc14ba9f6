/*
 * Opens the lock file and tries to lock it without waiting; the descriptor that gets the lock
 * lives in the returned object until its destructor closes it.
 */
#include "db/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/text.h"

namespace zududor::db {

Result<std::unique_ptr<DirectoryLock>> DirectoryLock::acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "LOCK";
  // Without O_CLOEXEC, an exec'd child would inherit the descriptor and could keep the lock held.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(DBError::io_errno(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return fail(DBError::io(fmt::format("database directory {} is already in use (lock file {} is held)",
                                          text::debug_path(dir), text::debug_path(path))));
    }
    return fail(DBError::io_errno(error));
  }
  return std::unique_ptr<DirectoryLock>(new DirectoryLock(fd));
}

DirectoryLock::~DirectoryLock() { ::close(fd_); }

}  // namespace zududor::db
