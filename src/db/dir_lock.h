// DirectoryLock: the exclusive hold of one database directory by one open database.
//
// It is an advisory flock(2) on "{dir}/LOCK", taken without waiting. flock locks belong to the
// open file description, so a second open of the same directory is refused whether it comes
// from another process or from this one; the kernel releases the lock when the holder closes
// it or dies, so a crashed process never leaves the directory locked.
#pragma once

#include <filesystem>
#include <memory>

#include "error/db_error.h"

namespace zududor::db {

class DirectoryLock {
 public:
  // Io "database directory {} is already in use (lock file {} is held)" when another holder
  // has it; Io with the system's error when the lock file cannot be opened.
  static Result<std::unique_ptr<DirectoryLock>> acquire(const std::filesystem::path& dir);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zududor::db
