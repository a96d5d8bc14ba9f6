/*
 * Exercises a queue that several threads push to and one drains, covering order, closing,
 * deadlines, stop tokens and wake-ups. A pop gives either an item or a PopError that says why
 * there is none, and items queued before a close still come out first. Where a consumer may block,
 * it runs on its own thread, and the test joins that thread before reading what it wrote.
 */
#include "util/mpsc_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zududor::util {
namespace {

using Queue = MpscQueue<int>;

TEST(MpscQueueTest, FifoAndNonBlockingPop) {
  Queue q;
  EXPECT_EQ(q.try_pop().error(), PopError::Empty);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.push(i));
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(q.pop().value(), 0);
  EXPECT_EQ(q.try_pop().value(), 1);
  EXPECT_EQ(q.pop_until(Queue::Clock::now()).value(), 2);  // ready items beat a passed deadline
  EXPECT_EQ(q.pop().value(), 3);
  EXPECT_EQ(q.pop().value(), 4);
  EXPECT_EQ(q.try_pop().error(), PopError::Empty);
}

TEST(MpscQueueTest, CloseDrainsThenReportsClosedAndRefusesPushes) {
  Queue q;
  q.push(1);
  q.push(2);
  q.close();
  EXPECT_TRUE(q.is_closed());
  EXPECT_FALSE(q.push(3));
  EXPECT_EQ(q.pop().value(), 1);
  EXPECT_EQ(q.try_pop().value(), 2);
  // Closed appears once both queued items are gone; until then the pops above still deliver.
  EXPECT_EQ(q.pop().error(), PopError::Closed);
  EXPECT_EQ(q.try_pop().error(), PopError::Closed);
  // The deadline is an hour away, so a pop that waited on a closed queue would stall the test
  // instead of returning Closed at once.
  EXPECT_EQ(q.pop_until(Queue::Clock::now() + std::chrono::hours(1)).error(), PopError::Closed);
}

TEST(MpscQueueTest, RefusedPushDropsTheItem) {
  // A request refused by a closed inbox must not leave its one-shot reply pending forever.
  MpscQueue<std::promise<int>> q;
  q.close();
  std::promise<int> reply;
  auto answer = reply.get_future();
  EXPECT_FALSE(q.push(std::move(reply)));
  // Destroying a promise that has no value makes its future throw. Had the refused item survived,
  // even inside reply, get() would block here.
  EXPECT_THROW(answer.get(), std::future_error);
}

TEST(MpscQueueTest, DeadlineAndStopTokenEndAWait) {
  Queue q;
  EXPECT_EQ(q.pop_until(Queue::Clock::now()).error(), PopError::TimedOut);
  EXPECT_EQ(q.pop_until(Queue::Clock::now() + std::chrono::milliseconds(1)).error(), PopError::TimedOut);

  std::stop_source source;
  Queue::PopResult result = 0;
  std::thread waiter([&] { result = q.pop(source.get_token()); });
  // The request may land before or after the waiter starts to wait; both orders must end in
  // Cancelled.
  source.request_stop();
  waiter.join();
  EXPECT_EQ(result.error(), PopError::Cancelled);
}

TEST(MpscQueueTest, CloseWakesBlockedConsumer) {
  Queue q;
  Queue::PopResult result = 0;
  std::thread waiter([&] { result = q.pop(); });
  // As with the stop token, close() can run before the consumer blocks or after, and either way
  // the pop must return Closed.
  q.close();
  waiter.join();
  EXPECT_EQ(result.error(), PopError::Closed);
}

TEST(MpscQueueTest, ManyProducersOneConsumerKeepPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  MpscQueue<std::pair<int, int>> q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.push({p, i}));
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  std::thread consumer([&] {
    // The consumer wakes on items and on a deadline, the way a Raft core drains its inbox.
    for (;;) {
      auto r = q.pop_until(Queue::Clock::now() + std::chrono::milliseconds(5));
      if (!r) {
        if (r.error() == PopError::Closed) return;
        continue;
      }
      auto [p, i] = *r;
      // next[p] holds the number expected from producer p. Items of different producers may
      // interleave freely: (0,0), (1,0), (0,1) passes, while (0,1) before (0,0) fails.
      EXPECT_EQ(i, next[p]);
      next[p] = i + 1;
      ++received;
    }
  });
  // Producers must finish before close(), since a later push would be refused and fail their
  // assertion. The close then lets the consumer drain what is left and leave its loop, which
  // otherwise retries after each timeout.
  for (auto& t : producers) t.join();
  q.close();
  consumer.join();
  EXPECT_EQ(received, kProducers * kEach);
}

}  // namespace
}  // namespace zududor::util
