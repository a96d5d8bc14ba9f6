// File-backed ends of the block-framed logs: a sink that appends to a log file through a
// write buffer, and a source that reads one from its start.
//
// The sink neither flushes nor syncs on its own: its owner decides when the bytes reach the
// file (flush) and when they are durable (sync), because that decides what a crash can cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/sst/file_writer.h"
#include "engine/wal/wal_reader.h"
#include "engine/wal/wal_writer.h"
#include "error/db_error.h"

namespace zududor::engine::wal {

class WalFileSink final : public WalSink {
 public:
  // Creates (or truncates) the log file at `path`.
  static Result<std::unique_ptr<WalFileSink>> create(const std::filesystem::path& path, std::size_t buffer_size);
  // Opens the existing log file at `path` to append after its last byte.
  static Result<std::unique_ptr<WalFileSink>> open_for_append(const std::filesystem::path& path,
                                                              std::size_t buffer_size);

  Status append(std::string_view data) override { return file_->append(data); }
  // Writes the buffered bytes to the file (no sync).
  Status flush() { return file_->flush(); }
  // Writes the buffered bytes and waits until the file's data is on disk.
  Status sync() { return file_->sync(); }

  // The file's length once the buffered bytes are written out: where the next append lands.
  std::uint64_t length() const { return file_->size(); }
  const std::filesystem::path& path() const { return file_->path(); }

 private:
  explicit WalFileSink(std::unique_ptr<sst::BufferedFileWriter> file) : file_(std::move(file)) {}

  std::unique_ptr<sst::BufferedFileWriter> file_;
};

// Reads a log file from its start with plain reads.
class WalFileSource final : public WalSource {
 public:
  static Result<std::unique_ptr<WalFileSource>> open(const std::filesystem::path& path);
  ~WalFileSource() override;
  WalFileSource(const WalFileSource&) = delete;
  WalFileSource& operator=(const WalFileSource&) = delete;

  Result<std::size_t> read(char* dst, std::size_t n) override;

 private:
  explicit WalFileSource(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace zududor::engine::wal
