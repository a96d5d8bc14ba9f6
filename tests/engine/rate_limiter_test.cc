#include "util/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace zududor::util {
namespace {

using namespace std::chrono_literals;

// Time stands still until someone waits; a wait moves it forward by the whole timeout.
class FakeClock final : public RateLimiter::Clock {
 public:
  RateLimiter::Duration now() override { return RateLimiter::Duration(now_ns_.load()); }
  void wait(std::unique_lock<std::mutex>& lock, RateLimiter::Duration timeout) override {
    lock.unlock();
    waits_.fetch_add(1);
    std::int64_t longest = longest_wait_ns_.load();
    while (timeout.count() > longest && !longest_wait_ns_.compare_exchange_weak(longest, timeout.count())) {
    }
    now_ns_.fetch_add(timeout.count());
    std::this_thread::yield();
    lock.lock();
  }
  void advance(RateLimiter::Duration d) { now_ns_.fetch_add(d.count()); }
  double seconds() const { return static_cast<double>(now_ns_.load()) / 1e9; }
  int waits() const { return waits_.load(); }
  double longest_wait_seconds() const { return static_cast<double>(longest_wait_ns_.load()) / 1e9; }

 private:
  std::atomic<std::int64_t> now_ns_{1'000'000'000};
  std::atomic<int> waits_{0};
  std::atomic<std::int64_t> longest_wait_ns_{0};
};

TEST(RateLimiterTest, ZeroBytesAndUnlimitedRateNeverWait) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limited(1000, clock);
  limited.request(1000);  // empties the bucket
  limited.request(0);
  EXPECT_EQ(clock->waits(), 0);

  RateLimiter unlimited(0, clock);
  unlimited.request(1'000'000'000);
  EXPECT_EQ(clock->waits(), 0);
}

TEST(RateLimiterTest, FullBucketPaysAtOnceThenWaitsForRefill) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(1000, clock);
  limiter.request(500);
  EXPECT_EQ(clock->waits(), 0);
  EXPECT_NEAR(limiter.available_tokens(), 500.0, 1e-6);

  const double before = clock->seconds();
  limiter.request(1000);  // needs 500 more tokens: half a second
  EXPECT_GT(clock->waits(), 0);
  EXPECT_NEAR(clock->seconds() - before, 0.5, 1e-6);
  EXPECT_NEAR(limiter.available_tokens(), 0.0, 1e-3);
}

TEST(RateLimiterTest, IdleBucketHoldsOneSecondOfTokens) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(1000, clock);
  limiter.request(1000);
  clock->advance(3600s);
  EXPECT_DOUBLE_EQ(limiter.available_tokens(), 1000.0);
}

TEST(RateLimiterTest, RequestLargerThanTheRateCompletesAndKeepsTheAverage) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(1000, clock);
  limiter.request(5000);  // the bucket is full: granted at once, 4000 in debt
  EXPECT_NEAR(limiter.available_tokens(), -4000.0, 1e-6);

  const double start = clock->seconds();
  limiter.request(1000);  // the debt and this request: five seconds
  EXPECT_NEAR(clock->seconds() - start, 5.0, 1e-3);
  EXPECT_LE(clock->longest_wait_seconds(), 1.0 + 1e-6);  // the bucket is re-checked every second

  // From an empty bucket, an oversized request waits for a full bucket first.
  const double second_start = clock->seconds();
  limiter.request(2500);
  EXPECT_NEAR(clock->seconds() - second_start, 1.0, 1e-3);
}

TEST(RateLimiterTest, SharedLimiterNeverGrantsMoreThanTheRate) {
  auto clock = std::make_shared<FakeClock>();
  constexpr std::uint64_t kRate = 10'000;
  RateLimiter limiter(kRate, clock);
  const double start = clock->seconds();
  std::atomic<std::uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1234 + t);
      std::uniform_int_distribution<std::uint64_t> size(1, kRate);
      for (int i = 0; i < 50; ++i) {
        const std::uint64_t n = size(rng);
        limiter.request(n);
        granted.fetch_add(n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = clock->seconds() - start;
  // Beyond the initial full bucket, at most the rate per second of (fake) time.
  EXPECT_LE(static_cast<double>(granted.load()), kRate + kRate * elapsed + 1.0);
}

TEST(RateLimiterTest, SteadyClockWaitsEndByTimeout) {
  RateLimiter limiter(100'000);
  limiter.request(100'000);
  limiter.request(1'000);  // about ten milliseconds of refill
  EXPECT_LT(limiter.available_tokens(), 100'000.0);
}

}  // namespace
}  // namespace zududor::util
