/*
 * Checks that metric objects find or create their series correctly, first from one thread and then
 * from many at once. Calling with() with the same label values must lead to the same series, which
 * the tests confirm by address and by summed values. All metrics land in the process-wide
 * registry, so the tests use names and label values of their own to keep the totals exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "scrape_text.h"

namespace zududor::metrics {
namespace {

// Only the concurrent test may touch these two metrics; an earlier use would take away the first
// touch that it is about.
LazyCounter test_counter{"zududor_test_first_touch_total", "Counter touched first by many threads"};
CounterFamily test_family{"zududor_test_first_touch_family_total", "Family touched first by many threads",
                          {"parity"}};

// Counts families by name in a fresh collection, so a name registered twice gives 2.
std::size_t registered_families_named(const std::string& name) {
  const auto families = default_registry().Collect();
  return std::count_if(families.begin(), families.end(), [&](const auto& f) { return f.name == name; });
}

TEST(MetricStaticsTest, SeriesAreFoundByLabelValuesInNameOrder) {
  auto& accepted = RAFT_PROPOSALS_TOTAL.with({"7", "shard-1", "accepted"});
  EXPECT_EQ(&accepted, &RAFT_PROPOSALS_TOTAL.with({std::string("7"), "shard-1", "accepted"}));
  auto& rejected = RAFT_PROPOSALS_TOTAL.with({"7", "shard-1", "rejected"});
  EXPECT_NE(&accepted, &rejected);
  accepted.Increment();
  // A second lookup adds 2 to the 1 above, giving 3 on one series. The rejected series was never
  // incremented but prints 0, because looking it up created it.
  RAFT_PROPOSALS_TOTAL.with({"7", "shard-1", "accepted"}).Increment(2);
  RAFT_IS_LEADER.with({"7", "shard-1"}).Set(1);

  const std::string text = gather_metrics();
  // Values are passed as node, group, status, yet the labels print sorted by name, with group
  // first.
  EXPECT_EQ(testing::lines_containing(text, "node_id=\"7\""),
            "zududor_raft_is_leader{group=\"shard-1\",node_id=\"7\"} 1\n"
            "zududor_raft_proposals_total{group=\"shard-1\",node_id=\"7\",status=\"accepted\"} 3\n"
            "zududor_raft_proposals_total{group=\"shard-1\",node_id=\"7\",status=\"rejected\"} 0\n");
}

TEST(MetricStaticsTest, ConcurrentFirstTouchRegistersOnce) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 1000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All eight threads wait here and leave together, so that their first touches overlap.
      // Without the latch an early thread could finish registering before the next one starts.
      start.arrive_and_wait();
      for (int i = 0; i < kIncrements; ++i) {
        test_counter.inc();
        test_family.with({t % 2 == 0 ? "even" : "odd"}).Increment();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(test_counter.value(), kThreads * kIncrements);
  // Threads 0, 2, 4 and 6 count as even and the other four as odd: 4 * 1000 = 4000 each, against
  // 8000 on the shared counter.
  EXPECT_EQ(test_family.with({"even"}).Value(), kThreads / 2 * kIncrements);
  EXPECT_EQ(test_family.with({"odd"}).Value(), kThreads / 2 * kIncrements);
  EXPECT_EQ(registered_families_named(test_counter.name()), 1u);
  EXPECT_EQ(registered_families_named(test_family.name()), 1u);
}

}  // namespace
}  // namespace zududor::metrics
