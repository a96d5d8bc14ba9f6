// RaftWalFile: the appending end of a Raft WAL file. The WAL manager writes whole encoded
// buffers through it and syncs them; tests hand the manager a file whose writes or syncs fail.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "error/db_error.h"

namespace zududor::raft {

class RaftWalFile {
 public:
  virtual ~RaftWalFile() = default;
  // Appends all of `data` at the end of the file, or fails (a prefix may have been written).
  virtual Status append(std::string_view data) = 0;
  // Returns once everything appended is on disk.
  virtual Status sync() = 0;
};

using RaftWalFileOpener = std::function<Result<std::unique_ptr<RaftWalFile>>(const std::filesystem::path&)>;

// Opens `path` for appending with plain POSIX calls, creating it (mode 0666 before the umask)
// when missing; a new file's directory entry is synced before this returns, so the file
// cannot vanish in a crash after records were acknowledged from it.
Result<std::unique_ptr<RaftWalFile>> open_posix_wal_file(const std::filesystem::path& path);

}  // namespace zududor::raft
