#include "network/redis_service/coalescer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/redis_service/pipeline.h"
#include "network/redis_service/resp.h"
#include "redis/dispatch_fixture.h"

namespace zududor::network::redis_service::testing {
namespace {

using util::Combiner;

// A latch a test opens once; threads that reach it before wait.
class Latch {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++reached_;
    reached_cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until `count` threads have reached the latch.
  void wait_reached(int count = 1) {
    std::unique_lock lock(mu_);
    reached_cv_.wait(lock, [&] { return reached_ >= count; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable reached_cv_;
  int reached_ = 0;
  bool open_ = false;
};

// Polls a condition that other threads make true; yields between looks.
template <class Condition>
void wait_until(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

// The combiner over a function that records its calls and answers each on a thread of its
// own; the call of a group that starts with kHold can be held open.
struct RecordingCombiner {
  explicit RecordingCombiner(std::size_t max_group = 64, std::size_t at_once = 1)
      : combiner(
            [this](std::span<const int> inputs, Combiner<int, int>::Finish finish) {
              std::lock_guard lock(mu);
              calls.emplace_back(inputs.begin(), inputs.end());
              threads.emplace_back([this, inputs, finish = std::move(finish)]() mutable {
                if (inputs.front() == kHold) hold.wait();
                std::vector<int> outputs;
                for (const int input : inputs) {
                  if (input == kThrow) return finish({}, std::make_exception_ptr(std::runtime_error("refused")));
                  outputs.push_back(input * 10);
                }
                finish(std::move(outputs), nullptr);
              });
            },
            max_group, at_once) {}

  static constexpr int kHold = 1000;
  static constexpr int kThrow = 666;
  std::mutex mu;
  std::vector<std::vector<int>> calls;
  std::vector<std::jthread> threads;  // the calls of the groups; joined last
  Latch hold;
  Combiner<int, int> combiner;
};

// Submitters that arrive while a group runs go out together in the next one, and each gets
// the outputs of exactly its own inputs, in order.
TEST(CombinerTest, SubmittersWaitingTogetherShareOneRun) {
  RecordingCombiner r;
  std::vector<int> first;
  std::thread holder([&] { first = r.combiner.submit(std::vector<int>{RecordingCombiner::kHold, 1}); });
  r.hold.wait_reached();

  const std::vector<std::vector<int>> runs = {{2, 3}, {4}, {5, 6, 7}};
  std::vector<std::vector<int>> outputs(runs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] { outputs[i] = r.combiner.submit(runs[i]); });
  }
  wait_until([&] { return r.combiner.waiting() == 1 + runs.size(); });
  r.hold.open();
  holder.join();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(first, (std::vector<int>{10 * RecordingCombiner::kHold, 10}));
  EXPECT_EQ(outputs, (std::vector<std::vector<int>>{{20, 30}, {40}, {50, 60, 70}}));
  ASSERT_EQ(r.calls.size(), 2u);
  std::vector<int> second = r.calls[1];
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r.combiner.waiting(), 0u);
}

// A group takes waiting submitters up to the size limit (and the first one whole, however
// large); the rest go in the groups after it. A failure reaches exactly the members of the
// group it ended.
TEST(CombinerTest, GroupsAreBoundedAndFailuresStayInTheirGroup) {
  RecordingCombiner r(/*max_group=*/3);
  std::thread holder([&] { (void)r.combiner.submit(std::vector<int>{RecordingCombiner::kHold}); });
  r.hold.wait_reached();

  // Queued in this order: [8 9 10 11] (alone over the limit), [666] with [12], then [13 14].
  std::vector<std::vector<int>> runs = {{8, 9, 10, 11}, {RecordingCombiner::kThrow}, {12}, {13, 14}};
  std::vector<std::vector<int>> outputs(runs.size());
  std::vector<char> threw(runs.size(), false);  // not vector<bool>: set from several threads
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        outputs[i] = r.combiner.submit(runs[i]);
      } catch (const std::runtime_error&) {
        threw[i] = true;
      }
    });
    wait_until([&] { return r.combiner.waiting() == 2 + i; });  // queued in order
  }
  r.hold.open();
  holder.join();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(r.calls, (std::vector<std::vector<int>>{{RecordingCombiner::kHold}, {8, 9, 10, 11},
                                                    {RecordingCombiner::kThrow, 12}, {13, 14}}));
  EXPECT_EQ(threw, (std::vector<char>{false, true, true, false}));
  EXPECT_EQ(outputs[0], (std::vector<int>{80, 90, 100, 110}));
  EXPECT_EQ(outputs[3], (std::vector<int>{130, 140}));
}

// With two call slots a second submitter runs beside the first; the ones after them wait
// until a slot comes free and then go together.
TEST(CombinerTest, CallSlotsRunGroupsSideBySide) {
  RecordingCombiner r(/*max_group=*/64, /*at_once=*/2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { EXPECT_EQ(r.combiner.submit(std::vector<int>{RecordingCombiner::kHold, i}).back(), 10 * i); });
  }
  r.hold.wait_reached(2);
  std::vector<std::vector<int>> outputs(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { outputs[i] = r.combiner.submit(std::vector<int>{20 + i}); });
  }
  wait_until([&] { return r.combiner.waiting() == 5; });
  r.hold.open();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(outputs, (std::vector<std::vector<int>>{{200}, {210}, {220}}));
  ASSERT_EQ(r.calls.size(), 3u);
  std::vector<int> third = r.calls[2];
  std::sort(third.begin(), third.end());
  EXPECT_EQ(third, (std::vector<int>{20, 21, 22}));
}

// Asynchronous submitters are grouped like blocked ones; each callback gets its own outputs,
// or the exception of its group.
TEST(CombinerTest, AsynchronousSubmittersAreGroupedAndAnswered) {
  RecordingCombiner r;
  std::mutex mu;
  std::condition_variable answered_cv;
  std::vector<std::vector<int>> outputs(4);
  std::vector<bool> threw(4, false);
  int answered = 0;
  auto submit = [&](std::size_t i, std::vector<int> inputs) {
    r.combiner.submit_async(std::move(inputs), [&, i](std::vector<int> out, std::exception_ptr error) {
      std::lock_guard lock(mu);
      outputs[i] = std::move(out);
      threw[i] = error != nullptr;
      ++answered;
      answered_cv.notify_all();
    });
  };
  submit(0, {RecordingCombiner::kHold});
  r.hold.wait_reached();
  submit(1, {1, 2});
  submit(2, {3});
  r.hold.open();
  {
    std::unique_lock lock(mu);
    answered_cv.wait(lock, [&] { return answered == 3; });
  }
  submit(3, {RecordingCombiner::kThrow, 4});
  {
    std::unique_lock lock(mu);
    answered_cv.wait(lock, [&] { return answered == 4; });
  }
  EXPECT_EQ(outputs[0], (std::vector<int>{10 * RecordingCombiner::kHold}));
  EXPECT_EQ(outputs[1], (std::vector<int>{10, 20}));
  EXPECT_EQ(outputs[2], (std::vector<int>{30}));
  EXPECT_EQ(threw, (std::vector<bool>{false, false, false, true}));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.calls, (std::vector<std::vector<int>>{{RecordingCombiner::kHold}, {1, 2, 3}, {RecordingCombiner::kThrow, 4}}));
}

// A group's call slot is free again while its asynchronous submitters are answered: the next
// group runs while a callback of the one before has not returned.
TEST(CombinerTest, TheNextGroupRunsWhileAGroupIsAnswered) {
  RecordingCombiner r(/*max_group=*/64, /*at_once=*/1);
  std::mutex mu;
  std::condition_variable cv;
  bool overlapped = false;
  int answered = 0;
  r.combiner.submit_async({RecordingCombiner::kHold}, [&](std::vector<int>, std::exception_ptr) {
    std::unique_lock lock(mu);
    // Bounded, so that a combiner holding the slot fails the test instead of hanging it.
    overlapped = cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered == 1; });
    ++answered;
    cv.notify_all();
  });
  r.hold.wait_reached();
  r.combiner.submit_async({7}, [&](std::vector<int> out, std::exception_ptr) {
    EXPECT_EQ(out, std::vector<int>{70});
    std::lock_guard lock(mu);
    ++answered;
    cv.notify_all();
  });
  r.hold.open();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answered == 2; });
  EXPECT_TRUE(overlapped);
}

// Connections running their pipelines at once over one environment.
class CoalescingPipelineTest : public DispatchFixture {
 protected:
  std::string run_connection(const std::vector<std::vector<std::string>>& commands) {
    std::vector<ReadItem> items;
    for (const auto& command : commands) items.push_back(ReadItem{ReadItem::Kind::Command, command, {}});
    Session session;
    std::string out;
    (void)run_commands(items, env_, session, out);
    return out;
  }

  // Runs `first` and, while its cluster call with key "hold" is held, the other connections;
  // releases it once all of them wait. Returns each connection's replies.
  std::vector<std::string> run_held(const std::vector<std::vector<std::string>>& first,
                                    const std::vector<std::vector<std::vector<std::string>>>& others,
                                    std::size_t (Coalescer::*waiting)() const) {
    Latch hold;
    kv_.set_gate([&](std::string_view, std::uint32_t cf, std::string_view key) {
      if (cf == kValueCf && key == "hold") hold.wait();
    });
    std::vector<std::string> replies(1 + others.size());
    std::vector<std::thread> threads;
    threads.emplace_back([&] { replies[0] = run_connection(first); });
    hold.wait_reached();
    for (std::size_t i = 0; i < others.size(); ++i) {
      threads.emplace_back([&, i] { replies[1 + i] = run_connection(others[i]); });
    }
    wait_until([&] { return (coalescer_.*waiting)() == 1 + others.size(); });
    hold.open();
    for (auto& thread : threads) thread.join();
    kv_.set_gate(nullptr);
    return replies;
  }
};

// SETs of several connections go out as one write batch; a write the cluster refuses fails
// its own SET only, and the other SETs of its run and group are stored.
TEST_F(CoalescingPipelineTest, SetsOfManyConnectionsShareOneBatchAndFailAlone) {
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view key) -> std::optional<std::string> {
    if (op == "put" && cf == kValueCf && key.starts_with("bad")) return std::string("shard unavailable");
    return std::nullopt;
  });
  const auto replies = run_held({{"SET", "hold", "0"}},
                                {{{"SET", "a", "1"}, {"SET", "bad1", "x"}, {"SET", "b", "2"}},
                                 {{"SET", "bad2", "y"}},
                                 {{"SET", "c", "3"}, {"SET", "d", "4"}, {"GET", "d"}}},
                                &Coalescer::waiting_sets);
  const std::string ok(kOk);
  const std::string refused = resp_error("shard unavailable");
  EXPECT_EQ(replies[0], ok);
  EXPECT_EQ(replies[1], ok + refused + ok);
  EXPECT_EQ(replies[2], refused);
  // The connection reads its own write made in the group.
  EXPECT_EQ(replies[3], ok + ok + resp_bulk("4"));
  EXPECT_EQ(kv_.calls("write_batch"), 2u);  // the held SET's, then one for the three runs
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"c", "3"}}) {
    EXPECT_EQ(run({"GET", key}), resp_bulk(value)) << key;
  }
  EXPECT_EQ(run({"EXISTS", "bad1", "bad2"}), ":0\r\n");
}

// GETs of several connections are read in one multi-get, each answered with its own keys'
// values; an expired key reads as absent for every connection that asked for it.
TEST_F(CoalescingPipelineTest, GetsOfManyConnectionsShareOneRead) {
  expect_steps({{{"SET", "x", "1"}, "+OK\r\n"},
                {{"SET", "y", "2"}, "+OK\r\n"},
                {{"SET", "gone", "3"}, "+OK\r\n"},
                {{"PEXPIRE", "gone", "5"}, ":1\r\n"}});
  clock_ += 5;
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view key) -> std::optional<std::string> {
    if (op == "get" && cf == kValueCf && key == "broken") return std::string("read failed");
    return std::nullopt;
  });
  const std::uint64_t before = kv_.calls("get_many");
  const auto replies = run_held({{"GET", "hold"}},
                                {{{"GET", "x"}, {"GET", "gone"}}, {{"GET", "y"}, {"GET", "x"}, {"GET", "broken"}},
                                 {{"GET", "gone"}, {"GET", "missing"}}},
                                &Coalescer::waiting_gets);
  EXPECT_EQ(replies[0], std::string(kNullBulk));
  EXPECT_EQ(replies[1], resp_bulk("1") + std::string(kNullBulk));
  EXPECT_EQ(replies[2], resp_bulk("2") + resp_bulk("1") + resp_error("read failed"));
  EXPECT_EQ(replies[3], std::string(kNullBulk) + std::string(kNullBulk));
  EXPECT_EQ(kv_.calls("get_many") - before, 2u);
  kv_.set_fault(nullptr);
  EXPECT_EQ(run({"EXISTS", "gone"}), ":0\r\n");
}

// Many connections at once, each setting and reading its own keys and one shared key: every
// connection reads its own writes, and the shared key ends with one of the values written.
TEST_F(CoalescingPipelineTest, ConcurrentConnectionsReadTheirOwnWrites) {
  constexpr int kConnections = 8;
  constexpr int kRounds = 150;
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      const std::string key = "own" + std::to_string(c);
      for (int round = 0; round < kRounds && failures[c].empty(); ++round) {
        const std::string value = std::to_string(c) + ":" + std::to_string(round);
        const std::string got =
            run_connection({{"SET", key, value}, {"SET", "shared", value}, {"GET", key}, {"SET", key, value + "+"}});
        const std::string expected = std::string(kOk) + std::string(kOk) + resp_bulk(value) + std::string(kOk);
        if (got != expected) failures[c] = got;
        if (run_connection({{"GET", key}}) != resp_bulk(value + "+")) failures[c] = "lost " + value + "+";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(failures[c], "") << c;
  const std::string shared = run({"GET", "shared"});
  bool written = false;
  for (int c = 0; c < kConnections; ++c) {
    for (int round = 0; round < kRounds; ++round) {
      written = written || shared == resp_bulk(std::to_string(c) + ":" + std::to_string(round));
    }
  }
  EXPECT_TRUE(written) << shared;
}

}  // namespace
}  // namespace zududor::network::redis_service::testing
