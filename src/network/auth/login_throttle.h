// LoginThrottle: bounds what password checks can cost the gateway, whoever sends them.
//
// A password check costs a slow hash (password.h), for a wrong password and an unknown user
// name alike. Unbounded, parallel failing logins would take every core from the calls of users
// who hold a token already. So:
// - At most `concurrent_checks` checks run at once (half the cores, at least one). A login
//   that finds them all running waits for one to end, behind at most `waiting_checks` others;
//   beyond that it is refused at once (Busy).
// - An address whose logins keep failing is locked out: after `free_failures` failures in a
//   row, each further failure locks it out for `first_lockout`, doubled with each failure up to
//   `max_lockout`. While locked out, its logins are refused at once (LockedOut), without a
//   check and whatever the password. A successful login clears the address's record; an
//   address with no failure for `forget_after` starts afresh.
// - At most `max_addresses` addresses are remembered: when the table is full, records that
//   are forgotten go first, then the one whose last failure is oldest.
//
// Thread-safe; attempt() blocks while it waits for a check slot and while its check runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/cpus.h"

namespace zududor::network::auth {

// The bounds of a LoginThrottle, and its clock.
struct LoginThrottleOptions {
  std::size_t concurrent_checks = std::max<std::size_t>(1, util::usable_cpus() / 2);
  std::size_t waiting_checks = 16;
  std::uint32_t free_failures = 5;
  std::chrono::milliseconds first_lockout{1000};
  std::chrono::milliseconds max_lockout{60'000};
  std::chrono::milliseconds forget_after{15 * 60'000};
  std::size_t max_addresses = 10'000;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Refusal {
    enum class Reason { Busy, LockedOut };
    Reason reason;
    std::chrono::seconds retry_after;  // when trying again may succeed, rounded up
  };

  explicit LoginThrottle(LoginThrottleOptions options = {});

  // Runs `check` (a password check: true when the credentials hold) for a login from
  // `address` and returns its result, or refuses the login without running it.
  std::expected<bool, Refusal> attempt(std::string_view address, const std::function<bool()>& check);

 private:
  struct Record {
    std::uint32_t failures = 0;
    Clock::time_point last_failure;
    Clock::time_point locked_until;
  };

  // The refusal of a login from `address` now, if it is locked out. Caller holds mu_.
  std::optional<Refusal> lockout(std::string_view address, Clock::time_point now);
  // Records a check's result for `address`. Caller holds mu_.
  void record(std::string_view address, bool succeeded, Clock::time_point now);
  // Frees a place in a full table. Caller holds mu_.
  void make_room(Clock::time_point now);
  bool forgotten(const Record& record, Clock::time_point now) const;

  const LoginThrottleOptions options_;
  std::mutex mu_;
  std::condition_variable slot_free_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::unordered_map<std::string, Record> records_;
};

}  // namespace zududor::network::auth
