#include "db/write_sequencer.h"

#include <thread>

namespace zududor::db {

WriteSequencer::WriteSequencer(engine::version::VersionSet& versions)
    : versions_(versions), visible_(versions.last_sequence()) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&gate_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriteSequencer::~WriteSequencer() { pthread_rwlock_destroy(&gate_); }

void WriteSequencer::publish(std::uint64_t first, std::uint64_t last) {
  // The writes ahead of this one are inserting into memtables (they hold the gate, so none
  // waits for anything else): a short wait.
  for (int spins = 0; visible_.load(std::memory_order_acquire) != first - 1; ++spins) {
    if (spins < 64) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
  visible_.store(last, std::memory_order_release);
}

}  // namespace zududor::db
