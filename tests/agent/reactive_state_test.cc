/*
 * Checks a compare-and-set put whose version is one number for the whole database, not one per
 * key. A caller names the version it expects; if that is the current one, the value and the next
 * version go into the database in a single write, and otherwise the caller is told the current
 * version and nothing is written. The tests follow that number through mismatches, failed writes,
 * reopened databases and racing threads.
 */
#include "agent/reactive/reactive_state_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/agent_test_util.h"
#include "util/coding.h"

namespace zududor::agent::reactive {
namespace {

using db::WriteNotifications;
using testing::error_of;
using testing::must;

std::string be64(std::uint64_t v) {
  std::string out;
  coding::put_fixed64_be(out, v);
  return out;
}

// cas_ is declared after db_ and so destroyed before it; restart() keeps the same order by hand.
class ReactiveStateTest : public ::testing::Test {
 protected:
  void SetUp() override { open_manager(); }
  void open_manager() { cas_ = must(ReactiveStateManager::open(db_.db())); }
  void restart() {
    cas_.reset();
    db_.reopen();
    open_manager();
  }
  // A mismatch is an ordinary result and not an error, so it comes back through must() like a
  // success.
  CasResult cas(std::uint32_t cf, std::string_view key, std::uint64_t expected, std::string_view value) {
    return must(cas_->cas_put(cf, key, expected, value));
  }

  testing::TestDb db_;
  std::unique_ptr<ReactiveStateManager> cas_;
};

TEST_F(ReactiveStateTest, OneVersionForEveryKeyAndColumnFamily) {
  auto rx = db_->subscribe_writes();
  EXPECT_EQ(cas(1, "a", 0, "v1"), CasResult(CasSuccess{1}));
  EXPECT_EQ(cas(1, "b", 0, "x"), CasResult(CasMismatch{1})) << "the version moved for every key";
  // The versions must be equal: an expected 5 is refused at version 1 just as a stale 0 is.
  EXPECT_EQ(cas(0, "b", 5, "x"), CasResult(CasMismatch{1}));
  EXPECT_EQ(cas(0, "b", 1, ""), CasResult(CasSuccess{2}));
  // "a" has not changed since version 1, but the put of "b" moved the shared version to 2.
  EXPECT_EQ(cas(1, "a", 1, "stale"), CasResult(CasMismatch{2}));

  EXPECT_EQ(must(db_->get(1, "a")), "v1");
  EXPECT_EQ(must(db_->get(1, "b")), std::nullopt);
  EXPECT_EQ(must(db_->get(0, "b")), "");
  EXPECT_EQ(must(db_->get(0, "_reactive/cas_seq")), be64(2));

  // Each success is one write: the caller's put, then the version; mismatches write nothing.
  const std::vector<WriteNotifications> expected = {
      {{"a", 1, false}, {"_reactive/cas_seq", 0, false}},
      {{"b", 0, false}, {"_reactive/cas_seq", 0, false}},
  };
  for (const WriteNotifications& list : expected) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, list);
  }
  EXPECT_FALSE(rx.try_recv());

  // Refused although 2 is the current version: a caller's value under this key would replace the
  // version itself.
  EXPECT_EQ(error_of(cas_->cas_put(0, "_reactive/cas_seq", 2, "x")),
            R"(InvalidArgument("key _reactive/cas_seq of column family 0 holds the compare-and-set version"))");
}

TEST_F(ReactiveStateTest, TheVersionSurvivesARestart) {
  EXPECT_EQ(cas(1, "k", 0, "one"), CasResult(CasSuccess{1}));
  EXPECT_EQ(cas(1, "k", 1, "two"), CasResult(CasSuccess{2}));
  restart();
  EXPECT_EQ(cas(1, "k", 0, "stale"), CasResult(CasMismatch{2}));
  EXPECT_EQ(must(db_->get(1, "k")), "two");
  EXPECT_EQ(cas(1, "k", 2, "three"), CasResult(CasSuccess{3}));

  // Five bytes where eight are required. Opening reports this and does not start again from 0,
  // which would let stale versions match.
  must(db_->put(0, "_reactive/cas_seq", "short"));
  cas_.reset();
  EXPECT_EQ(error_of(ReactiveStateManager::open(db_.db())),
            R"(Corruption("stored compare-and-set version is not 8 bytes"))");
}

TEST_F(ReactiveStateTest, AFailedWriteLeavesTheVersion) {
  EXPECT_EQ(cas(1, "k", 0, "v"), CasResult(CasSuccess{1}));
  // The version travels in the same write as the value, so the refused write leaves it at 1 and
  // the next put can still expect 1.
  EXPECT_EQ(error_of(cas_->cas_put(99, "k", 1, "v")), R"(InvalidArgument("unknown CF"))");
  EXPECT_EQ(cas(1, "k", 1, "w"), CasResult(CasSuccess{2}));
}

// Eight threads race for each version in turn, on one key and then each on its own key:
// every version has exactly one winner.
TEST_F(ReactiveStateTest, EveryVersionHasExactlyOneWinner) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kVersions = 500;
  // The version carries on between rounds: the first takes it from 0 to 500, the second from 500
  // to 1000.
  std::uint64_t base = 0;
  for (const bool shared_key : {true, false}) {
    SCOPED_TRACE(shared_key ? "one key" : "a key per thread");
    std::vector<std::atomic<int>> winners(kVersions);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string key = shared_key ? "shared" : "key" + std::to_string(t);
        // Each thread tries each version once and moves on only when that version has been taken,
        // by itself or by another. So no thread runs ahead of the stored version, and a loser sees
        // a higher one.
        for (std::uint64_t v = 0; v < kVersions; ++v) {
          auto result = cas_->cas_put(1, key, base + v, "t" + std::to_string(t));
          ASSERT_TRUE(result) << result.error().debug();
          if (const auto* won = std::get_if<CasSuccess>(&*result)) {
            EXPECT_EQ(won->new_seq, base + v + 1);
            ++winners[v];
          } else {
            EXPECT_GT(std::get<CasMismatch>(*result).actual_seq, base + v) << "lost only to a winner";
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::uint64_t v = 0; v < kVersions; ++v) EXPECT_EQ(winners[v].load(), 1) << v;
    base += kVersions;
  }
  restart();
  // The reopened manager continues at 1000, so this put gets 1001.
  EXPECT_EQ(cas(1, "k", base, "v"), CasResult(CasSuccess{base + 1}));
}

}  // namespace
}  // namespace zududor::agent::reactive
