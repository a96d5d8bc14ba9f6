/*
 * Turns SIGINT and SIGTERM into a queue that ordinary threads can wait on. install starts a thread
 * that runs the io_context; its handler logs each signal, queues the number under mutex_ and wakes
 * the waiters, and wait or wait_until takes one entry out. Each signal thus goes to a single
 * waiter, and one that comes before anybody waits is kept.
 */
#include "util/shutdown_signal.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "util/logging/logging.h"

namespace zududor::util {

struct ShutdownSignal::Receiver {
  asio::io_context io;
  asio::signal_set signals{io};
  std::function<void(int)> on_signal;

  void listen() {
    signals.async_wait([this](const asio::error_code& error, int number) {
      if (error) return;  // the context is stopping
      on_signal(number);
      // async_wait delivers one signal only, so the handler arms the next wait itself; without it
      // run() would be out of work and return.
      listen();
    });
  }
};

ShutdownSignal::ShutdownSignal(std::string target) : target_(std::move(target)), receiver_(std::make_unique<Receiver>()) {}

std::expected<std::unique_ptr<ShutdownSignal>, std::string> ShutdownSignal::install(std::string_view target) {
  std::unique_ptr<ShutdownSignal> signal(new ShutdownSignal(std::string(target)));
  Receiver& receiver = *signal->receiver_;
  asio::error_code error;
  receiver.signals.add(SIGINT, error);
  if (error) return std::unexpected("failed to install CTRL+C handler: " + error.message());
  receiver.signals.add(SIGTERM, error);
  if (error) return std::unexpected("failed to install SIGTERM handler: " + error.message());
  ShutdownSignal* self = signal.get();
  receiver.on_signal = [self](int number) {
    ZUDUDOR_LOG_AT(logging::Level::Info, self->target_, "Received {}, shutting down…",
                   number == SIGINT ? "SIGINT" : "SIGTERM");
    {
      std::lock_guard lock(self->mutex_);
      self->pending_.push_back(number);
    }
    self->arrived_.notify_all();
  };
  // on_signal and the first wait must be in place before the thread starts, since run() returns at
  // once when nothing is pending.
  receiver.listen();
  signal->thread_ = std::thread([&receiver] { receiver.io.run(); });
  return signal;
}

ShutdownSignal::~ShutdownSignal() {
  receiver_->io.stop();
  thread_.join();
}

int ShutdownSignal::wait() {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return !pending_.empty(); });
  const int number = pending_.front();
  pending_.pop_front();
  return number;
}

std::optional<int> ShutdownSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_until(lock, deadline, [&] { return !pending_.empty(); })) return std::nullopt;
  const int number = pending_.front();
  pending_.pop_front();
  return number;
}

void drain_or_exit(ShutdownSignal& signals, const std::function<void()>& drain) {
  std::atomic<bool> drained = false;
  std::thread impatient([&] {
    while (!drained) {
      // Setting drained does not notify arrived_, so the wait is cut into 100 ms slices to look at
      // the flag; the join below can take about that long.
      if (signals.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
        ZUDUDOR_LOG_AT(logging::Level::Info, signals.target(), "Second signal received, exiting without draining");
        // _Exit skips static destructors and atexit handlers while the drain is still running, so
        // buffered stdio output is flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
  });
  drain();
  drained = true;
  impatient.join();
}

}  // namespace zududor::util
