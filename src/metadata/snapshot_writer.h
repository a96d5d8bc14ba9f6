// SnapshotWriter: writes catalogue snapshots on a thread of its own, so that the catalogue's
// Raft core never waits for the disk.
//
// Each snapshot is the whole catalogue, so only the newest one waiting matters: a snapshot
// submitted while an older one still waits replaces it. Failures are logged at error level
// with the text that the submission names; the next snapshot tries again.
//
// sync() lets a proposer wait until the snapshot that covers its applied operation is on
// disk, so that an acknowledged change is durable although the core did not wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "metadata/store.h"

namespace zududor::metadata {

class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::shared_ptr<MetadataStore> store);
  // Writes what is still waiting, then stops the thread.
  ~SnapshotWriter();

  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // Queues the payload (state_codec.h) for (index, term). `failure_log` is the log format of
  // a failed write, with one {} for the error: "[metadata] periodic snapshot failed: {}".
  void submit(std::uint64_t index, std::uint64_t term, std::string payload, std::string_view failure_log);

  // Waits until every snapshot submitted before the call has been written, replaced by a
  // newer one that has been written, or has failed.
  void sync();

  // The highest index written successfully so far (0 before the first).
  std::uint64_t written_index() const;

 private:
  struct Pending {
    std::uint64_t index;
    std::uint64_t term;
    std::string payload;
    std::string_view failure_log;
    std::uint64_t sequence;  // submissions up to this one are covered by writing it
  };

  void run();

  std::shared_ptr<MetadataStore> store_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // the thread: work or stop
  std::condition_variable finished_;  // sync(): progress
  std::optional<Pending> pending_;
  std::uint64_t submitted_ = 0;
  std::uint64_t finished_sequence_ = 0;
  std::uint64_t written_index_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zududor::metadata
