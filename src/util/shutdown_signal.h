// ShutdownSignal: how a program learns that it should stop. Once installed, SIGINT and
// SIGTERM no longer end the process; each delivery is logged and handed to the waiters.
//
//   auto signals = ShutdownSignal::install("cartograph");   // before serving
//   signals->wait();                 // "Received SIGTERM, shutting down…"
//   drain_or_exit(*signals, [&] { ... });   // a second signal cuts the drain short
//
// The signals are received on a thread of the shutdown signal's own (an Asio io_context), so
// they are caught whatever the other threads do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zududor::util {

class ShutdownSignal {
 public:
  // Installs the handlers; log lines carry `target`. Fails with "failed to install CTRL+C
  // handler: {}" or "failed to install SIGTERM handler: {}".
  static std::expected<std::unique_ptr<ShutdownSignal>, std::string> install(std::string_view target);
  // Restores nothing: the handlers stay for the life of the process.
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Blocks until a signal not yet taken arrives; returns its number (SIGINT or SIGTERM).
  int wait();
  // As wait(), but gives up at `deadline`.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);

  // The log target of the signal's lines.
  const std::string& target() const { return target_; }

 private:
  struct Receiver;
  explicit ShutdownSignal(std::string target);

  const std::string target_;
  std::unique_ptr<Receiver> receiver_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<int> pending_;  // guarded by mutex_
  std::thread thread_;
};

// Runs `drain`, a program's orderly stop after its first signal. A further signal before it
// returns ends the process at once: "Second signal received, exiting without draining" is
// logged and the process exits with status 1 (a stop that hangs can always be cut short).
void drain_or_exit(ShutdownSignal& signals, const std::function<void()>& drain);

}  // namespace zududor::util
