// Histories of client operations against the cluster and the checks run on them once the
// cluster has healed.
//
// A register history holds puts of unique values and gets of one key. It is checked for
// linearizability by a search in the manner of Wing & Gong with Lowe's memoisation (as the
// published checkers do): operations are taken in an order that respects real time (one that
// ended before another started comes first), each applied to a register, and a state of the
// search (the set of operations taken, the register's value) already explored is not explored
// again. A put whose outcome the client does not know (an error, a timeout) may have taken
// effect at any time after it started, or never: it is given no end.
//
// An append history holds merges that append unique tokens to one key and reads of the whole
// value. An append log is linearizable when its reads are prefixes of one sequence that holds
// only appended tokens, each once, that contains every append acknowledged before the read
// started, orders two appends as real time does when one was acknowledged before the other
// started, and never holds a token appended only after the read ended.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zududor::cluster_testing {

inline constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();

struct RegisterOp {
  int client = 0;
  std::int64_t start = 0;  // nanoseconds on one steady clock
  std::int64_t end = 0;    // kNoEnd: a put whose outcome is unknown
  bool is_put = false;
  std::optional<std::string> value;  // put: the value; get: what it read (nullopt: absent)
};

struct AppendOp {
  int client = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;  // kNoEnd: an append whose outcome is unknown
  bool is_append = false;
  std::string token;                // append
  std::vector<std::string> tokens;  // read: the value split into tokens
};

enum class Verdict { kLinearizable, kViolation, kGaveUp };

struct CheckResult {
  Verdict verdict = Verdict::kLinearizable;
  std::string explanation;  // what broke, and the history, when not linearizable
};

// `max_steps` bounds the search; past it the verdict is kGaveUp.
CheckResult check_register(std::vector<RegisterOp> history, std::uint64_t max_steps = 20'000'000);

CheckResult check_append_log(const std::vector<AppendOp>& history);

std::string describe(const std::vector<RegisterOp>& history);
std::string describe(const std::vector<AppendOp>& history);

}  // namespace zududor::cluster_testing
