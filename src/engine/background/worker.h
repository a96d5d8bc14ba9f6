// BackgroundWorker: the flush and compaction threads of one database.
//
// Foreground code hands work over and never waits for it:
//   - schedule_flush queues immutable memtables for the flush threads "flush-{i}". Flush tasks
//     queued while the threads are busy are merged into one batch (up to 33 tasks) so that
//     one pass writes several memtables with one manifest write; a graph group's memtables
//     are always flushed on their own.
//   - schedule_compaction picks a plan for a column family with the strategy of the
//     database's compaction style, registers it with the version set (the one place where
//     concurrent plans are kept apart) and queues it with the style's executor for the
//     compaction threads "compaction-{i}"; both are built from the current settings for
//     each attempt. The universal style never yields a plan (reported once per worker).
//     After a compaction is installed the same column family is scheduled again, so
//     compaction goes on while levels stay over their targets. When no level is due and the
//     column family's writes have all reached its tables, the strategy's quiet compaction is
//     picked instead (a request with key bounds never takes it); after a failure it is retried
//     with a growing back-off, so a transient error never leaves level 0 to fill up until
//     writes stop.
//   - schedule_obsolete_file_deletion queues a deletion of the database's obsolete files for
//     the compaction threads; it only takes the queue's lock, so any thread may call it,
//     one that is releasing a version included.
// Work reaches the database only through a weak reference (BackgroundDatabase): queued work
// of a released database is skipped. Errors are logged and never reach writers.
//
// shutdown() stops both pools: flush threads finish every queued flush first, compaction
// threads finish the task they are running and drop the rest. It may run on one of the
// pools' own threads (the last reference to the database released at the end of a task,
// whose destructor shuts its worker down): that thread is not joined but left to end on its
// own right after its task, touching only state it keeps alive itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/background/database.h"

namespace zududor::engine::background {

class BackgroundWorker {
 public:
  // A failed compaction is retried after `retry_delay` times 2^(failures - 1), at most
  // kMaxRetryDelay.
  static constexpr std::chrono::milliseconds kDefaultRetryDelay{200};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{30'000};

  explicit BackgroundWorker(std::chrono::milliseconds retry_delay = kDefaultRetryDelay);
  ~BackgroundWorker();  // shutdown()
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Starts max(flush_threads, 1) flush threads and max(compaction_threads, 1) compaction
  // threads. Call once.
  void start_with(std::uint64_t flush_threads, std::uint64_t compaction_threads);

  // Queues one flush of `memtables` (immutable, in hand-out order) of `db`.
  void schedule_flush(const std::shared_ptr<BackgroundDatabase>& db, std::vector<mem::MemTablePtr> memtables);

  // Picks, registers and queues a compaction of the request's column family, or does nothing
  // when none is due, the plan conflicts with a running one, the column family is a graph
  // family or no longer exists, or the compaction style is universal (reported once). A
  // request that follows failures is picked after its back-off instead.
  void schedule_compaction(const std::shared_ptr<BackgroundDatabase>& db, const CompactionRequest& request);

  // Queues one call of db's delete_obsolete_files on a compaction thread. Never blocks on I/O.
  void schedule_obsolete_file_deletion(std::weak_ptr<BackgroundDatabase> db);

  // Stops both pools and waits for their threads (except the calling one). Idempotent.
  void shutdown();

  struct FlushPool;
  struct CompactionPool;

 private:
  std::shared_ptr<FlushPool> flush_pool_;
  std::shared_ptr<CompactionPool> compaction_pool_;
  std::mutex threads_mutex_;
  std::vector<std::thread> flush_threads_;       // guarded by threads_mutex_
  std::vector<std::thread> compaction_threads_;  // guarded by threads_mutex_
};

}  // namespace zududor::engine::background
