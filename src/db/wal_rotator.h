// WalRotator: the database's own write-ahead log, a sequence of numbered files "{:06}.wal".
//
// Each committed batch body is appended as one block-framed record to the current file. A
// memtable freeze starts the next file (rotate), so the entries of every frozen memtable lie
// in files older than its successor's; once flushes have made those memtables durable,
// cleanup deletes the files below the oldest log number still needed. The file for the next
// rotation is created ahead of time, so a rotation inside a writer's admission usually costs
// a buffer flush and a pointer swap.
//
// The log is written, never read back: a reopened database starts from its manifest and SST
// files. Nothing is synced; a flush only hands the buffered bytes to the operating system.
//
// Numbers rise by one per rotation from one above the largest number in the directory at
// open, so they never repeat within a directory. Files of earlier runs are never deleted.
//
// Thread safety: every operation may be called from any thread. Appends, buffer flushes and
// the switch to a new file are serialised per file, so a rotation started by one writer never
// overlaps another writer's append.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/wal/wal_writer.h"
#include "error/db_error.h"

namespace zududor::db {

// One open log file with its 4 MiB write buffer.
class WalFile {
 public:
  static constexpr std::size_t kBufferSize = 4 << 20;

  // Creates (or truncates) the file.
  static Result<std::shared_ptr<WalFile>> create(const std::filesystem::path& path);

  // Appends one record, leaving it in the buffer. Io on failure.
  Status append(std::string_view record);
  // Appends one record per non-empty body, then flushes the buffer. The first failure is
  // returned and the rest are not written.
  Status append_all(std::span<const std::string_view> bodies);
  // Hands the buffered bytes to the operating system.
  Status flush();

 private:
  explicit WalFile(std::unique_ptr<engine::wal::WalWriter> writer) : writer_(std::move(writer)) {}
  Status flush_locked();

  std::mutex mutex_;
  std::unique_ptr<engine::wal::WalWriter> writer_;  // guarded by mutex_
};

class WalRotator {
 public:
  // Creates `dir` (and its parents), chooses the first number (one above the largest
  // "{n}.wal" there, 1 when none), creates its file and the spare for the next rotation
  // (a failure to create the spare is dropped). Io when the directory or the first file
  // cannot be created.
  static Result<std::unique_ptr<WalRotator>> open(const std::filesystem::path& dir);

  // The file new records go to.
  std::shared_ptr<WalFile> current() const { return current_.load(); }
  std::uint64_t current_number() const { return current_number_.load(std::memory_order_acquire); }

  // Appends one record per non-empty body to the current file, then flushes its buffer.
  Status append_batch(std::span<const std::string_view> bodies);
  // Flushes the current file and switches to the next number, using the spare when it is
  // ready; returns the new number. On failure nothing changes.
  Result<std::uint64_t> rotate();
  // Deletes every file this rotator created whose number is below `min_live` (failures are
  // logged and left on disk).
  void cleanup(std::uint64_t min_live);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  WalRotator(std::filesystem::path dir, std::uint64_t number, std::shared_ptr<WalFile> first);
  void prepare_spare(std::uint64_t number);

  const std::filesystem::path dir_;
  std::atomic<std::shared_ptr<WalFile>> current_;
  std::atomic<std::uint64_t> current_number_;
  std::mutex rotate_mutex_;
  std::mutex live_mutex_;
  std::map<std::uint64_t, std::shared_ptr<WalFile>> live_;  // guarded by live_mutex_
  std::mutex spare_mutex_;
  std::optional<std::pair<std::uint64_t, std::shared_ptr<WalFile>>> spare_;  // guarded by spare_mutex_
};

}  // namespace zududor::db
