// BufferedFileWriter: the append-only file an SST is written through.
//
// Appends collect in a buffer and reach the file when it fills, on flush(), and on sync(),
// which also makes the data durable (fdatasync). Every failure is reported as Io; a writer that
// failed once refuses further work with the same error, so a partial file is never taken for a
// complete one. The destructor closes the file without reporting anything: call sync() and
// close() to learn whether the data reached the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::sst {

class BufferedFileWriter {
 public:
  // Flushes hand table builders a 4 MiB buffer.
  static constexpr std::size_t kDefaultBufferSize = 4 << 20;

  // Creates (or truncates) the file at `path`.
  static Result<std::unique_ptr<BufferedFileWriter>> create(const std::filesystem::path& path,
                                                            std::size_t buffer_size = kDefaultBufferSize);
  // Opens the existing file at `path` to append to it (logs that continue across restarts).
  static Result<std::unique_ptr<BufferedFileWriter>> open_for_append(const std::filesystem::path& path,
                                                                     std::size_t buffer_size);
  ~BufferedFileWriter();
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  Status append(std::string_view data);
  // Writes the buffer out to the file.
  Status flush();
  // Writes the buffer out and waits until the file's data is on disk.
  Status sync();
  // Writes the buffer out and closes the file.
  Status close();

  const std::filesystem::path& path() const { return path_; }
  // The file's length at open plus every byte appended since: its length once the buffer is
  // written out.
  std::uint64_t size() const { return size_; }

 private:
  BufferedFileWriter(std::filesystem::path path, int fd, std::size_t buffer_size, std::uint64_t initial_size);
  Status write_fully(std::string_view data);
  Status record(Status status);

  std::filesystem::path path_;
  int fd_;
  std::size_t buffer_size_;
  std::string buffer_;
  std::uint64_t size_;
  Status error_;  // the first failure; every later call returns it
};

}  // namespace zududor::engine::sst
