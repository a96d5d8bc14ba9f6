// Where vector SST files are written to and read from.
//
// The writer appends to a ByteSink: a caller's in-memory buffer, or a buffered file whose sync
// and close stay with the caller. The reader reads through a ByteSource at explicit offsets, so
// a reader holds no position and serves concurrent readers: an in-memory copy of a file, or a
// file mapped read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sst/file_reader.h"
#include "engine/sst/file_writer.h"
#include "error/db_error.h"

namespace zududor::engine::vector::vector_sst {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status append(std::string_view bytes) = 0;
};

// Appends to a caller's buffer; cannot fail.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status append(std::string_view bytes) override;

 private:
  std::string& out_;
};

// Appends to a buffered file; its failures are Io.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(sst::BufferedFileWriter& file) : file_(file) {}
  Status append(std::string_view bytes) override { return file_.append(bytes); }

 private:
  sst::BufferedFileWriter& file_;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // How many bytes the source holds.
  virtual std::uint64_t size() const = 0;
  // The `n` bytes from `offset`, in place: valid as long as the source. A range past the end of
  // the source is Io "failed to fill whole buffer".
  virtual Result<std::string_view> view(std::uint64_t offset, std::uint64_t n) const = 0;
  // A copy of view(offset, n).
  Result<std::string> read(std::uint64_t offset, std::uint64_t n) const;
};

// A whole file held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::string_view> view(std::uint64_t offset, std::uint64_t n) const override;

 private:
  std::string bytes_;
};

// A file mapped read-only. The mapping keeps the bytes readable after the file is unlinked.
class FileSource final : public ByteSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
  std::uint64_t size() const override { return file_.size(); }
  Result<std::string_view> view(std::uint64_t offset, std::uint64_t n) const override;

 private:
  explicit FileSource(sst::RandomAccessFile file) : file_(std::move(file)) {}
  sst::RandomAccessFile file_;
};

}  // namespace zududor::engine::vector::vector_sst
