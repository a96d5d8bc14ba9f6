// VectorWriteBatcher: folds the vector writes of concurrent callers into one Raft entry.
//
// Each caller enqueues its operations and waits for its reply. The operations of all callers
// pending at a flush become one VectorWriteBatch, proposed as one vector entry (kind 1, or
// kind 2 when LZ4 makes it shorter); every caller whose operations it carried gets the
// proposal's outcome: success once the entry is committed and applied, or the group's error
// text ("not leader, hint: {}", "leadership lost", "raft node closed").
//
// When a flush happens:
//   - at once, in the enqueuing caller's thread, when the pending operations reach max_batch
//     (64); the flush takes everything pending, so an entry may hold more;
//   - otherwise max_wait (5 ms) after the oldest pending operation was enqueued, on the
//     batcher's timer thread.
// A caller's operations stay contiguous and in order; callers' operations enter the pending
// list in the order their enqueues took the lock. Several flushes may run at once; they take
// disjoint operations. The lock is never held while encoding or proposing.
//
// Destruction stops the timer thread after one last flush of what is pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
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

  // `raft` must outlive the batcher.
  explicit VectorWriteBatcher(raft::Proposer& raft, std::size_t max_batch = kMaxBatch,
                              std::chrono::milliseconds max_wait = kMaxWait);
  ~VectorWriteBatcher();
  VectorWriteBatcher(const VectorWriteBatcher&) = delete;
  VectorWriteBatcher& operator=(const VectorWriteBatcher&) = delete;

  // Adds the operations; the future gives the reply of the flush that carries them. An empty
  // list is answered with success at once and proposes nothing.
  std::future<Reply> enqueue(std::vector<engine::vector::VectorOp> ops);

  // Proposes everything pending as one entry and answers its callers; nothing when nothing is
  // pending.
  void flush();

 private:
  void run_timer(std::stop_token stop);

  raft::Proposer& raft_;
  const std::size_t max_batch_;
  const std::chrono::milliseconds max_wait_;

  std::mutex mutex_;
  std::condition_variable_any pending_cv_;
  std::vector<engine::vector::VectorOp> pending_ops_;  // guarded by mutex_
  std::vector<std::promise<Reply>> waiters_;           // guarded by mutex_
  // When the oldest pending operation was enqueued; guarded by mutex_.
  std::chrono::steady_clock::time_point oldest_;
  std::jthread timer_;
};

}  // namespace zududor::network::service
