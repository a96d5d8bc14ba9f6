// WalWriter frames records into the block format of format.h and hands the bytes to a sink.
//
// The writer's block offset always equals the sink's position in the log file modulo the
// block size: a writer for an empty file starts at 0, one that appends to an existing file
// is created with that file's length. The writer neither flushes nor syncs; its owner does.
// One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/wal/format.h"
#include "error/db_error.h"

namespace zududor::engine::wal {

// Where framed bytes go: a buffered log file, or memory.
class WalSink {
 public:
  virtual ~WalSink() = default;
  // Appends all of `data` or fails; after a failure the sink may hold any prefix of it.
  virtual Status append(std::string_view data) = 0;
};

// An in-memory sink whose owner takes the buffered bytes away from time to time (the Raft
// WAL hands them to its I/O thread). Never fails.
class StringSink final : public WalSink {
 public:
  // `capacity`: the bytes expected, reserved at once so that a large log is not copied over
  // and over as the buffer grows.
  explicit StringSink(std::size_t capacity = 0) { buffer_.reserve(capacity); }
  Status append(std::string_view data) override {
    buffer_.append(data);
    return {};
  }
  const std::string& contents() const { return buffer_; }
  // Moves the buffered bytes out; the writer's block offset is unaffected, so what reaches
  // the file stays aligned to its blocks.
  std::string take() { return std::exchange(buffer_, {}); }

 private:
  std::string buffer_;
};

class WalWriter {
 public:
  // `initial_length` is the current length of the log the sink appends to.
  explicit WalWriter(std::unique_ptr<WalSink> sink, std::uint64_t initial_length = 0);

  // Frames one record into the sink. An empty record writes nothing. A sink error is
  // returned as it is; the fragments written before it stay in the sink. Because a partly
  // written fragment would leave the log misaligned with the block offset, the writer then
  // refuses every later append with an Io error naming the first failure.
  Status append(std::string_view record);
  // The length of a log of `length` bytes once a record of `record_size` bytes is framed at
  // its end, as append would frame it: a file can be sized before its records are framed.
  static std::uint64_t framed_end(std::uint64_t length, std::size_t record_size);

  // Records framed by another writer have filled the log up to `length` bytes: the next
  // record is framed after them.
  void continue_at(std::uint64_t length) { block_offset_ = static_cast<std::size_t>(length % kBlockSize); }

  std::size_t block_offset() const { return block_offset_; }
  bool failed() const { return failure_.has_value(); }
  WalSink& sink() { return *sink_; }
  const WalSink& sink() const { return *sink_; }

 private:
  Status emit_fragment(std::string_view payload, std::uint8_t type);

  std::unique_ptr<WalSink> sink_;
  std::size_t block_offset_;
  std::optional<DBError> failure_;
};

}  // namespace zududor::engine::wal
