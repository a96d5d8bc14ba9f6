#include "util/rate_limiter.h"

#include <algorithm>

namespace zududor::util {

namespace {

// Nothing signals the condition variable: every wait ends by its timeout (or spuriously),
// after which the caller looks at the bucket again.
class SteadyClock final : public RateLimiter::Clock {
 public:
  RateLimiter::Duration now() override {
    return std::chrono::duration_cast<RateLimiter::Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void wait(std::unique_lock<std::mutex>& lock, RateLimiter::Duration timeout) override {
    cv_.wait_for(lock, timeout);
  }

 private:
  std::condition_variable cv_;
};

constexpr double kNanosPerSecond = 1e9;

}  // namespace

RateLimiter::RateLimiter(std::uint64_t rate_bytes_per_sec, std::shared_ptr<Clock> clock)
    : rate_(rate_bytes_per_sec),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      tokens_(static_cast<double>(rate_bytes_per_sec)),
      last_refill_(clock_->now()) {}

void RateLimiter::refill_locked() {
  const Duration now = clock_->now();
  if (now <= last_refill_) return;
  const double elapsed_secs = static_cast<double>((now - last_refill_).count()) / kNanosPerSecond;
  const double rate = static_cast<double>(rate_);
  tokens_ = std::min(tokens_ + elapsed_secs * rate, rate);
  last_refill_ = now;
}

void RateLimiter::request(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::unique_lock lock(mutex_);
  if (rate_ == 0) return;
  const double rate = static_cast<double>(rate_);
  const double wanted = static_cast<double>(bytes);
  // What must be in the bucket before the request is granted: the request itself, or a full
  // bucket for a request the bucket cannot hold (which then leaves the bucket in debt).
  const double needed = std::min(wanted, rate);
  for (;;) {
    refill_locked();
    if (tokens_ >= needed) {
      tokens_ -= wanted;
      return;
    }
    const double wait_secs = std::min((needed - tokens_) / rate, 1.0);
    // Round up so that the wait covers the missing tokens rather than ending a hair early.
    const auto wait = Duration(static_cast<Duration::rep>(wait_secs * kNanosPerSecond) + 1);
    clock_->wait(lock, wait);
  }
}

double RateLimiter::available_tokens() {
  std::lock_guard lock(mutex_);
  if (rate_ != 0) refill_locked();
  return tokens_;
}

}  // namespace zududor::util
