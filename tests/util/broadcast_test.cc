/*
 * Drives a bounded broadcast channel from both ends: a message goes to the receivers subscribed
 * when it is sent, and each receiver reads at its own pace. The single-threaded tests fix what a
 * receive returns when the channel is empty, overrun, closed, timed out or cancelled; the threaded
 * ones check wakeups and totals. Senders can be copied and the channel closes once the last is
 * gone, so tests end a sender by moving it into a local whose scope ends at once.
 */
#include "util/broadcast.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zududor::util {
namespace {

using Kind = BroadcastRecvError::Kind;
using IntChannel = Broadcast<int>;

// A failed ASSERT returns from this helper only, so *r is not read without a value, but the
// calling test goes on.
void expect_value(IntChannel::RecvResult r, int expected) {
  ASSERT_TRUE(r.has_value()) << "error kind " << static_cast<int>(r.error().kind);
  EXPECT_EQ(*r, expected);
}

void expect_error(const IntChannel::RecvResult& r, Kind kind) {
  ASSERT_FALSE(r.has_value()) << "got value " << *r;
  EXPECT_EQ(r.error().kind, kind);
}

TEST(BroadcastTest, SendWithoutReceiverIsDroppedAndNotSeenLater) {
  auto tx = IntChannel::channel(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  // The cursor of a new receiver starts after what was already sent, so the next try_recv finds
  // nothing rather than 1.
  auto rx = tx.subscribe();
  expect_error(rx.try_recv(), Kind::Empty);
  EXPECT_EQ(tx.send(2), 1u);
  expect_value(rx.try_recv(), 2);
  expect_error(rx.try_recv(), Kind::Empty);
}

TEST(BroadcastTest, EachReceiverHasItsOwnCursor) {
  auto tx = IntChannel::channel(8);
  auto a = tx.subscribe();
  tx.send(1);
  auto b = tx.subscribe();  // sees only what follows
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.receiver_count(), 2u);

  expect_value(a.recv(), 1);
  expect_value(b.recv(), 2);
  expect_value(a.recv(), 2);
  expect_error(a.try_recv(), Kind::Empty);
  expect_error(b.try_recv(), Kind::Empty);

  // b has read everything so far, so c and b stand at the same place and each must get its own 3.
  auto c = b.resubscribe();
  tx.send(3);
  expect_value(c.recv(), 3);
  expect_value(b.recv(), 3);
}

TEST(BroadcastTest, LagReportsMissedCountThenOldestRetained) {
  // The missed count is sends less capacity: with capacity 4 and 11 sends, messages 1 to 7 are
  // overwritten and 8 to 11 remain.
  struct Case {
    std::size_t capacity;
    int sends;
    std::uint64_t missed;
  };
  // Capacity C and C+1 sends: exactly the first message is lost.
  const Case cases[] = {{1, 2, 1}, {4, 5, 1}, {4, 11, 7}, {256, 257, 1}, {256, 1000, 744}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " sends " << c.sends);
    auto tx = IntChannel::channel(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 1; i <= c.sends; ++i) tx.send(i);
    auto lag = rx.recv();
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error(), BroadcastRecvError::lagged(c.missed));
    // Reporting the lag moves the cursor to the oldest retained message, so for capacity 4 and 11
    // sends the next reads give 8, 9, 10 and 11, with no second lag report.
    for (int i = static_cast<int>(c.missed) + 1; i <= c.sends; ++i) expect_value(rx.recv(), i);
    expect_error(rx.try_recv(), Kind::Empty);
  }
}

// Three sends fill a capacity of 3 exactly and overwrite nothing. The capacity is deliberately
// checked as given: 3 is no power of two, and the first read must still yield 0.
TEST(BroadcastTest, FullRingWithoutOverflowIsNotLag) {
  auto tx = IntChannel::channel(3);
  auto rx = tx.subscribe();
  for (int i = 0; i < 3; ++i) tx.send(i);
  for (int i = 0; i < 3; ++i) expect_value(rx.try_recv(), i);
}

TEST(BroadcastTest, ClosedOnlyAfterRetainedMessagesAreConsumed) {
  auto tx = IntChannel::channel(4);
  auto rx = tx.subscribe();
  auto tx2 = tx;  // a second sender keeps the channel open
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  expect_value(rx.recv(), 1);
  // The channel is still open through tx2, so 3 queues up behind the unread 2.
  tx2.send(3);
  { auto gone = std::move(tx2); }
  expect_value(rx.recv(), 2);
  expect_value(rx.recv(), 3);
  // Nothing can arrive any more, so even the blocking recv must return, and Closed stays the
  // answer on later calls.
  expect_error(rx.recv(), Kind::Closed);
  expect_error(rx.try_recv(), Kind::Closed);
}

TEST(BroadcastTest, ExplicitCloseRefusesSendsAndEndsReceivers) {
  auto tx = IntChannel::channel(4);
  auto rx = tx.subscribe();
  tx.send(1);
  tx.close();
  // The sender object still exists and rx is still subscribed, yet a closed channel takes nothing:
  // the result is 0 and rx gets Closed straight after 1.
  EXPECT_EQ(tx.send(2), 0u);
  expect_value(rx.recv(), 1);
  expect_error(rx.recv(), Kind::Closed);
}

TEST(BroadcastTest, LaggedReceiverStillSeesClosedAfterCatchingUp) {
  auto tx = IntChannel::channel(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  // Five sends, 0 to 4, into a capacity of 2 leave 3 and 4. The lag comes first, then the retained
  // values, and only then Closed.
  EXPECT_EQ(rx.recv().error(), BroadcastRecvError::lagged(3));
  expect_value(rx.recv(), 3);
  expect_value(rx.recv(), 4);
  expect_error(rx.recv(), Kind::Closed);
}

TEST(BroadcastTest, ValuesAreReleasedOnceEveryReceiverIsDone) {
  auto tx = Broadcast<std::shared_ptr<int>>::channel(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  // Moving the pointer in leaves the test without a reference of its own, so watch shows only what
  // the channel and the received results keep alive.
  tx.send(std::move(value));
  // The result is a temporary that dies with this statement, so a keeps no reference when watch is
  // checked next.
  ASSERT_TRUE(a.recv().has_value());
  EXPECT_FALSE(watch.expired());  // b has not taken it
  {
    // The inner scope ends the last reference before the check that watch has expired.
    auto taken = b.recv();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(**taken, 7);
  }
  EXPECT_TRUE(watch.expired());

  // A receiver dropped before taking a message gives up its claim on it.
  auto held = std::make_shared<int>(8);
  watch = held;
  tx.send(std::move(held));
  ASSERT_TRUE(a.recv().has_value());
  EXPECT_FALSE(watch.expired());
  { auto gone = std::move(b); }
  EXPECT_TRUE(watch.expired());
}

TEST(BroadcastTest, DroppingAllReceiversLeavesSenderUsable) {
  auto tx = IntChannel::channel(2);
  { auto rx = tx.subscribe(); tx.send(1); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(2), 0u);
  // Messages 1 and 2 went out before this subscription, so the first value seen is 3 although the
  // ring has room for two messages.
  auto rx = tx.subscribe();
  tx.send(3);
  expect_value(rx.recv(), 3);
}

TEST(BroadcastTest, DeadlineAndStopTokenEndAWait) {
  auto tx = IntChannel::channel(2);
  auto rx = tx.subscribe();
  expect_error(rx.recv_until(IntChannel::Clock::now()), Kind::TimedOut);
  expect_error(rx.recv_until(IntChannel::Clock::now() + std::chrono::milliseconds(1)), Kind::TimedOut);

  std::stop_source stopped;
  stopped.request_stop();
  // The stop was requested before the call, so recv has to notice it without being woken.
  expect_error(rx.recv(stopped.get_token()), Kind::Cancelled);

  // A value that is already there wins over a passed deadline.
  tx.send(5);
  expect_value(rx.recv_until(IntChannel::Clock::now()), 5);
}

TEST(BroadcastTest, StopRequestWakesBlockedReceiver) {
  auto tx = IntChannel::channel(2);
  auto rx = tx.subscribe();
  std::stop_source source;
  // Starts out holding a value, so the final check fails unless the waiter has stored an error.
  IntChannel::RecvResult result = 0;
  std::thread waiter([&] { result = rx.recv(source.get_token()); });
  // This may run before or after the waiter blocks; both orders must end in Cancelled. The join
  // then makes it safe to read result here.
  source.request_stop();
  waiter.join();
  expect_error(result, Kind::Cancelled);
}

TEST(BroadcastTest, SenderDropWakesBlockedReceiver) {
  auto tx = IntChannel::channel(2);
  auto rx = tx.subscribe();
  IntChannel::RecvResult result = 0;
  std::thread waiter([&] { result = rx.recv(); });
  { auto gone = std::move(tx); }
  waiter.join();
  expect_error(result, Kind::Closed);
}

// Several producers and consumers: every consumer sees each producer's messages in order, and
// what it received plus what it was told it missed adds up to everything that was sent.
void run_producers_and_consumers(std::size_t capacity, int producers, int per_producer, int consumers) {
  auto tx = Broadcast<std::pair<int, int>>::channel(capacity);
  std::vector<Broadcast<std::pair<int, int>>::Receiver> receivers;
  // All receivers subscribe before any producer starts. One that joined later would miss messages
  // without being told, and its totals would fall short.
  for (int c = 0; c < consumers; ++c) receivers.push_back(tx.subscribe());

  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    bool in_order = true;
  };
  // Sized before the threads start, so the references into it stay valid, and each thread writes
  // only its own element, which needs no lock.
  std::vector<Tally> tallies(consumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      std::map<int, int> last_seen;
      auto& tally = tallies[c];
      for (;;) {
        auto r = receivers[c].recv();
        if (!r) {
          if (r.error().is(Kind::Closed)) return;
          tally.missed += r.error().missed;
          continue;
        }
        auto [producer, seq] = *r;
        // The first message from a producer only sets the mark. Later ones must be larger, but
        // gaps are allowed because of lag: 3 then 7 is in order, 7 then 7 is not.
        auto [it, fresh] = last_seen.try_emplace(producer, seq);
        if (!fresh) {
          if (seq <= it->second) tally.in_order = false;
          it->second = seq;
        }
        ++tally.received;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int p = 0; p < producers; ++p) {
    // Each producer captures its own copy of the sender, which goes away with its thread and so
    // does not keep the channel open.
    senders.emplace_back([tx, p, per_producer]() mutable {
      for (int i = 0; i < per_producer; ++i) tx.send({p, i});
    });
  }
  // The order matters: producers finish, then the last sender is dropped, which closes the
  // channel, and only then are consumers joined. Joined earlier, they would wait in recv for ever.
  for (auto& t : senders) t.join();
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();

  const auto total = static_cast<std::uint64_t>(producers) * per_producer;
  for (const auto& tally : tallies) {
    EXPECT_TRUE(tally.in_order);
    EXPECT_EQ(tally.received + tally.missed, total);
    // Only a ring that can hold the whole run rules out lag, as 4096 does for 4 * 1000 messages.
    // With less room, lag depends on scheduling and is neither required nor refused.
    if (capacity >= total) {
      EXPECT_EQ(tally.missed, 0u);
    }
  }
}

TEST(BroadcastTest, ConcurrentProducersAndConsumersWithoutLag) { run_producers_and_consumers(4096, 4, 1000, 3); }

TEST(BroadcastTest, ConcurrentProducersAndConsumersWithLag) { run_producers_and_consumers(8, 4, 2000, 3); }

}  // namespace
}  // namespace zududor::util
