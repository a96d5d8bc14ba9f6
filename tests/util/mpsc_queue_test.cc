#include "util/mpsc_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zududor::util {
namespace {

using Queue = MpscQueue<int>;

// A wait that ends at once, whatever it ends with.
Queue::Clock::time_point past() { return Queue::Clock::now() - std::chrono::seconds(1); }
Queue::Clock::time_point far() { return Queue::Clock::now() + std::chrono::hours(1); }

TEST(MpscQueueTest, FifoAndNonBlockingPop) {
  Queue q;
  EXPECT_EQ(q.try_pop().error(), PopError::Empty);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push(i));
  EXPECT_TRUE(q.push_without_waking(3));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_TRUE(q.wait_until(past()));  // queued items beat a passed deadline, and stay queued
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.try_pop().value(), i);
  EXPECT_EQ(q.try_pop().error(), PopError::Empty);
  EXPECT_EQ(q.wait_until(past()).error(), PopError::TimedOut);
}

TEST(MpscQueueTest, CloseDrainsThenReportsClosedAndRefusesPushes) {
  Queue q;
  q.push(1);
  q.push(2);
  q.close();
  EXPECT_TRUE(q.is_closed());
  EXPECT_FALSE(q.push(3));
  EXPECT_FALSE(q.push_without_waking(3));
  EXPECT_TRUE(q.wait_until(far()));
  EXPECT_EQ(q.try_pop().value(), 1);
  EXPECT_EQ(q.try_pop().value(), 2);
  EXPECT_EQ(q.try_pop().error(), PopError::Closed);
  EXPECT_EQ(q.wait_until(far()).error(), PopError::Closed);
}

TEST(MpscQueueTest, RefusedPushDropsTheItem) {
  // A request refused by a closed inbox must not leave its one-shot reply pending forever.
  MpscQueue<std::promise<int>> q;
  q.close();
  std::promise<int> reply;
  auto answer = reply.get_future();
  EXPECT_FALSE(q.push(std::move(reply)));
  EXPECT_THROW(answer.get(), std::future_error);
}

TEST(MpscQueueTest, StopTokenCloseAndPushEndABlockedWait) {
  {
    Queue q;
    std::stop_source source;
    std::expected<void, PopError> result;
    std::thread waiter([&] { result = q.wait_until(far(), source.get_token()); });
    source.request_stop();
    waiter.join();
    EXPECT_EQ(result.error(), PopError::Cancelled);
  }
  {
    Queue q;
    std::expected<void, PopError> result;
    std::thread waiter([&] { result = q.wait_until(far()); });
    q.close();
    waiter.join();
    EXPECT_EQ(result.error(), PopError::Closed);
  }
  {
    Queue q;
    std::expected<void, PopError> result = std::unexpected(PopError::Empty);
    std::thread waiter([&] { result = q.wait_until(far()); });
    q.push(7);
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(q.try_pop().value(), 7);
  }
}

// A wake() ends one wait, the current one or else the next, with nothing queued.
TEST(MpscQueueTest, WakeEndsOneWait) {
  Queue q;
  q.wake();
  EXPECT_TRUE(q.wait_until(far()));
  EXPECT_EQ(q.wait_until(past()).error(), PopError::TimedOut);  // the wake was used up

  std::expected<void, PopError> result = std::unexpected(PopError::Empty);
  std::thread waiter([&] { result = q.wait_until(far()); });
  q.wake();
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(q.try_pop().error(), PopError::Empty);
}

TEST(MpscQueueTest, ManyProducersOneConsumerKeepPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  MpscQueue<std::pair<int, int>> q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(p % 2 == 0 ? q.push({p, i}) : q.push_without_waking({p, i}));
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  std::thread consumer([&] {
    // The consumer waits for items or a deadline and drains, the way a Raft core's thread does
    // (quiet pushes are found on the next wake or deadline).
    for (;;) {
      auto woke = q.wait_until(Queue::Clock::now() + std::chrono::milliseconds(5));
      if (!woke && woke.error() == PopError::Closed) return;
      for (auto r = q.try_pop(); r; r = q.try_pop()) {
        auto [p, i] = *r;
        EXPECT_EQ(i, next[p]);
        next[p] = i + 1;
        ++received;
      }
    }
  });
  for (auto& t : producers) t.join();
  q.close();
  consumer.join();
  EXPECT_EQ(received, kProducers * kEach);
}

}  // namespace
}  // namespace zududor::util
