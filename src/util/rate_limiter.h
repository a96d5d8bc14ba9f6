// RateLimiter: a token bucket measured in bytes that throttles compaction output.
//
// The bucket holds at most one second's worth of tokens (the rate) and refills continuously
// from a monotonic clock. request(n) returns once the bucket has paid for n bytes, sleeping in
// between; each wait lasts at most one second, after which the bucket is checked again.
//
// A request pays all of its bytes at once or nothing. A request larger than the rate can never
// be covered by a bucket that holds at most the rate, so it is granted as soon as the bucket is
// full and leaves the bucket in debt: later requests wait until the debt is repaid, which keeps
// the average at the configured rate.
//
// One limiter serves every thread of one compaction: refill, test and payment happen in one
// critical section, so two threads never spend the same tokens. There is no fairness.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zududor::util {

class RateLimiter {
 public:
  using Duration = std::chrono::nanoseconds;

  // Where the limiter reads the time and how it waits. The default reads the steady clock and
  // waits on a condition variable; tests substitute a clock whose waits advance a fake time.
  class Clock {
   public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary fixed point.
    virtual Duration now() = 0;
    // Waits up to `timeout` with `lock` released during the wait and held again afterwards.
    virtual void wait(std::unique_lock<std::mutex>& lock, Duration timeout) = 0;
  };

  // A full bucket for `rate_bytes_per_sec` bytes per second; a rate of 0 never throttles.
  explicit RateLimiter(std::uint64_t rate_bytes_per_sec, std::shared_ptr<Clock> clock = nullptr);

  // Blocks until `bytes` have been paid from the bucket. Returns at once for 0 bytes or an
  // unlimited limiter.
  void request(std::uint64_t bytes);

  std::uint64_t rate_bytes_per_sec() const { return rate_; }
  // The bucket's content now, after a refill; negative while in debt.
  double available_tokens();

 private:
  // Brings `tokens_` up to date with the clock. Caller holds `mutex_`.
  void refill_locked();

  const std::uint64_t rate_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  double tokens_;       // guarded by mutex_
  Duration last_refill_;  // guarded by mutex_
};

}  // namespace zududor::util
