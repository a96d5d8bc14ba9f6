// The Raft WAL: a group's log, term and vote in one append-only file (records: wal_format.h,
// framing: engine/wal), rebuilt by a replay when the group is built again.
//
// RaftWal is what the core needs of it; RaftWalManager is the file-backed implementation.
// Each persist call encodes its records in memory and blocks until they are written and
// synced. When nothing is queued and no write is under way, the calling thread writes and
// syncs them itself (no hand-over to another thread and back); otherwise it hands the bytes to
// the manager's I/O thread, which covers everything queued since its last pass with one sync.
// The calls ending in _async always hand over to the I/O thread and do not wait; entries go
// unencoded, sharing their data with the log, and are framed by whoever writes them: the
// caller only sizes them, since what it frames next starts where they end.
//
// The log is only appended to (the file is allocated ahead of it and reads as zeros past its
// end: wal_file.h), except that after a compaction a file whose history has grown
// far past what the log still needs is replaced (written aside, synced, renamed over it), so
// that neither its size nor the time of a replay grows without bound. The caller only sizes
// the new file; the I/O thread frames it and replaces the file in order with the records
// handed over around it: those before it are synced to the old file, those after go to the
// new one.
//
// Fail-stop: a failed write or sync stops the WAL. The failing call and every later one
// return the error, because what reached the disk is no longer known; nothing is ever
// reported durable that was not synced. A failed rewrite stops the WAL too: the records
// handed over after it are framed for the new file and cannot follow the old one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/wal/wal_writer.h"
#include "error/db_error.h"
#include "raft/log.h"
#include "raft/wal_file.h"
#include "raft/wal_format.h"

namespace zududor::raft {

class RaftWal {
 public:
  virtual ~RaftWal() = default;
  // Each returns once its record is durable, or with the error that stopped the WAL.
  // An empty list of entries writes nothing.
  virtual Status persist_entries(std::span<const LogEntry> entries) = 0;
  // Hands the entries to the WAL and returns at once; `done` runs exactly once, when they
  // are durable or with the error that stopped the WAL, on the WAL's own thread or before
  // this returns. Records reach the file in the order they were handed over, whichever call
  // handed them, so a record that a blocking call made durable covers every one before it.
  // The default writes them at once with persist_entries.
  virtual void persist_entries_async(std::span<const LogEntry> entries, std::function<void(Status)> done) {
    done(persist_entries(entries));
  }
  virtual Status persist_hard_state(std::uint64_t term, std::optional<std::uint64_t> voted_for) = 0;
  virtual Status persist_truncate(std::uint64_t snapshot_index, std::uint64_t snapshot_term) = 0;
  // Hands the truncate record of a compaction to the WAL and returns at once. Nothing waits
  // for it: until it is durable a replay only gives back entries the state machine already
  // holds, which a restart skips. An error means the WAL had stopped before; a failure to
  // write this record stops it and is returned by the next call. The default writes it at
  // once with persist_truncate.
  virtual Status persist_truncate_async(std::uint64_t snapshot_index, std::uint64_t snapshot_term) {
    return persist_truncate(snapshot_index, snapshot_term);
  }
  // Called after a compaction: may replace the file by one that holds only the term, the vote
  // and `log`, once the history the file carries has grown far past that. Returns without
  // waiting for the new file; it is durable once a record handed over after it is. An error
  // means the WAL had stopped; a failed rewrite stops it and is returned by the next call.
  virtual Status maybe_rewrite(std::uint64_t term, std::optional<std::uint64_t> voted_for, const RaftLog& log) {
    return {};
  }
};

struct RaftWalOptions {
  // Never sync (tests and benchmarks only: acknowledged records may be lost in a crash).
  bool no_fsync = false;
  // Write (and sync), and rewrite the file, on the calling thread instead of the I/O thread.
  bool no_io_thread = false;
  RaftWalFileOpener open_file = open_posix_wal_file;
  // maybe_rewrite rewrites a file of at least this size that is four times what it must hold.
  std::uint64_t rewrite_min_bytes = 64 << 20;
};

class RaftWalManager final : public RaftWal {
 public:
  struct Opened {
    std::shared_ptr<RaftWalManager> wal;
    RaftWalSnapshot state;  // what the file held
  };

  // Reads the file at `path` into the state it records (a missing file gives the empty
  // state), then opens it for appending after its last intact record.
  //
  // A crash can leave the last record incomplete: that record is the end of the log and is
  // cut off the file (which is then synced), so later appends follow the last intact record.
  // Damage before the last intact record, or a damaged fragment after it that no crash leaves
  // behind (engine/wal/wal_reader.h), is Corruption, as are the record errors of WalReplay;
  // the file is then left as it is. Other read failures are Io.
  static Result<Opened> open(const std::filesystem::path& path, RaftWalOptions options = {});

  // Lets the I/O thread write and sync what is queued, then stops it.
  ~RaftWalManager() override;
  RaftWalManager(const RaftWalManager&) = delete;
  RaftWalManager& operator=(const RaftWalManager&) = delete;

  Status persist_entries(std::span<const LogEntry> entries) override;
  void persist_entries_async(std::span<const LogEntry> entries, std::function<void(Status)> done) override;
  Status persist_hard_state(std::uint64_t term, std::optional<std::uint64_t> voted_for) override;
  Status persist_truncate(std::uint64_t snapshot_index, std::uint64_t snapshot_term) override;
  Status persist_truncate_async(std::uint64_t snapshot_index, std::uint64_t snapshot_term) override;
  Status maybe_rewrite(std::uint64_t term, std::optional<std::uint64_t> voted_for, const RaftLog& log) override;

  const std::filesystem::path& path() const { return path_; }
  // The log's length once everything persisted is written (the file may be longer).
  std::uint64_t file_length() const { return file_length_; }
  // Syncs of the file so far.
  std::uint64_t sync_count() const { return sync_count_.load(std::memory_order_relaxed); }

 private:
  class BufferSink;
  // A file to put in place of the WAL's: the hard state and truncate records, then the
  // entries the log still holds, whose data the log shares with it. The writer frames it,
  // so that a log of many megabytes is not copied on the group's core thread.
  struct NewFile {
    std::vector<std::string> head;
    std::vector<LogEntry> entries;
    std::uint64_t length = 0;  // its framed size, computed when it was handed over
  };
  struct FlushEntry {
    // Records framed by the caller, or entries the writer frames for the file's offset
    // `offset` (ending at `end`): entries of megabytes are then not copied on the group's core
    // thread, where they share their data with the log.
    std::string bytes;
    std::vector<LogEntry> entries;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    std::uint64_t sequence = 0;
    // Set: none of the above but a whole new file that replaces the WAL's: a pass ends with it.
    std::optional<NewFile> new_file;
  };

  struct Replayed {
    RaftWalSnapshot state;
    std::uint64_t log_length = 0;  // where the last intact record ends
  };
  // The replay of open.
  static Result<Replayed> replay(const std::filesystem::path& path);

  RaftWalManager(std::filesystem::path path, RaftWalOptions options, std::unique_ptr<RaftWalFile> file,
                 std::uint64_t file_length);

  // Records framed elsewhere fill the file up to `length`: the encoder frames the next ones
  // after them.
  void continue_encoder_at(std::uint64_t length);
  // The failure that stopped the WAL, if any.
  Status stopped();

  // Frames the records into the encoder and waits until they are durable.
  Status persist(std::span<const std::string> records);
  // Frames the records into the encoder and hands them over without waiting.
  Status persist_without_waiting(std::span<const std::string> records);
  // Hands the encoder's bytes over as `sequence` (hand_over).
  void drain_encoder_to_queue(std::uint64_t sequence, bool write_when_idle);
  // Queues `entry` for the I/O thread, or writes it on this thread: without an I/O thread, or
  // when `write_when_idle` and nothing is queued or being written.
  void hand_over(FlushEntry entry, bool write_when_idle);
  Status wait_for_sync(std::uint64_t sequence);
  // Writes one pass: its buffers (write_and_sync), then, when the pass ends with a new file,
  // replaces the file by it. The first error.
  Status write_pass(std::span<const FlushEntry> entries);
  // Writes the buffers in order and syncs once; the first error.
  Status write_and_sync(std::span<const FlushEntry> entries);
  // Frames `file`, writes it aside, syncs it, renames it over the WAL and appends to it from now.
  Status replace_file(const NewFile& file);
  // Records a pass's outcome, frees the file for the next pass and tells the waiters.
  void finish_pass(std::uint64_t sequence, const Status& outcome);
  void io_loop();
  std::string take_spare_buffer();
  void recycle(std::string buffer);

  const std::filesystem::path path_;
  const RaftWalOptions options_;
  // Used only by the pass that is writing (writing_), which may replace it.
  std::unique_ptr<RaftWalFile> file_;

  // The encoder: used by one caller at a time (the group's core thread).
  BufferSink* sink_ = nullptr;  // owned by encoder_
  std::unique_ptr<engine::wal::WalWriter> encoder_;
  std::uint64_t write_sequence_ = 0;
  std::uint64_t file_length_ = 0;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<FlushEntry> queue_;  // guarded by queue_mutex_
  bool stopping_ = false;         // guarded by queue_mutex_
  // A pass is writing the file, on the I/O thread or on a caller's; guarded by queue_mutex_.
  // Whoever sets it is the file's only writer until it clears it.
  bool writing_ = false;

  std::mutex pool_mutex_;
  std::vector<std::string> pool_;  // spare encoder buffers, guarded by pool_mutex_

  std::mutex sync_mutex_;
  std::condition_variable sync_cv_;
  std::uint64_t synced_sequence_ = 0;  // guarded by sync_mutex_
  std::optional<DBError> failure_;     // guarded by sync_mutex_; set once, never cleared
  // Callbacks of persist_entries_async by sequence, guarded by sync_mutex_.
  std::deque<std::pair<std::uint64_t, std::function<void(Status)>>> async_waiters_;

  std::atomic<std::uint64_t> sync_count_{0};
  std::thread io_thread_;
};

}  // namespace zududor::raft
