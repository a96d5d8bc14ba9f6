#include "util/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zududor::util {
namespace {

using namespace std::chrono_literals;

// Waits for a condition another thread brings about, without assuming how long it takes.
template <class Pred>
bool eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingPoolTest, DeliversResultsAndExceptions) {
  std::future<int> thrown;
  {
    BlockingPool pool;
    auto number = pool.spawn([] { return 6 * 7; });
    auto text = pool.spawn([s = std::string("moved")] { return s + "!"; });
    auto nothing = pool.spawn([] {});
    thrown = pool.spawn([]() -> int { throw std::runtime_error("task failed"); });
    EXPECT_EQ(number.get(), 42);
    EXPECT_EQ(text.get(), "moved!");
    nothing.get();
  }
  // The exception is read after the pool has joined its threads: ThreadSanitizer cannot see the
  // synchronisation of an exception object shared through std::future when the worker drops
  // the shared state last (libstdc++ counts exception references outside instrumented code).
  try {
    thrown.get();
    FAIL() << "expected the task's exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
}

// The two tasks run at the same time when a pool thread is free (each passes the barrier only
// with the other); with every pool thread busy the caller runs both, and an exception of
// either reaches the caller only after both are done.
TEST(BlockingPoolTest, RunBesideRunsTogetherOrOnTheCaller) {
  BlockingPool pool(1);
  std::barrier both(2);
  run_beside(pool, [&] { both.arrive_and_wait(); }, [&] { both.arrive_and_wait(); });

  std::latch release(1);
  auto busy = pool.spawn([&] { release.wait(); });
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_beside;
  run_beside(pool, [] {}, [&] { ran_beside = std::this_thread::get_id(); });
  EXPECT_EQ(ran_beside, caller);
  release.count_down();
  busy.get();

  // `beside` holds references to the caller's objects: when it started, it has finished by the
  // time the caller sees `here`'s exception (the pause only widens the window for a fault).
  std::atomic<bool> beside_started = false, beside_finished = false;
  EXPECT_THROW(run_beside(
                   pool, [] { throw std::runtime_error("here failed"); },
                   [&] {
                     beside_started = true;
                     std::this_thread::sleep_for(10ms);
                     beside_finished = true;
                   }),
               std::runtime_error);
  EXPECT_EQ(beside_finished.load(), beside_started.load());
  EXPECT_THROW(run_beside(pool, [] {}, [] { throw std::logic_error("beside failed"); }), std::logic_error);
}

TEST(BlockingPoolTest, GrowsOnDemandUpToTheMaximumAndQueuesTheRest) {
  constexpr std::size_t kMax = 3;
  BlockingPool pool(kMax);
  // The first kMax tasks can only all pass the barrier if they run at the same time.
  std::barrier together(kMax);
  std::latch release(1);
  std::atomic<int> finished = 0;
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < kMax; ++i) {
    done.push_back(pool.spawn([&] {
      together.arrive_and_wait();
      release.wait();
      ++finished;
    }));
  }
  for (int i = 0; i < 5; ++i) done.push_back(pool.spawn([&] { ++finished; }));
  EXPECT_EQ(pool.thread_count(), kMax);
  release.count_down();
  for (auto& f : done) f.get();
  EXPECT_EQ(finished.load(), static_cast<int>(kMax) + 5);
  EXPECT_LE(pool.thread_count(), kMax);
}

TEST(BlockingPoolTest, IdleThreadIsReused) {
  BlockingPool pool(4);
  pool.spawn([] {}).get();
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  pool.spawn([] {}).get();
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPoolTest, IdleThreadsExitAfterKeepAliveAndNewOnesStart) {
  BlockingPool pool(2, 1ms);
  pool.spawn([] {}).get();
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // The exited thread's handle is joined by the next spawn; the work still runs.
  EXPECT_EQ(pool.spawn([] { return 1; }).get(), 1);
  EXPECT_EQ(pool.spawn([] { return 2; }).get(), 2);
}

TEST(BlockingPoolTest, DestructionFinishesQueuedWork) {
  std::atomic<int> ran = 0;
  std::latch release(1);
  std::vector<std::future<void>> done;
  {
    BlockingPool pool(1);
    done.push_back(pool.spawn([&] {
      release.wait();
      ++ran;
    }));
    for (int i = 0; i < 20; ++i) done.push_back(pool.spawn([&] { ++ran; }));
    release.count_down();
  }
  EXPECT_EQ(ran.load(), 21);
  for (auto& f : done) f.get();
}

TEST(BlockingPoolTest, LastReferenceReleasedByItsOwnTask) {
  auto pool = std::make_shared<BlockingPool>(2);
  std::promise<void> outer_released;
  auto go = outer_released.get_future().share();
  std::atomic<bool> queued_ran = false;
  auto self_destroying = pool->spawn([pool, go]() mutable {
    go.wait();
    pool.reset();  // the last reference: the pool is destroyed on its own worker
    return 1;
  });
  auto other = pool->spawn([&queued_ran, go] {
    go.wait();
    queued_ran = true;
  });
  pool.reset();
  outer_released.set_value();
  EXPECT_EQ(self_destroying.get(), 1);
  other.get();
  EXPECT_TRUE(queued_ran.load());
}

TEST(BlockingPoolTest, SharedPoolIsOneInstance) {
  EXPECT_EQ(&BlockingPool::shared(), &BlockingPool::shared());
  auto f = BlockingPool::shared().spawn([] { return std::this_thread::get_id(); });
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zududor::util
