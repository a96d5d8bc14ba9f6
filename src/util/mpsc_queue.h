// MpscQueue<T>: an unbounded FIFO queue that any number of threads push into and one consumer
// drains (several consumers are safe, each item goes to one of them). A consumer may also wait
// for items without taking them (wait_until) and leave the taking to whoever holds the right to
// consume: a Raft core's thread waits so until its next timer, while the thread that queued a
// message may handle it itself.
//
// Contract:
// - push never blocks: a slow consumer grows the queue instead of slowing producers.
// - After close(), pushes are refused (the item is destroyed and push returns false), and
//   try_pop returns what is left in order, then Closed.
// - Share the queue itself between threads (e.g. through a std::shared_ptr); it is not a handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <stop_token>
#include <utility>

namespace zududor::util {

enum class PopError {
  Empty,      // try_pop: nothing queued right now
  Closed,     // closed and drained
  TimedOut,   // wait_until: the deadline passed first
  Cancelled,  // wait_until: the stop token was triggered first
};

template <class T>
class MpscQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using PopResult = std::expected<T, PopError>;

  MpscQueue() = default;
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;

  // Appends `item` and wakes a waiting consumer; false when the queue is closed (the item is
  // then dropped).
  bool push(T item) {
    if (!push_without_waking(std::move(item))) return false;
    cv_.notify_one();
    return true;
  }
  // Appends `item` and wakes nobody: for a producer that takes the item itself next.
  bool push_without_waking(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    return true;
  }

  // Never blocks: an item, Empty, or Closed.
  PopResult try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::unexpected(closed_ ? PopError::Closed : PopError::Empty);
    return take_front_locked();
  }

  // Waits, taking nothing, until an item is queued or wake() is called (both: success; a
  // wake() is consumed by the wait it ends), or the queue is closed and drained (Closed), or
  // `deadline` passes (TimedOut), or `stop` is requested (Cancelled).
  std::expected<void, PopError> wait_until(Clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [&] { return !items_.empty() || closed_ || woken_; });
    if (std::exchange(woken_, false) || !items_.empty()) return {};
    if (closed_) return std::unexpected(PopError::Closed);
    return std::unexpected(stop.stop_requested() ? PopError::Cancelled : PopError::TimedOut);
  }
  // Ends the current or next wait_until even when nothing is queued.
  void wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  // Refuses later pushes and wakes every waiting consumer. Items already queued stay poppable.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T take_front_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace zududor::util
