// VectorWriteBatcher: folds the vector writes of concurrent callers into one Raft entry.
//
// Each caller enqueues its operations and waits for its reply. The operations of all callers
// pending at a flush become one VectorWriteBatch, proposed as one vector entry (kind 1, or
// kind 2 when LZ4 makes it shorter); every caller whose operations it carried gets the
// proposal's outcome: success once the entry is committed and applied, or the group's error
// text ("not leader, hint: {}", "leadership lost", "raft node closed").
//
// Size. An entry stays within raft::kMaxEntryBytes uncompressed: a caller whose operations
// alone would pass it is refused at enqueue (vector_entry_refusal, batch_entry.h), and a flush
// whose callers together would pass it proposes them in several entries one after the other,
// each caller's operations whole in one of them.
//
// When a flush happens:
//   - at once, in the enqueuing caller's thread, when the pending operations reach max_batch
//     (64); the flush takes everything pending, so an entry may hold more;
//   - otherwise max_wait (5 ms) after the oldest pending operation was enqueued, on the
//     batcher's timer thread.
// A caller's operations stay contiguous and in order; callers' operations enter the pending
// list in the order their enqueues took the lock. One flush runs at a time: a flush takes the
// pending operations and proposes them before the next one takes any, so the log holds the
// operations in the order they were enqueued. The lock is never held while encoding or
// proposing.
//
// Versions. Every insert enqueued is given a version, above every version given before, every
// bound of a delete enqueued before, and the version clock of the manager the
// entries are applied to (`version_floor`); it is at least the wall clock in microseconds, so
// that nodes that have not seen one another's writes rarely give equal versions. Since the
// log keeps the order of enqueueing, an insert applied after a bounded delete of the same id
// always carries a higher version than the bound (VectorIndexManager applies the rules).
//
// Destruction stops the timer thread after one last flush of what is pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/vector/write_batch.h"
#include "raft/proposer.h"

namespace zududor::network::service {

class VectorWriteBatcher {
 public:
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::chrono::milliseconds kMaxWait{5};

  // Nothing for success, else the error text.
  using Reply = std::optional<std::string>;
  // The lowest version the next insert may not go below (the manager's version clock).
  using VersionFloor = std::function<std::uint64_t()>;

  // What enqueue gives back: the versions of the inserts among the operations, in their order,
  // and the reply of the flush that carries them.
  struct Pending {
    std::vector<std::uint64_t> versions;
    std::future<Reply> reply;
  };

  // `raft` must outlive the batcher.
  explicit VectorWriteBatcher(raft::Proposer& raft, std::size_t max_batch = kMaxBatch,
                              std::chrono::milliseconds max_wait = kMaxWait, VersionFloor version_floor = {});
  ~VectorWriteBatcher();
  VectorWriteBatcher(const VectorWriteBatcher&) = delete;
  VectorWriteBatcher& operator=(const VectorWriteBatcher&) = delete;

  // Adds the operations, giving each insert its version. An empty list is answered with success
  // at once and proposes nothing. Operations too large for one entry are refused with the
  // text of vector_entry_refusal, and nothing is added.
  std::expected<Pending, std::string> enqueue(std::vector<engine::vector::VectorOp> ops);

  // Proposes everything pending (as one entry when it fits in one) and answers its callers;
  // nothing when nothing is pending. Waits for a flush that is proposing.
  void flush();

 private:
  // A caller waiting for the entry that carries its operations.
  struct Waiter {
    std::promise<Reply> reply;
    std::size_t ops = 0;         // its operations, contiguous in pending_ops_
    std::uint64_t op_bytes = 0;  // what they take in an entry (proposed_vector_op_bytes)
  };

  void run_timer(std::stop_token stop);
  // The next version (see the top of this file); under mutex_.
  std::uint64_t next_version();
  // Proposes `ops` as one entry; nothing for success, else the error text.
  Reply propose(std::span<engine::vector::VectorOp> ops);

  raft::Proposer& raft_;
  const std::size_t max_batch_;
  const std::chrono::milliseconds max_wait_;
  const VersionFloor version_floor_;

  std::mutex flush_mutex_;  // held by the one flush that takes and proposes
  std::mutex mutex_;
  std::condition_variable_any pending_cv_;
  std::vector<engine::vector::VectorOp> pending_ops_;  // guarded by mutex_
  std::vector<Waiter> waiters_;                        // guarded by mutex_
  // When the oldest pending operation was enqueued; guarded by mutex_.
  std::chrono::steady_clock::time_point oldest_;
  // The highest version given or bound enqueued; guarded by mutex_.
  std::uint64_t last_version_ = 0;
  std::jthread timer_;
};

}  // namespace zududor::network::service
