// Broadcast<T>: a multi-producer, multi-consumer channel in which every receiver sees every
// message, with a fixed-capacity ring and lag detection.
//
//   auto tx = Broadcast<Op>::channel(256);   // a sender with no receiver
//   auto rx = tx.subscribe();                // sees only what is sent from now on
//   tx.send(op);                             // copied to each receiver; returns how many
//   auto r = rx.recv();                      // value, Lagged(n) or Closed
//
// Contract:
// - The ring keeps the last `capacity` messages. Each receiver has its own cursor. A receiver
//   that falls more than `capacity` messages behind gets `Lagged(n)` once, n being the number
//   of messages it missed; its cursor then points at the oldest retained message, which the
//   next receive returns.
// - A send while no receiver exists is dropped and reports 0; it is not an error.
// - When the last sender is dropped, or `close()` is called, the channel is closed: sends are
//   dropped, and each receiver gets `Closed` once it has consumed every message still retained
//   for it.
// - A slot's value is released as soon as every receiver that was subscribed when it was sent
//   has taken it, has skipped it by lagging, or has been dropped.
// - Senders and receivers are handles over shared state, usable from any thread. Senders are
//   copyable; receivers are move-only (use `resubscribe()` for a second cursor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

namespace zududor::util {

// Why a receive produced no value.
struct BroadcastRecvError {
  enum class Kind {
    Lagged,     // the receiver missed `missed` messages; the next receive continues
    Closed,     // every sender is gone (or the channel was closed) and nothing is left
    Empty,      // try_recv only: nothing to receive right now
    TimedOut,   // the deadline passed first
    Cancelled,  // the stop token was triggered first
  };
  Kind kind;
  std::uint64_t missed = 0;  // set for Lagged only

  static BroadcastRecvError lagged(std::uint64_t n) { return {Kind::Lagged, n}; }
  bool is(Kind k) const { return kind == k; }
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

template <class T>
class Broadcast {
 public:
  static_assert(std::is_copy_constructible_v<T>, "broadcast values are copied to each receiver");

  using Clock = std::chrono::steady_clock;
  using RecvResult = std::expected<T, BroadcastRecvError>;

  class Receiver;

 private:
  class State;

 public:

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // Copies `value` into the ring for every current receiver. Returns the number of
    // receivers; 0 means the message was dropped (no receiver, or the channel is closed).
    std::size_t send(T value) { return state_->send(std::move(value)); }

    // A new receiver that sees the messages sent after this call.
    Receiver subscribe() const { return Receiver(state_); }

    std::size_t receiver_count() const { return state_->receiver_count(); }

    // Closes the channel for every handle, as if all senders were gone.
    void close() { state_->close(); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void attach() {
      if (state_) state_->add_sender();
    }
    void detach() {
      if (state_) state_->remove_sender();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks until a message, a lag report or the end of the channel.
    RecvResult recv() { return state_->recv(next_, std::nullopt, {}); }
    // As recv(); returns Cancelled once `stop` is requested (a cancelled stream wakes up).
    RecvResult recv(std::stop_token stop) { return state_->recv(next_, std::nullopt, std::move(stop)); }
    // As recv(); returns TimedOut when `deadline` passes first (or Cancelled, see above).
    RecvResult recv_until(Clock::time_point deadline, std::stop_token stop = {}) {
      return state_->recv(next_, deadline, std::move(stop));
    }
    // Never blocks: a message, Lagged, Closed or Empty.
    RecvResult try_recv() { return state_->try_recv(next_); }

    // A new receiver on the same channel that starts, like subscribe(), with the next send.
    Receiver resubscribe() const { return Receiver(state_); }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> state)
        : state_(std::move(state)), next_(state_->add_receiver()) {}
    void release() {
      if (state_) state_->remove_receiver(next_);
      state_.reset();
    }
    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;  // position of the next message this receiver takes
  };

  // A sender of a new channel that keeps the last `capacity` (> 0) messages.
  static Sender channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
    return Sender(std::make_shared<State>(capacity));
  }

 private:
  struct Slot {
    std::uint64_t pos = 0;     // position of the message in the slot
    std::size_t pending = 0;   // receivers that have yet to take or skip it
    std::optional<T> value;
  };

  class State {
   public:
    explicit State(std::size_t capacity) : ring_(capacity) {}

    void add_sender() {
      std::lock_guard lock(mu_);
      ++senders_;
    }
    void remove_sender() {
      std::lock_guard lock(mu_);
      if (--senders_ == 0) close_locked();
    }
    void close() {
      std::lock_guard lock(mu_);
      close_locked();
    }

    std::uint64_t add_receiver() {
      std::lock_guard lock(mu_);
      ++receivers_;
      return tail_;
    }
    // Gives up the receiver's claim on every message it has not taken yet.
    void remove_receiver(std::uint64_t next) {
      std::lock_guard lock(mu_);
      for (std::uint64_t pos = std::max(next, oldest_locked()); pos < tail_; ++pos) release_slot(slot(pos));
      --receivers_;
    }
    std::size_t receiver_count() const {
      std::lock_guard lock(mu_);
      return receivers_;
    }

    std::size_t send(T value) {
      std::size_t receivers;
      {
        std::lock_guard lock(mu_);
        if (closed_ || receivers_ == 0) return 0;
        Slot& s = slot(tail_);
        s.pos = tail_;
        s.pending = receivers_;
        s.value.emplace(std::move(value));
        ++tail_;
        receivers = receivers_;
      }
      cv_.notify_all();
      return receivers;
    }

    RecvResult try_recv(std::uint64_t& next) {
      std::lock_guard lock(mu_);
      if (auto r = take_locked(next)) return std::move(*r);
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty});
    }

    RecvResult recv(std::uint64_t& next, std::optional<Clock::time_point> deadline, std::stop_token stop) {
      std::unique_lock lock(mu_);
      const auto ready = [&] { return next != tail_ || closed_; };
      bool woke;
      if (deadline) woke = cv_.wait_until(lock, stop, *deadline, ready);
      else woke = cv_.wait(lock, stop, ready);
      if (woke) return std::move(*take_locked(next));
      if (stop.stop_requested()) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Cancelled});
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::TimedOut});
    }

   private:
    Slot& slot(std::uint64_t pos) { return ring_[pos % ring_.size()]; }
    std::uint64_t oldest_locked() const { return tail_ > ring_.size() ? tail_ - ring_.size() : 0; }

    void release_slot(Slot& s) {
      if (--s.pending == 0) s.value.reset();
    }

    void close_locked() {
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }

    // The receive step once something is due: std::nullopt only when nothing is.
    std::optional<RecvResult> take_locked(std::uint64_t& next) {
      const std::uint64_t oldest = oldest_locked();
      if (next < oldest) {
        const std::uint64_t missed = oldest - next;
        next = oldest;
        return std::unexpected(BroadcastRecvError::lagged(missed));
      }
      if (next == tail_) {
        if (closed_) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
        return std::nullopt;
      }
      Slot& s = slot(next);
      ++next;
      T value = s.pending == 1 ? std::move(*s.value) : *s.value;
      release_slot(s);
      return value;
    }

    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<Slot> ring_;
    std::uint64_t tail_ = 0;  // position of the next message sent
    std::size_t senders_ = 1;
    std::size_t receivers_ = 0;
    bool closed_ = false;
  };
};

}  // namespace zududor::util
