#include "raft/driver.h"

#include <atomic>
#include <mutex>

#include "raft/core.h"

namespace zududor::raft {
namespace {

// The innermost core the calling thread runs; each frame links to the one it is nested in.
thread_local const DrivingFrame* innermost_frame = nullptr;

// Whether some thread of the process runs a core it delivered to.
std::atomic<bool> delivering_thread_runs_a_core{false};

// The right to run a core on the delivering thread, while held.
class DeliveryTurn {
 public:
  DeliveryTurn() : held_(!delivering_thread_runs_a_core.exchange(true, std::memory_order_acquire)) {}
  ~DeliveryTurn() {
    if (held_) delivering_thread_runs_a_core.store(false, std::memory_order_release);
  }
  DeliveryTurn(const DeliveryTurn&) = delete;
  DeliveryTurn& operator=(const DeliveryTurn&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

}  // namespace

DrivingFrame::DrivingFrame(const GroupShared& shared) : group_(&shared), outer_(innermost_frame) {
  innermost_frame = this;
}

DrivingFrame::~DrivingFrame() { innermost_frame = outer_; }

bool DrivingFrame::drives(const GroupShared& shared) {
  for (const DrivingFrame* frame = innermost_frame; frame != nullptr; frame = frame->outer_) {
    if (frame->group_ == &shared) return true;
  }
  return false;
}

void deliver(GroupShared& shared, RaftMsg message) {
  if (DrivingFrame::drives(shared)) {
    shared.inbox.push_without_waking(std::move(message));
    return;
  }
  const DeliveryTurn turn;
  std::unique_lock drive(shared.drive_mutex, std::defer_lock);
  if (!turn || !drive.try_lock() || shared.running_core == nullptr) {
    // Busy (whoever runs it takes the message next; its own thread is woken by the push), not
    // running, or another thread already runs a core this way.
    if (drive.owns_lock()) drive.unlock();
    shared.inbox.push(std::move(message));
    return;
  }
  if (!shared.inbox.push_without_waking(std::move(message))) return;
  RaftCore& core = *shared.running_core;
  {
    const DrivingFrame frame(shared);
    while (core.poll_once()) {
    }
  }
  // The core's thread sleeps until the timer it saw last: it must look again when the core
  // failed (it shuts the group down) or now has an earlier timer.
  if (core.failed() || core.next_timer() < shared.core_wakes_at) shared.inbox.wake();
}

}  // namespace zududor::raft
