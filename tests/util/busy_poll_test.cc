/*
 * Checks the short spin that may come before a real wait: how its window follows from the CPU
 * count or the environment, and how poll_briefly repeats a check until it holds, the window ends
 * or another thread wants the CPU. The window is state shared by these functions, so each test
 * that changes it first takes a BusyPollWindow in its own scope.
 */
#include "util/busy_poll.h"

#include <sched.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../common/busy_poll_window.h"
#include "../common/one_cpu.h"
#include "../common/scoped_env.h"
#include "util/cpus.h"

namespace zududor::util {
namespace {

using namespace std::chrono_literals;
using test_support::BusyPollWindow;
using test_support::ScopedEnv;

TEST(BusyPollTest, OnByDefaultOnlyWithCpusToSpare) {
  struct Case {
    std::size_t cpus;
    std::chrono::microseconds window;
  };
  // 7 and 8 lie on the two sides of the threshold: below 8 CPUs the window is zero.
  for (const Case& c :
       {Case{1, 0us}, Case{2, 0us}, Case{7, 0us}, Case{8, kDefaultBusyPollWindow}, Case{64, kDefaultBusyPollWindow}}) {
    EXPECT_EQ(default_busy_poll_window(c.cpus), c.window) << c.cpus << " CPUs";
  }
}

TEST(BusyPollTest, TheWindowComesFromTheEnvironment) {
  BusyPollWindow restore(busy_poll_window());
  struct Case {
    std::optional<std::string> value;
    std::optional<std::chrono::microseconds> window;  // nothing: refused
  };
  const Case cases[] = {
      {std::nullopt, default_busy_poll_window(usable_cpus())},
      {"0", 0us},
      {"250", 250us},
      {"100000", kMaxBusyPollWindow},
      {"100001", std::nullopt},
      {"-1", std::nullopt},
      {"1ms", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string shown = c.value.value_or("(unset)");
    // 123 is not among the windows written in the table, so a refused setting that still changed
    // the window would show.
    set_busy_poll_window(123us);
    std::map<std::string, std::string> values;
    if (c.value) values[kBusyPollSetting] = *c.value;
    ScopedEnv env({kBusyPollSetting}, values);
    const auto used = use_busy_poll_from_env();
    if (c.window) {
      ASSERT_TRUE(used) << shown << ": " << used.error();
      EXPECT_EQ(busy_poll_window(), *c.window) << shown;
    } else {
      ASSERT_FALSE(used) << shown;
      // The unset case expects a window and never gets here, so c.value holds a string.
      EXPECT_EQ(used.error(),
                "invalid ZUDUDOR_BUSY_POLL_US: \"" + *c.value + "\" is not a decimal number from 0 to 100000");
      EXPECT_EQ(busy_poll_window(), 123us) << shown;  // a refused value changes nothing
    }
  }
}

TEST(BusyPollTest, PollsUntilReadyAndNeverAfter) {
  BusyPollWindow window(10s);
  int calls = 0;
  const bool found = poll_briefly([&] { return ++calls == 3; });
  // It answers what the last check said: found on the third, or given up earlier because
  // another thread wanted the CPU.
  EXPECT_EQ(found, calls == 3);
  EXPECT_LE(calls, 3);
}

TEST(BusyPollTest, PollsNotAtAllWithoutAWindowAndNoLongerThanIt) {
  int calls = 0;
  {
    BusyPollWindow off(0us);
    // The check would succeed on its first call, so false together with zero calls shows that it
    // was not made even once.
    EXPECT_FALSE(poll_briefly([&] { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
  }
  BusyPollWindow short_window(20ms);
  const auto started = std::chrono::steady_clock::now();
  // This condition never holds, so the poll can only end by giving up.
  EXPECT_FALSE(poll_briefly([&] { return ++calls < 0; }));
  EXPECT_GE(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // it ends: by the window, or when the CPU is wanted
}

// A thread that wants this CPU ends the poll at once: work that needs the CPU goes first.
TEST(BusyPollTest, GivesUpTheCpuToAThreadThatWantsIt) {
  BusyPollWindow window(10s);
  const std::optional<cpu_set_t> one = test_support::first_allowed_cpu();
  ASSERT_TRUE(one);

  std::atomic<bool> stop = false;
  std::atomic<bool> running = false;
  std::optional<bool> found;
  std::chrono::steady_clock::duration took{};
  // The affinity mask belongs to a thread, so pinning is left to helper threads and the test's own
  // thread keeps its mask.
  std::thread poller([&] {
    ASSERT_EQ(sched_setaffinity(0, sizeof(*one), &*one), 0);
    std::thread busy([&] {
      ASSERT_EQ(sched_setaffinity(0, sizeof(*one), &*one), 0);
      running = true;
      // Spins without yielding, so there is a runnable rival on the poller's CPU for the whole
      // measurement.
      while (!stop.load()) {
      }
    });
    while (!running.load()) sched_yield();
    const auto started = std::chrono::steady_clock::now();
    found = poll_briefly([] { return false; });
    took = std::chrono::steady_clock::now() - started;
    // Must come before the join, as the busy thread ends only on this flag.
    stop = true;
    busy.join();
  });
  poller.join();
  // Stays empty if the poller left early on a failed ASSERT, which ends only that thread's
  // function.
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_LT(took, 5s);  // far short of the window
}

}  // namespace
}  // namespace zududor::util
