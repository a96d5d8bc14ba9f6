// RandomAccessFile: a file opened for positioned reads (pread), shared by the threads of one
// SST reader without locking.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error/db_error.h"

namespace zududor::engine::sst {

class RandomAccessFile {
 public:
  // Opens `path` read-only and reads its size. Failures are Io.
  static Result<RandomAccessFile> open(const std::filesystem::path& path);
  ~RandomAccessFile();
  RandomAccessFile(RandomAccessFile&& other) noexcept;
  RandomAccessFile& operator=(RandomAccessFile&& other) noexcept;
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads exactly n bytes at `offset` into dst. A range past the end of the file is Io
  // "unexpected end of file", checked before anything is read.
  Status read_exact(std::uint64_t offset, std::size_t n, char* dst) const;

 private:
  RandomAccessFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace zududor::engine::sst
