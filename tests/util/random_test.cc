/*
 * Checks that threads draw different random sequences and that the float and integer helpers stay
 * within their bounds.
 */
#include "util/random.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace zududor::random {
namespace {

std::array<std::uint64_t, 4> draw() {
  std::array<std::uint64_t, 4> out{};
  for (auto& v : out) v = next_u64();
  return out;
}

TEST(RandomTest, ThreadsGetDifferentStreams) {
  std::array<std::uint64_t, 4> a{}, b{};
  std::thread ta([&] { a = draw(); });
  std::thread tb([&] { b = draw(); });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
  // The calling thread must have its own sequence too, not the one the first worker drew.
  EXPECT_NE(draw(), a);
}

TEST(RandomTest, RangesHold) {
  for (int i = 0; i < 1000; ++i) {
    const double f = next_f64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
    const auto u = uniform(5, 7);
    EXPECT_GE(u, 5u);
    EXPECT_LE(u, 7u);
  }
  // Equal bounds are allowed and leave one possible result, so the upper bound is inclusive.
  EXPECT_EQ(uniform(9, 9), 9u);
}

}  // namespace
}  // namespace zududor::random
