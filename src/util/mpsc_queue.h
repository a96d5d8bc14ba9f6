// MpscQueue<T>: an unbounded FIFO queue that any number of threads push into and one consumer
// drains (several consumers are safe, each item goes to one of them). A Raft core drains its
// inbox with pop_until(next timer), so it wakes for whichever comes first.
//
// Contract:
// - push never blocks: a slow consumer grows the queue instead of slowing producers.
// - After close(), pushes are refused (the item is destroyed and push returns false), and pops
//   return what is left in order, then Closed.
// - Share the queue itself between threads (e.g. through a std::shared_ptr); it is not a handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zududor::util {

enum class PopError {
  Empty,      // try_pop only: nothing queued right now
  Closed,     // closed and drained
  TimedOut,   // the deadline passed first
  Cancelled,  // the stop token was triggered first
};

template <class T>
class MpscQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using PopResult = std::expected<T, PopError>;

  MpscQueue() = default;
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;

  // Appends `item`; false when the queue is closed (the item is then dropped).
  bool push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until an item is available or the queue is closed and drained.
  PopResult pop() { return wait_pop(std::nullopt, {}); }
  // As pop(); Cancelled once `stop` is requested.
  PopResult pop(std::stop_token stop) { return wait_pop(std::nullopt, std::move(stop)); }
  // As pop(); TimedOut when `deadline` passes first.
  PopResult pop_until(Clock::time_point deadline, std::stop_token stop = {}) {
    return wait_pop(deadline, std::move(stop));
  }
  // Never blocks: an item, Empty, or Closed.
  PopResult try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::unexpected(closed_ ? PopError::Closed : PopError::Empty);
    return take_front_locked();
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
  PopResult wait_pop(std::optional<Clock::time_point> deadline, std::stop_token stop) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !items_.empty() || closed_; };
    const bool woke = deadline ? cv_.wait_until(lock, stop, *deadline, ready) : cv_.wait(lock, stop, ready);
    if (!woke) return std::unexpected(stop.stop_requested() ? PopError::Cancelled : PopError::TimedOut);
    if (items_.empty()) return std::unexpected(PopError::Closed);
    return take_front_locked();
  }

  T take_front_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zududor::util
