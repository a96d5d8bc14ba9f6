// The history checkers on small histories whose answer is known by hand.
#include "cluster/history.h"

#include <gtest/gtest.h>

namespace zududor::cluster_testing {
namespace {

// Puts in a register history need distinct values, since the stale-read explanation looks a put up
// by the value it wrote. Passing kNoEnd as `end` makes the outcome unknown: the checker then drops
// the put if its value was never seen, or ends it at the first read of that value.
RegisterOp put(int client, std::int64_t start, std::int64_t end, std::string value) {
  return {.client = client, .start = start, .end = end, .is_put = true, .value = std::move(value)};
}
// An operation with neither is_put nor is_cas set counts as a get. A nullopt value means the key
// was absent, which the search represents as 0, the value the register starts with.
RegisterOp get(int client, std::int64_t start, std::int64_t end, std::optional<std::string> value) {
  return {.client = client, .start = start, .end = end, .value = std::move(value)};
}
// A compare-and-set from `from` to `to` that succeeded (or, with end kNoEnd, whose outcome
// is unknown).
RegisterOp cas(int client, std::int64_t start, std::int64_t end, std::optional<std::string> from, std::string to) {
  // is_put stays false, so the rewrite of unknown puts leaves a cas with end kNoEnd alone. It
  // stays pending through the whole search, which may take it where its expected value matches or
  // leave it out.
  return {.client = client, .start = start, .end = end, .is_cas = true, .expected = std::move(from), .value = std::move(to)};
}
// One that failed, having found `found`.
RegisterOp cas_failed(int client, std::int64_t start, std::int64_t end, std::optional<std::string> from,
                      std::optional<std::string> found) {
  // `value` holds what was found here, while for a cas that succeeded it holds what is written.
  // The cas_failed flag makes the checker compare it with the register instead of storing it, and
  // also require that it differs from `expected`.
  return {.client = client,
          .start = start,
          .end = end,
          .is_cas = true,
          .cas_failed = true,
          .expected = std::move(from),
          .value = std::move(found)};
}

// Times are small integers on one clock, and the verdict depends only on how they compare.
// Operations that touch at the same instant count as overlapping, because calls sort before
// returns at equal times.
TEST(RegisterChecker, VerdictsOnHandMadeHistories) {
  struct Case {
    const char* name;
    std::vector<RegisterOp> history;
    Verdict verdict;
  };
  // Two cases depend on how unknown puts are closed. In the late one, "a" is first read by a get
  // ending at 101, so the put becomes [0, 101] and fits after the get of absent at [5, 6]. In the
  // one read before it started, the get ends at 1 but the put starts at 2, so its end becomes
  // max(2, 1) = 2; the get must still come first, and no order works.
  const Case cases[] = {
      {"read before any write sees absent", {get(0, 0, 1, std::nullopt), put(1, 2, 3, "a")}, Verdict::kLinearizable},
      {"overlapping put may come either side of a get",
       {put(0, 0, 10, "a"), get(1, 1, 2, std::nullopt), get(1, 3, 4, "a"), get(2, 5, 6, "a")},
       Verdict::kLinearizable},
      {"stale read after a completed put", {put(0, 0, 1, "a"), put(0, 2, 3, "b"), get(1, 4, 5, "a")},
       Verdict::kViolation},
      {"value read then lost", {put(0, 0, 1, "a"), get(1, 2, 3, "a"), get(1, 4, 5, std::nullopt)},
       Verdict::kViolation},
      {"a read of a value never written", {put(0, 0, 1, "a"), get(1, 2, 3, "z")}, Verdict::kViolation},
      {"unknown put may take effect late", {put(0, 0, kNoEnd, "a"), get(1, 5, 6, std::nullopt), get(1, 100, 101, "a")},
       Verdict::kLinearizable},
      {"unread puts of unknown outcome change nothing",
       {put(0, 0, kNoEnd, "a"), put(1, 0, kNoEnd, "b"), get(2, 5, 6, std::nullopt), put(2, 7, 8, "c"),
        get(2, 9, 10, "c")},
       Verdict::kLinearizable},
      {"a put of unknown outcome read before it started", {get(1, 0, 1, "a"), put(0, 2, kNoEnd, "a")},
       Verdict::kViolation},
      {"two readers see two puts in opposite orders",
       {put(0, 0, 10, "a"), put(1, 0, 10, "b"), get(2, 11, 12, "a"), get(3, 13, 14, "b"), get(2, 15, 16, "a")},
       Verdict::kViolation},
  };
  for (const Case& c : cases) {
    // check_register takes its history by value, so the rewriting of unknown puts works on a copy
    // and the case itself stays intact.
    const CheckResult result = check_register(c.history);
    // EXPECT_EQ lets the remaining cases run after a mismatch. The explanation is empty when the
    // verdict is kLinearizable, so the case name is needed to tell which one failed.
    EXPECT_EQ(result.verdict, c.verdict) << c.name << "\n" << result.explanation;
  }
}

// Compare-and-sets over a counter ("1", "2", ...; absent is 0), as the agent state's version
// counter is: the values written are not unique, and failures tell what they found.
TEST(RegisterChecker, CompareAndSetVerdicts) {
  struct Case {
    const char* name;
    std::vector<RegisterOp> history;
    Verdict verdict;
  };
  // Where two calls both expect absent, the first one taken leaves "1" and nothing writes absent
  // again, so the second never applies. In the case that never took effect, the pending cas finds
  // "1" and later "2" instead of absent; the search then reaches its return at kNoEnd with the
  // known outcomes all taken, and accepts. Reading from "5" is refused before the search starts,
  // because only "6" is ever written.
  const Case cases[] = {
      {"a chain of successes and failures that found the newest",
       {cas(0, 0, 1, std::nullopt, "1"), cas_failed(1, 2, 3, std::nullopt, "1"), cas(1, 4, 5, "1", "2"),
        cas_failed(0, 6, 7, "1", "2")},
       Verdict::kLinearizable},
      {"overlapping cas calls may be ordered either way",
       {cas(0, 0, 10, std::nullopt, "1"), cas_failed(1, 1, 9, "1", std::nullopt), cas(2, 11, 12, "1", "2")},
       Verdict::kLinearizable},
      {"two calls that expect the same value both succeed",
       {cas(0, 0, 10, std::nullopt, "1"), cas(1, 0, 10, std::nullopt, "1"), cas(1, 11, 12, "1", "2"),
        cas(0, 13, 14, "1", "2")},
       Verdict::kViolation},
      {"a failure finds the value a completed cas replaced",
       {cas(0, 0, 1, std::nullopt, "1"), cas_failed(1, 2, 3, "7", std::nullopt)}, Verdict::kViolation},
      {"a failure that found what it expected", {cas_failed(0, 0, 1, std::nullopt, std::nullopt)},
       Verdict::kViolation},
      {"a cas succeeds from a value never written", {cas(0, 0, 1, "5", "6")}, Verdict::kViolation},
      {"a cas of unknown outcome took effect, as a later failure shows",
       {cas(0, 0, kNoEnd, std::nullopt, "1"), cas_failed(1, 5, 6, std::nullopt, "1"), cas(1, 7, 8, "1", "2")},
       Verdict::kLinearizable},
      {"a cas of unknown outcome never took effect",
       {cas(0, 0, kNoEnd, std::nullopt, "1"), cas(1, 5, 6, std::nullopt, "1"), cas(0, 7, 8, "1", "2")},
       Verdict::kLinearizable},
      {"a value overwritten comes back",
       {cas(0, 0, 1, std::nullopt, "1"), cas(1, 2, kNoEnd, "1", "2"), cas_failed(0, 5, 6, "2", "1"),
        cas_failed(0, 7, 8, "1", std::nullopt)},
       Verdict::kViolation},
      {"puts and gets mix with cas", {put(0, 0, 1, "a"), cas(1, 2, 3, "a", "b"), get(2, 4, 5, "b")},
       Verdict::kLinearizable},
  };
  for (const Case& c : cases) {
    const CheckResult result = check_register(c.history);
    EXPECT_EQ(result.verdict, c.verdict) << c.name << "\n" << result.explanation;
  }
}

TEST(RegisterChecker, NamesTheStaleRead) {
  // The put of "b" started at 2, after the put of "a" ended at 1, and itself ended at 3, before
  // the get started at 4. Those three comparisons are what make the checker name this pair.
  const CheckResult result = check_register({put(0, 0, 1, "a"), put(0, 2, 3, "b"), get(1, 4, 5, "a")});
  // Only the part between the formatted times is matched, so the test does not depend on how times
  // are printed. The values appear in quotes because the checker formats them as escaped strings.
  EXPECT_NE(result.explanation.find("read \"a\", but the put of \"b\" had ended"), std::string::npos)
      << result.explanation;
}

TEST(RegisterChecker, ManyConcurrentClientsStayFast) {
  // Eight clients, each put overlapping its neighbours and every get reading the newest value
  // ended before it, and one put in three timing out (its outcome unknown, never read): a
  // long linearizable history the memoised search walks quickly.
  std::vector<RegisterOp> history;
  // Put i runs over [10i, 10i + 25], so it overlaps the two puts before it and the two after it.
  // The 2000 "lost" puts are removed before the search, which leaves 2000 puts and 1997 gets.
  for (int i = 0; i < 2000; ++i) {
    history.push_back(put(i % 8, i * 10, i * 10 + 25, "v" + std::to_string(i)));
    history.push_back(put(9, i * 10, kNoEnd, "lost" + std::to_string(i)));
    // At 10i + 26 put i has ended, but puts i + 1 and i + 2 are already running. The search has to
    // place both after this get, so taking calls simply by start time would fail. For i = 3 the
    // get runs over [56, 57], while puts 4 and 5 started at 40 and 50.
    if (i >= 3) history.push_back(get(8, i * 10 + 26, i * 10 + 27, "v" + std::to_string(i)));
  }
  // The limit counts search steps, not time, so the result does not depend on the machine's speed.
  // Running past it gives kGaveUp, which fails the test.
  EXPECT_EQ(check_register(history, 5'000'000).verdict, Verdict::kLinearizable);
}

// Token i goes under key "k" followed by i, and an empty token leaves that key out. So {"a", "",
// "a"} gives k0 and k2 only, two keys of three, which the checker reports as part of a batch.
BatchRead batch_read(std::int64_t start, std::int64_t end, std::vector<std::string> tokens) {
  BatchRead read{0, start, end, {}};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].empty()) read.values["k" + std::to_string(i)] = tokens[i];
  }
  return read;
}

TEST(BatchChecker, VerdictsOnHandMadeHistories) {
  struct Case {
    const char* name;
    std::vector<BatchOp> batches;
    std::vector<BatchRead> reads;
    BatchRead final_state;
    Verdict verdict;
  };
  // Batch "b" starts at 20, after "a" ended at 10, so an end state of "a" means an acknowledged
  // later batch was lost. Had the two overlapped, either could be the last.
  const std::vector<BatchOp> two = {{0, 0, 10, "a"}, {1, 20, 30, "b"}};
  const Case cases[] = {
      {"whole batches, the last one at the end", two,
       {batch_read(1, 2, {"", "", ""}), batch_read(5, 15, {"a", "a", "a"})}, batch_read(40, 41, {"b", "b", "b"}),
       Verdict::kLinearizable},
      {"a read mixes two batches", two, {batch_read(25, 26, {"a", "b", "b"})}, batch_read(40, 41, {"b", "b", "b"}),
       Verdict::kViolation},
      {"a read holds part of a batch", two, {batch_read(5, 6, {"a", "", "a"})}, batch_read(40, 41, {"b", "b", "b"}),
       Verdict::kViolation},
      {"a read holds a batch that had not started", two, {batch_read(11, 12, {"b", "b", "b"})},
       batch_read(40, 41, {"b", "b", "b"}), Verdict::kViolation},
      {"a token no batch wrote", two, {}, batch_read(40, 41, {"z", "z", "z"}), Verdict::kViolation},
      {"the end state is a batch an acknowledged later one replaced", two, {}, batch_read(40, 41, {"a", "a", "a"}),
       Verdict::kViolation},
      {"the end state is a batch of unknown outcome", {{0, 0, 10, "a"}, {1, 20, kNoEnd, "b"}}, {},
       batch_read(40, 41, {"b", "b", "b"}), Verdict::kLinearizable},
      {"acknowledged batches lost at the end", two, {}, batch_read(40, 41, {"", "", ""}), Verdict::kViolation},
  };
  for (const Case& c : cases) {
    // The 3 is the number of keys in a batch and must match the number of tokens the cases pass to
    // batch_read; a non-empty read of another size is a violation.
    const CheckResult result = check_batches(c.batches, c.reads, c.final_state, 3);
    EXPECT_EQ(result.verdict, c.verdict) << c.name << "\n" << result.explanation;
  }
}

AppendOp append(int client, std::int64_t start, std::int64_t end, std::string token) {
  return {client, start, end, true, std::move(token), {}};
}
// The order of `tokens` matters: the checker compares it with the real-time order of the appends
// and requires reads to be prefixes of one another.
AppendOp read(int client, std::int64_t start, std::int64_t end, std::vector<std::string> tokens) {
  return {client, start, end, false, "", std::move(tokens)};
}

TEST(AppendLogChecker, VerdictsOnHandMadeHistories) {
  struct Case {
    const char* name;
    std::vector<AppendOp> history;
    Verdict verdict;
  };
  // In the shrinking case the append ends at 9, so neither read has to hold "a", and an empty read
  // is a prefix of any other. Only the comparison of lengths catches it: one token read by 2, none
  // from 3 on. In the broken order, "b" started at 2 and "a", which follows it, had ended at 1.
  const Case cases[] = {
      {"growing reads", {append(0, 0, 1, "a"), read(1, 2, 3, {"a"}), append(0, 4, 5, "b"), read(1, 6, 7, {"a", "b"})},
       Verdict::kLinearizable},
      {"concurrent appends in either order", {append(0, 0, 5, "a"), append(1, 0, 5, "b"), read(2, 6, 7, {"b", "a"})},
       Verdict::kLinearizable},
      {"acknowledged append lost", {append(0, 0, 1, "a"), append(0, 2, 3, "b"), read(1, 4, 5, {"a"})},
       Verdict::kViolation},
      {"token applied twice", {append(0, 0, 1, "a"), read(1, 2, 3, {"a", "a"})}, Verdict::kViolation},
      {"unknown token", {append(0, 0, 1, "a"), read(1, 2, 3, {"a", "x"})}, Verdict::kViolation},
      {"real-time order broken", {append(0, 0, 1, "a"), append(0, 2, 3, "b"), read(1, 4, 5, {"b", "a"})},
       Verdict::kViolation},
      {"reads diverge", {append(0, 0, 9, "a"), append(1, 0, 9, "b"), read(2, 1, 2, {"a"}), read(3, 1, 2, {"b"})},
       Verdict::kViolation},
      {"read shrinks over time", {append(0, 0, 9, "a"), read(1, 1, 2, {"a"}), read(1, 3, 4, {})},
       Verdict::kViolation},
      {"unknown append may land or not", {append(0, 0, kNoEnd, "a"), read(1, 5, 6, {}), read(1, 7, 8, {"a"})},
       Verdict::kLinearizable},
  };
  for (const Case& c : cases) {
    const CheckResult result = check_append_log(c.history);
    EXPECT_EQ(result.verdict, c.verdict) << c.name << "\n" << result.explanation;
  }
}

SetOp add(int client, std::int64_t start, std::int64_t end, std::string element) {
  return {.client = client, .start = start, .end = end, .is_add = true, .element = std::move(element)};
}
// Unlike the tokens of an append read, the order of `elements` is irrelevant, since the checker
// compares them as sets.
SetOp read_set(int client, std::int64_t start, std::int64_t end, std::vector<std::string> elements) {
  return {.client = client, .start = start, .end = end, .elements = std::move(elements)};
}

TEST(GrowSetChecker, VerdictsOnHandMadeHistories) {
  struct Case {
    const char* name;
    std::vector<SetOp> history;
    Verdict verdict;
  };
  // In the last case the add has no end, so the rule about acknowledged adds cannot apply. The
  // violation comes from comparing the reads: the one that ended at 2 held "a", and the one that
  // started at 3 does not.
  const Case cases[] = {
      {"reads see acknowledged adds and overlapping ones either way",
       {add(0, 0, 1, "a"), add(1, 2, 10, "b"), read_set(2, 3, 4, {"a"}), read_set(2, 5, 6, {"a", "b"}),
        read_set(2, 11, 12, {"b", "a"})},
       Verdict::kLinearizable},
      {"an add of unknown outcome may show or not", {add(0, 0, kNoEnd, "a"), read_set(1, 5, 6, {})},
       Verdict::kLinearizable},
      {"an acknowledged add missing from a later read", {add(0, 0, 1, "a"), read_set(1, 2, 3, {})},
       Verdict::kViolation},
      {"an element no client added", {add(0, 0, 1, "a"), read_set(1, 2, 3, {"a", "z"})}, Verdict::kViolation},
      {"an element added only after the read ended", {read_set(1, 0, 1, {"a"}), add(0, 2, kNoEnd, "a")},
       Verdict::kViolation},
      {"an element read, then lost", {add(0, 0, kNoEnd, "a"), read_set(1, 1, 2, {"a"}), read_set(1, 3, 4, {})},
       Verdict::kViolation},
  };
  for (const Case& c : cases) {
    const CheckResult result = check_grow_set(c.history);
    EXPECT_EQ(result.verdict, c.verdict) << c.name << "\n" << result.explanation;
  }
}

}  // namespace
}  // namespace zududor::cluster_testing
