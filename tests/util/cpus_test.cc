#include "util/cpus.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "../common/one_cpu.h"

namespace zududor::util {
namespace {

// A thread held to one CPU counts one, whatever the machine has; the count follows the mask.
TEST(CpusTest, CountsTheCpusOfTheAffinityMaskOnly) {
  std::size_t all = usable_cpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));

  std::size_t held = 0;
  std::thread pinned([&] {
    const auto one = test_support::first_allowed_cpu();
    ASSERT_TRUE(one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(*one), &*one), 0);
    held = usable_cpus();
  });
  pinned.join();
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(usable_cpus(), all);  // another thread's mask is its own
}

}  // namespace
}  // namespace zududor::util
