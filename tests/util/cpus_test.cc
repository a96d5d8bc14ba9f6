#include "util/cpus.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace zududor::util {
namespace {

// A thread held to one CPU counts one, whatever the machine has; the count follows the mask.
TEST(CpusTest, CountsTheCpusOfTheAffinityMaskOnly) {
  std::size_t all = usable_cpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));

  std::size_t held = 0;
  std::thread pinned([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    held = usable_cpus();
  });
  pinned.join();
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(usable_cpus(), all);  // another thread's mask is its own
}

}  // namespace
}  // namespace zududor::util
