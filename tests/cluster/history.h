// Histories of client operations against the cluster and the checks run on them once the
// cluster has healed.
//
// A register history holds puts of unique values, gets, and compare-and-sets of one register
// (a cas writes its value when the register holds the value it expects; one that failed tells
// what it found instead, as a get would). It is checked for
// linearizability by a search in the manner of Wing & Gong with Lowe's memoisation (as the
// published checkers do): operations are taken in an order that respects real time (one that
// ended before another started comes first), each applied to a register, and a state of the
// search (the set of operations taken, the register's value) already explored is not explored
// again. A write whose outcome the client does not know (an error, a timeout) may have taken
// effect at any time after it started, or never: it is given no end, and an order may leave
// it out altogether.
//
// An append history holds merges that append unique tokens to one key and reads of the whole
// value. An append log is linearizable when its reads are prefixes of one sequence that holds
// only appended tokens, each once, that contains every append acknowledged before the read
// started, orders two appends as real time does when one was acknowledged before the other
// started, and never holds a token appended only after the read ended.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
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
  bool is_cas = false;
  bool cas_failed = false;              // a cas the register refused (its end is known)
  std::optional<std::string> expected;  // cas: the value it compares with (nullopt: absent)
  // put: the value; get: what it read (nullopt: absent); cas: the value it writes, or, when it
  // failed, the value it found.
  std::optional<std::string> value;
};

struct AppendOp {
  int client = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;  // kNoEnd: an append whose outcome is unknown
  bool is_append = false;
  std::string token;                // append
  std::vector<std::string> tokens;  // read: the value split into tokens
};

// A batch history: batches that each put one unique token under the same keys of one shard
// in one atomic write, and reads of all those keys at once (a scan of the shard, which reads
// one snapshot of its database). A batch is all or nothing, so a read holds either none of
// the keys or all of them with one token, written by a batch that had started when the read
// ended. The final state (read once no batch runs) is every key with one token, of a batch
// acknowledged or of unknown outcome, which no acknowledged batch that started after it ended
// replaced.
struct BatchOp {
  int client = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;  // kNoEnd: a batch whose outcome is unknown
  std::string token;
};

struct BatchRead {
  int client = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::map<std::string, std::string> values;  // key -> value, for the keys present
};

// A grow-only set's history: adds of unique elements and reads of the whole set (a graph
// node's edges). A read holds only added elements, each added by a call that had started
// when the read ended; it holds every element whose add was acknowledged before the read
// started; and it holds every element of each read that ended before it started (an element
// once seen is never lost).
struct SetOp {
  int client = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;  // kNoEnd: an add whose outcome is unknown
  bool is_add = false;
  std::string element;               // add
  std::vector<std::string> elements;  // read
};

enum class Verdict { kLinearizable, kViolation, kGaveUp };

struct CheckResult {
  Verdict verdict = Verdict::kLinearizable;
  std::string explanation;  // what broke, and the history, when not linearizable
};

// `max_steps` bounds the search; past it the verdict is kGaveUp.
CheckResult check_register(std::vector<RegisterOp> history, std::uint64_t max_steps = 20'000'000);

CheckResult check_append_log(const std::vector<AppendOp>& history);

// `keys`: how many keys each batch writes; `final_state`: the last read, after the others.
CheckResult check_batches(const std::vector<BatchOp>& batches, const std::vector<BatchRead>& reads,
                          const BatchRead& final_state, std::size_t keys);

CheckResult check_grow_set(const std::vector<SetOp>& history);

std::string describe(const std::vector<RegisterOp>& history);
std::string describe(const std::vector<AppendOp>& history);

}  // namespace zududor::cluster_testing
