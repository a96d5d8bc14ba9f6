#include "util/blocking_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/thread_name.h"

namespace zududor::util {

// Shared by the pool handle and every worker, so a worker can outlive the handle.
struct BlockingPool::State {
  State(std::size_t max, std::chrono::milliseconds keep) : max_threads(std::max<std::size_t>(max, 1)), keep_alive(keep) {}

  const std::size_t max_threads;
  const std::chrono::milliseconds keep_alive;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t threads = 0;  // workers that have not left their loop
  std::size_t idle = 0;     // workers waiting for work that no submit has claimed yet
  std::size_t wakeups = 0;  // idle workers claimed by submit that have not woken yet
  bool shutdown = false;
  std::unordered_map<std::thread::id, std::thread> workers;  // workers still in their loop
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>(max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->shutdown = true;
    for (auto& [id, thread] : state_->workers) threads.push_back(std::move(thread));
    state_->workers.clear();
  }
  state_->cv.notify_all();
  for (auto& thread : threads) {
    // A task that dropped the last reference runs this destructor on a worker: that worker
    // cannot join itself; it drains and exits on its own, holding the shared state.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
}

BlockingPool& BlockingPool::shared() {
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(job));
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->wakeups;
    state_->cv.notify_one();
  } else if (!state_->shutdown && state_->threads < state_->max_threads) {
    ++state_->threads;
    try {
      std::thread thread([state = state_] { run_worker(state); });
      name_thread(thread, "blocking-pool");
      state_->workers.emplace(thread.get_id(), std::move(thread));
    } catch (const std::system_error&) {
      --state_->threads;
      // With no worker at all the job would never run: refuse it. Otherwise a busy
      // worker takes it from the queue later.
      if (state_->threads == 0) {
        state_->queue.pop_back();
        throw;
      }
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

void BlockingPool::run_worker(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    if (!state->queue.empty()) {
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job captured is released outside the lock
      lock.lock();
      continue;
    }
    if (state->shutdown) break;

    ++state->idle;
    const auto deadline = std::chrono::steady_clock::now() + state->keep_alive;
    while (state->wakeups == 0 && !state->shutdown) {
      if (state->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (state->wakeups > 0) {
      --state->wakeups;  // submit already took this worker off the idle count
      continue;
    }
    --state->idle;
    if (state->shutdown || !state->queue.empty()) continue;  // drain before leaving
    break;  // idle for the whole keep-alive
  }
  --state->threads;
  // A worker that leaves on its own runs no task any more and holds the state it still
  // touches, so it detaches: nobody has to be around to join it, not even at process exit.
  if (auto it = state->workers.find(std::this_thread::get_id()); it != state->workers.end()) {
    it->second.detach();
    state->workers.erase(it);
  }
}

void run_beside(BlockingPool& pool, std::move_only_function<void()> here, std::move_only_function<void()> beside) {
  struct Shared {
    std::atomic<bool> claimed{false};  // set by whoever runs `beside`
    std::move_only_function<void()> task;
    std::promise<void> done;  // kept by the pool thread when it runs `beside`
  };
  auto shared = std::make_shared<Shared>();
  shared->task = std::move(beside);
  std::future<void> done = shared->done.get_future();
  pool.spawn([shared] {
    if (shared->claimed.exchange(true)) return;
    try {
      shared->task();
      shared->done.set_value();
    } catch (...) {
      shared->done.set_exception(std::current_exception());
    }
  });
  std::exception_ptr failure;
  try {
    here();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!shared->claimed.exchange(true)) {
    if (failure) std::rethrow_exception(failure);
    shared->task();
    return;
  }
  done.wait();
  if (failure) std::rethrow_exception(failure);
  done.get();
}

}  // namespace zududor::util
