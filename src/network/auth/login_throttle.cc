/*
 * Runs login checks under a cap on parallel work and locks out addresses that keep failing. An
 * attempt passes the lockout test, takes or waits for a slot, runs its check with the mutex
 * released, then records the result under the mutex again. The counters and the address table
 * share that one mutex, so slow checks never hold up the bookkeeping of other logins.
 */
#include "network/auth/login_throttle.h"

#include <algorithm>

namespace zududor::network::auth {

namespace {

// Lockouts double from the first up to the longest; past this many doublings the longest
// applies anyway, and the shift stays defined.
constexpr std::uint32_t kMaxDoublings = 30;

// Rounding down could tell a caller to return while still locked out: 1.2 s left is reported as 2
// s.
std::chrono::seconds rounded_up(LoginThrottle::Clock::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d);
}

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleOptions options) : options_(std::move(options)) {}

std::expected<bool, LoginThrottle::Refusal> LoginThrottle::attempt(std::string_view address,
                                                                   const std::function<bool()>& check) {
  std::unique_lock lock(mu_);
  if (auto refusal = lockout(address, options_.now())) return std::unexpected(*refusal);
  if (running_ >= options_.concurrent_checks) {
    if (waiting_ >= options_.waiting_checks) {
      return std::unexpected(Refusal{Refusal::Reason::Busy, std::chrono::seconds(1)});
    }
    ++waiting_;
    // The condition is tested again on each wake, since a newly arrived login may have taken the
    // freed slot first.
    slot_free_.wait(lock, [&] { return running_ < options_.concurrent_checks; });
    --waiting_;
    // The checks that ran meanwhile may have locked the address out.
    if (auto refusal = lockout(address, options_.now())) {
      // Each finished check wakes one waiter. If this one left silently, another could sleep on
      // beside a free slot.
      slot_free_.notify_one();  // the slot this login was woken for goes to another
      return std::unexpected(*refusal);
    }
  }
  ++running_;
  lock.unlock();
  struct Release {
    LoginThrottle& throttle;
    std::unique_lock<std::mutex>& lock;
    // Also runs when check throws, with the mutex not held, so it locks first; the slot is given
    // back, but no result is recorded.
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      --throttle.running_;
      throttle.slot_free_.notify_one();
    }
  } release{*this, lock};
  const bool succeeded = check();
  lock.lock();
  record(address, succeeded, options_.now());
  return succeeded;
}

// A lockout still running keeps its record, even if it lasts longer than forget_after.
bool LoginThrottle::forgotten(const Record& record, Clock::time_point now) const {
  return now >= record.locked_until && now - record.last_failure >= options_.forget_after;
}

std::optional<LoginThrottle::Refusal> LoginThrottle::lockout(std::string_view address, Clock::time_point now) {
  const auto it = records_.find(std::string(address));
  if (it == records_.end() || now >= it->second.locked_until) return std::nullopt;
  return Refusal{Refusal::Reason::LockedOut, rounded_up(it->second.locked_until - now)};
}

void LoginThrottle::record(std::string_view address, bool succeeded, Clock::time_point now) {
  auto it = records_.find(std::string(address));
  if (succeeded) {
    if (it != records_.end()) records_.erase(it);
    return;
  }
  if (it == records_.end()) {
    if (records_.size() >= options_.max_addresses) make_room(now);
    it = records_.emplace(std::string(address), Record{}).first;
  } else if (forgotten(it->second, now)) {
    it->second = Record{};
  }
  Record& r = it->second;
  ++r.failures;
  r.last_failure = now;
  if (r.failures > options_.free_failures) {
    // With the defaults, failure 6 gives 0 doublings and 1 s, failure 7 gives 2 s, and failure 12
    // would give 64 s but is cut to 60 s.
    const std::uint32_t doublings = std::min(r.failures - options_.free_failures - 1, kMaxDoublings);
    const auto lockout = std::min<std::chrono::milliseconds>(options_.first_lockout * (std::int64_t{1} << doublings),
                                                             options_.max_lockout);
    r.locked_until = now + lockout;
  }
}

void LoginThrottle::make_room(Clock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) { return forgotten(entry.second, now); });
  // The empty test matters when max_addresses is 0: there would be no oldest entry to erase.
  if (records_.empty() || records_.size() < options_.max_addresses) return;
  const auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    return a.second.last_failure < b.second.last_failure;
  });
  records_.erase(oldest);
}

}  // namespace zududor::network::auth
