// BlockingPool: threads for work that blocks (disk I/O, database writes and applies, opening
// shards), kept apart from threads that must stay responsive.
//
//   auto done = BlockingPool::shared().spawn([&] { return db->apply_batch_no_wal(batch); });
//   auto status = done.get();   // the task's result, or its exception rethrown
//
// Contract:
// - spawn() never blocks: the task runs on an idle thread, or on a new thread while fewer than
//   `max_threads` exist, or else waits in a FIFO queue for the next free thread.
// - A thread that stays idle for `keep_alive` exits; new ones are created on demand.
// - A task that throws delivers the exception through its future. (Under ThreadSanitizer, reading
//   such an exception while the worker may still drop the task's shared state shows up as a
//   false race: libstdc++ counts exception references in uninstrumented code.)
// - Destruction finishes every queued task, then joins the threads. When the pool is destroyed
//   by one of its own tasks (it released the last reference), that thread is not joined: it
//   finishes its loop on its own, on state it keeps alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace zududor::util {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool. It is never destroyed, so tasks still blocked when the process
  // exits do not hold up the exit.
  static BlockingPool& shared();

  template <class F>
  auto spawn(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<R()> packaged(std::forward<F>(task));
    auto future = packaged.get_future();
    submit(std::move(packaged));
    return future;
  }

  // Threads alive right now, and how many of them wait for work (for tests and metrics).
  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  struct State;
  void submit(std::move_only_function<void()> job);
  static void run_worker(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// Runs `here` on the calling thread and `beside` on a thread of `pool` at the same time, and
// returns once both are done (an exception of either is rethrown, `here`'s first). When no
// pool thread has started `beside` by the time `here` is done, the caller runs it itself, so a
// pool whose threads are all busy (or all waiting in calls like this one) never leaves the
// caller waiting. `beside` may therefore hold references to the caller's objects.
void run_beside(BlockingPool& pool, std::move_only_function<void()> here, std::move_only_function<void()> beside);

}  // namespace zududor::util
