// Watch<T>: one sender publishes the latest value of something; receivers read it and wait for
// it to change. Only the latest value is kept: a value replaced before a receiver looks is
// never seen by that receiver.
//
//   auto [tx, rx] = Watch<std::optional<std::uint64_t>>::channel(std::nullopt);
//   tx.send(7);                 // stored and published only while some receiver exists
//   rx.changed();               // returns once a version newer than rx has seen exists
//   auto leader = rx.borrow_and_update();
//
// Contract:
// - Every stored value gets a new version. Each receiver remembers the version it has seen;
//   a new receiver (from channel() or subscribe()) has seen the current one, and a copy of a
//   receiver starts with its original's.
// - changed() returns as soon as the current version is newer than the receiver's (marking it
//   seen), even when the sender is already gone; it reports Closed only once the sender is gone
//   and nothing unseen is left.
// - Handles are usable from any thread. The sender is move-only; receivers are copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zududor::util {

enum class WatchError {
  Closed,     // the sender is gone and the receiver has seen the last value
  TimedOut,   // the deadline passed first
  Cancelled,  // the stop token was triggered first
};

template <class T>
class Watch {
 public:
  using Clock = std::chrono::steady_clock;

  class Receiver;

 private:
  class State;

 public:

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Stores `value` as a new version and wakes waiting receivers, if at least one receiver
    // exists. Returns false, leaving the stored value unchanged, when there is none.
    bool send(T value) { return state_->store(std::move(value), /*only_if_received=*/true); }
    // Stores `value` as a new version whether or not a receiver exists.
    void send_replace(T value) { state_->store(std::move(value), /*only_if_received=*/false); }

    T borrow() const { return state_->current().first; }
    Receiver subscribe() const { return Receiver(state_, state_->add_receiver()); }
    std::size_t receiver_count() const { return state_->receiver_count(); }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() {
      if (state_) state_->close();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
      if (state_) state_->add_receiver();
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      std::swap(seen_, other.seen_);
      return *this;
    }
    ~Receiver() {
      if (state_) state_->remove_receiver();
    }

    // A copy of the latest value; does not mark it seen.
    T borrow() const { return state_->current().first; }
    // A copy of the latest value, marked seen.
    T borrow_and_update() {
      auto [value, version] = state_->current();
      seen_ = version;
      return value;
    }
    // Whether a version newer than the last seen exists (does not mark it seen).
    bool has_changed() const { return state_->current_version() != seen_; }

    // Blocks until a version newer than the last seen exists and marks it seen.
    std::expected<void, WatchError> changed() { return state_->wait_changed(seen_, std::nullopt, {}); }
    std::expected<void, WatchError> changed(std::stop_token stop) {
      return state_->wait_changed(seen_, std::nullopt, std::move(stop));
    }
    std::expected<void, WatchError> changed_until(Clock::time_point deadline, std::stop_token stop = {}) {
      return state_->wait_changed(seen_, deadline, std::move(stop));
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    const std::uint64_t seen = state->add_receiver();
    return {Sender(state), Receiver(state, seen)};
  }

 private:
  class State {
   public:
    explicit State(T initial) : value_(std::move(initial)) {}

    std::uint64_t add_receiver() {
      std::lock_guard lock(mu_);
      ++receivers_;
      return version_;
    }
    void remove_receiver() {
      std::lock_guard lock(mu_);
      --receivers_;
    }
    std::size_t receiver_count() const {
      std::lock_guard lock(mu_);
      return receivers_;
    }

    bool store(T value, bool only_if_received) {
      {
        std::lock_guard lock(mu_);
        if (only_if_received && receivers_ == 0) return false;
        value_ = std::move(value);
        ++version_;
      }
      cv_.notify_all();
      return true;
    }
    void close() {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      cv_.notify_all();
    }

    std::pair<T, std::uint64_t> current() const {
      std::lock_guard lock(mu_);
      return {value_, version_};
    }
    std::uint64_t current_version() const {
      std::lock_guard lock(mu_);
      return version_;
    }

    std::expected<void, WatchError> wait_changed(std::uint64_t& seen, std::optional<Clock::time_point> deadline,
                                                 std::stop_token stop) {
      std::unique_lock lock(mu_);
      const auto ready = [&] { return version_ != seen || closed_; };
      const bool woke = deadline ? cv_.wait_until(lock, stop, *deadline, ready) : cv_.wait(lock, stop, ready);
      if (!woke) return std::unexpected(stop.stop_requested() ? WatchError::Cancelled : WatchError::TimedOut);
      if (version_ == seen) return std::unexpected(WatchError::Closed);
      seen = version_;
      return {};
    }

   private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    T value_;
    std::uint64_t version_ = 0;
    std::size_t receivers_ = 0;
    bool closed_ = false;
  };
};

}  // namespace zududor::util
