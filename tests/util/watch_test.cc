/*
 * Exercises a channel that keeps just its latest value, where each receiver remembers which
 * version it has seen. Sending replaces the value and makes it unseen for the receivers; changed()
 * waits for an unseen version and marks it seen, while borrow() reads without marking. When the
 * sender goes away, a receiver first gets a value it has not yet seen and then Closed. The
 * threaded tests join before reading results.
 */
#include "util/watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace zududor::util {
namespace {

using LeaderWatch = Watch<std::optional<std::uint64_t>>;

TEST(WatchTest, InitialValueCountsAsSeen) {
  auto [tx, rx] = LeaderWatch::channel(std::nullopt);
  EXPECT_EQ(rx.borrow(), std::nullopt);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.changed_until(LeaderWatch::Clock::now()).error(), WatchError::TimedOut);
}

TEST(WatchTest, ChangedSeesOnlyTheLatestValue) {
  auto [tx, rx] = LeaderWatch::channel(std::nullopt);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2u);
  EXPECT_TRUE(rx.has_changed());  // borrow() does not mark seen
  // Returns at once, because the second send is still unseen, and marks it seen. The value 1 was
  // overwritten and is never delivered.
  ASSERT_TRUE(rx.changed().has_value());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2u);
  EXPECT_EQ(tx.borrow(), 2u);

  tx.send(3);
  EXPECT_EQ(rx.borrow_and_update(), 3u);
  EXPECT_FALSE(rx.has_changed());
}

TEST(WatchTest, SendNeedsAReceiverButSendReplaceDoesNot) {
  auto [tx, rx] = LeaderWatch::channel(std::nullopt);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(5));
  // A send without receivers is refused and leaves the old value in place; send_replace() below
  // stores its value regardless.
  EXPECT_EQ(tx.borrow(), std::nullopt);
  tx.send_replace(6);
  EXPECT_EQ(tx.borrow(), 6u);

  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());  // subscribing marks the current value seen
  EXPECT_EQ(late.borrow(), 6u);
  EXPECT_TRUE(tx.send(7));
  ASSERT_TRUE(late.changed().has_value());
  EXPECT_EQ(late.borrow(), 7u);
}

TEST(WatchTest, CopiesKeepTheirOwnSeenVersion) {
  auto [tx, rx] = LeaderWatch::channel(std::nullopt);
  tx.send(1);
  auto copy = rx;  // copies "unseen" state
  EXPECT_EQ(tx.receiver_count(), 2u);
  ASSERT_TRUE(rx.changed().has_value());
  EXPECT_FALSE(rx.has_changed());
  // Marking the value seen through rx must not affect the copy, which still has its own wait to
  // satisfy.
  EXPECT_TRUE(copy.has_changed());
  ASSERT_TRUE(copy.changed().has_value());
}

TEST(WatchTest, UnseenValueIsDeliveredBeforeClosed) {
  auto [tx, rx] = LeaderWatch::channel(std::nullopt);
  tx.send(9);
  { auto gone = std::move(tx); }
  // The sender is already destroyed, yet 9 is unseen, so this wait succeeds once; only the next
  // one reports Closed.
  ASSERT_TRUE(rx.changed().has_value());
  EXPECT_EQ(rx.borrow(), 9u);  // the last value stays readable
  EXPECT_EQ(rx.changed().error(), WatchError::Closed);
}

TEST(WatchTest, StopTokenCancelsAWait) {
  auto [tx, rx] = LeaderWatch::channel(std::nullopt);
  std::stop_source source;
  std::expected<void, WatchError> result;
  // The capture refers to the test's own receiver instead of copying it, so it must stay alive
  // until the join.
  std::thread waiter([&, &rx = rx] { result = rx.changed(source.get_token()); });
  // May run before or after the waiter blocks; the outcome must be Cancelled in both orders.
  source.request_stop();
  waiter.join();
  EXPECT_EQ(result.error(), WatchError::Cancelled);
}

TEST(WatchTest, SenderDropWakesWaiter) {
  auto [tx, rx] = LeaderWatch::channel(std::nullopt);
  std::expected<void, WatchError> result;
  std::thread waiter([&, &rx = rx] { result = rx.changed(); });
  { auto gone = std::move(tx); }
  waiter.join();
  EXPECT_EQ(result.error(), WatchError::Closed);
}

TEST(WatchTest, ConcurrentReaderSeesIncreasingValuesEndingWithTheLast) {
  constexpr int kLast = 20000;
  auto [tx, rx] = Watch<int>::channel(0);
  std::vector<int> seen;
  std::thread reader([&, &rx = rx] {
    while (rx.changed()) seen.push_back(rx.borrow_and_update());
  });
  // The thread owns the sender, so the channel closes when the writer finishes. That close ends
  // the reader's loop; a sender kept by the test would leave reader.join() waiting forever.
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kLast; ++i) tx.send(i);
  });
  writer.join();
  reader.join();
  ASSERT_FALSE(seen.empty());
  // Values may be skipped, so 1, 5, 20000 would pass. Sorted order still allows repeats, which the
  // adjacent_find check rules out; together they demand strictly increasing values.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // The final value must arrive even if the sender is gone before the reader gets to it.
  EXPECT_EQ(seen.back(), kLast);
}

}  // namespace
}  // namespace zududor::util
