// The login throttle: how many password checks run at once, what waits and what is refused,
// and how an address whose logins keep failing is locked out, on a clock the test moves.
#include "network/auth/login_throttle.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zududor::network::auth {
namespace {

using namespace std::chrono_literals;
using Reason = LoginThrottle::Refusal::Reason;

// Password checks that hold until released, counting how many run at once.
class HeldChecks {
 public:
  std::function<bool()> check() {
    return [this] {
      std::unique_lock lock(mu_);
      peak_ = std::max(peak_, ++running_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --running_;
      return false;
    };
  }
  void wait_started(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
  int started_ = 0;
  bool released_ = false;
};

TEST(LoginThrottle, ChecksBeyondTheSlotsWaitAndBeyondTheWaitingPlacesAreRefused) {
  LoginThrottle throttle({.concurrent_checks = 2, .waiting_checks = 1});
  HeldChecks held;
  std::vector<std::future<std::expected<bool, LoginThrottle::Refusal>>> logins;
  for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
    logins.push_back(std::async(std::launch::async, [&, address] { return throttle.attempt(address, held.check()); }));
  }
  held.wait_started(2);
  // Both slots run: of two more logins one waits and the other, finding no waiting place, is
  // refused at once, whichever arrives first.
  auto third = std::async(std::launch::async, [&] { return throttle.attempt("10.0.0.3", held.check()); });
  auto fourth = std::async(std::launch::async, [&] { return throttle.attempt("10.0.0.4", held.check()); });
  auto refused_first = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  while (!refused_first(third) && !refused_first(fourth)) std::this_thread::yield();
  auto& refused = refused_first(third) ? third : fourth;
  auto& waiting = refused_first(third) ? fourth : third;
  const auto refusal = refused.get();
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().reason, Reason::Busy);
  EXPECT_EQ(refusal.error().retry_after, 1s);
  held.release();
  for (auto& login : logins) EXPECT_EQ(login.get(), false);
  EXPECT_EQ(waiting.get(), false);  // it ran once a slot was free
  EXPECT_EQ(held.started(), 3);
  EXPECT_EQ(held.peak(), 2);
}

TEST(LoginThrottle, RepeatedFailuresLockTheAddressOut) {
  auto now = LoginThrottle::Clock::time_point{};
  LoginThrottle throttle({.free_failures = 2,
                          .first_lockout = 1s,
                          .max_lockout = 4s,
                          .forget_after = 1min,
                          .now = [&] { return now; }});
  int checks = 0;
  auto attempt = [&](std::string_view address, bool right) {
    return throttle.attempt(address, [&] {
      ++checks;
      return right;
    });
  };
  struct Step {
    std::chrono::milliseconds advance;  // before the login
    const char* address;
    bool right_password;
    std::optional<std::chrono::seconds> refused;  // locked out, retry after; else checked
  };
  const Step steps[] = {
      {0s, "a", false, {}},
      {0s, "a", false, {}},
      {0s, "a", false, {}},   // past the free failures: locked out for 1 s
      {0s, "a", true, 1s},    // refused unchecked, a right password included
      {0s, "b", false, {}},   // another address is not affected
      {999ms, "a", true, 1s},
      {1ms, "a", false, {}},  // the lockout is over; this failure doubles it
      {1s, "a", false, 1s},
      {1s, "a", false, {}},   // and doubles it again
      {4s, "a", false, {}},   // 4 s is the longest
      {3500ms, "a", false, 1s},
      {500ms, "a", true, {}},  // a success clears the record
      {0s, "a", false, {}},
      {0s, "a", false, {}},
      {0s, "a", false, {}},
      {0s, "a", false, 1s},
      // Without a failure for a minute the address starts afresh: two free failures again.
      {1min, "a", false, {}},
      {0s, "a", false, {}},
      {0s, "a", false, {}},
      {0s, "a", false, 1s},
  };
  int expected_checks = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    now += s.advance;
    const auto result = attempt(s.address, s.right_password);
    if (s.refused) {
      ASSERT_FALSE(result) << "step " << i;
      EXPECT_EQ(result.error().reason, Reason::LockedOut) << "step " << i;
      EXPECT_EQ(result.error().retry_after, *s.refused) << "step " << i;
    } else {
      ++expected_checks;
      ASSERT_TRUE(result) << "step " << i;
      EXPECT_EQ(*result, s.right_password) << "step " << i;
    }
    EXPECT_EQ(checks, expected_checks) << "step " << i;
  }
}

TEST(LoginThrottle, TheTableOfAddressesIsBounded) {
  auto now = LoginThrottle::Clock::time_point{};
  LoginThrottle throttle({.free_failures = 0, .first_lockout = 1h, .max_lockout = 1h, .max_addresses = 3,
                          .now = [&] { return now; }});
  const auto fail = [] { return false; };
  for (const char* address : {"a", "b", "c", "d"}) {
    now += 1ms;
    EXPECT_TRUE(throttle.attempt(address, fail)) << address;
  }
  // "d" took the place of "a", whose failure was the oldest; the others stay locked out.
  EXPECT_TRUE(throttle.attempt("a", fail));
  for (const char* address : {"c", "d"}) EXPECT_FALSE(throttle.attempt(address, fail)) << address;
}

}  // namespace
}  // namespace zududor::network::auth
