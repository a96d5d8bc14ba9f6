// RandomAccessFile: a file opened for positioned reads, shared by the threads of one SST reader
// without locking.
//
// The whole file is mapped read-only. A read of a block that is stored uncompressed can then
// view the bytes in place instead of copying them into fresh heap memory: the first read of a
// block costs a fault on page-cache memory the kernel already holds (and maps its neighbours
// with it), not an allocation whose new pages each fault and are zeroed. The mapping is shared:
// whoever keeps a view keeps the mapping (see mapping()), so views stay valid after the file
// object is gone. Tables are immutable once written, so a mapping never sees bytes change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::sst {

class RandomAccessFile {
 public:
  // Opens `path` read-only, reads its size and maps it. Failures are Io.
  static Result<RandomAccessFile> open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }
  // Reads exactly n bytes at `offset` into dst. A range past the end of the file is Io
  // "unexpected end of file", checked before anything is read.
  Status read_exact(std::uint64_t offset, std::size_t n, char* dst) const;
  // The n bytes at `offset`, in place in the mapping; valid while the mapping is held. Errors
  // as read_exact.
  Result<std::string_view> view(std::uint64_t offset, std::size_t n) const;
  // Keeps the mapping (and so every view) alive; null for an empty file, which has none.
  const std::shared_ptr<const void>& mapping() const { return mapping_; }

 private:
  RandomAccessFile(std::shared_ptr<const void> mapping, std::uint64_t size)
      : mapping_(std::move(mapping)), size_(size) {}

  std::shared_ptr<const void> mapping_;  // points at the first byte of the file
  std::uint64_t size_ = 0;
};

}  // namespace zududor::engine::sst
