// RaftWalFile: the appending end of a Raft WAL file. The WAL manager writes whole encoded
// buffers through it and syncs them; tests hand the manager a file whose writes or syncs fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "error/db_error.h"

namespace zududor::raft {

class RaftWalFile {
 public:
  virtual ~RaftWalFile() = default;
  // Writes all of `data` after what was appended before, or fails (a prefix may have been
  // written).
  virtual Status append(std::string_view data) = 0;
  // Returns once everything appended is on disk.
  virtual Status sync() = 0;
};

// Opens the WAL file at a path for appending after its first `length` bytes (the log; what
// follows them is zeros or is overwritten).
using RaftWalFileOpener =
    std::function<Result<std::unique_ptr<RaftWalFile>>(const std::filesystem::path&, std::uint64_t length)>;

// Opens `path` with plain POSIX calls, creating it (mode 0666 before the umask) when missing;
// a new file's directory entry is synced before this returns, so the file cannot vanish in a
// crash after records were acknowledged from it.
//
// The file is allocated ahead of its log in steps of `kWalPreallocateBytes`, so that it reads
// as zeros past the log's end: a sync then writes the appended pages and the extents they
// fill, without growing the file on each one, which takes about a third off every sync of a
// small append. A file system that cannot allocate ahead gets plain appends.
Result<std::unique_ptr<RaftWalFile>> open_posix_wal_file(const std::filesystem::path& path, std::uint64_t length);

inline constexpr std::uint64_t kWalPreallocateBytes = 4 << 20;

}  // namespace zududor::raft
