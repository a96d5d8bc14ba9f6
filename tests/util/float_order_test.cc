/*
 * Checks an ordering that places NaN after every number, both as a comparator handed to std::sort
 * and through direct calls. The sort check builds a repeatable random mix of NaNs, infinities and
 * small finite values, then confirms that the NaNs end up as one block at the back with the rest
 * ascending before it.
 */
#include "util/float_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zududor {
namespace {

template <class F>
void check_sorts_nan_last() {
  const F nan = std::numeric_limits<F>::quiet_NaN();
  const F inf = std::numeric_limits<F>::infinity();
  std::mt19937 gen(3);
  std::vector<F> values;
  for (int i = 0; i < 2000; ++i) {
    switch (gen() % 5) {
      case 0: values.push_back(nan); break;
      case 1: values.push_back(-nan); break;
      case 2: values.push_back(gen() % 2 ? inf : -inf); break;
      // Gives multiples of 1/8 from -100/8 = -12.5 to 99/8 = 12.375. Just 200 distinct values
      // exist, so the sort also meets many duplicates.
      default: values.push_back(static_cast<F>(static_cast<int>(gen() % 200) - 100) / 8); break;
    }
  }
  // Counted before sorting, so a NaN lost or left among the numbers changes the distance checked
  // below.
  const auto nan_count = std::count_if(values.begin(), values.end(), [](F v) { return std::isnan(v); });
  std::sort(values.begin(), values.end(), NanLastLess{});
  const auto first_nan = std::find_if(values.begin(), values.end(), [](F v) { return std::isnan(v); });
  EXPECT_EQ(values.end() - first_nan, nan_count);
  EXPECT_TRUE(std::all_of(first_nan, values.end(), [](F v) { return std::isnan(v); }));
  // Plain < is enough here, because no NaN lies before first_nan.
  EXPECT_TRUE(std::is_sorted(values.begin(), first_nan));
  EXPECT_EQ(values.front(), -inf);
}

TEST(FloatOrderTest, SortPutsNanLastAndOrdersTheRest) {
  check_sorts_nan_last<float>();
  check_sorts_nan_last<double>();
}

TEST(FloatOrderTest, IsAStrictWeakOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(nan_last_less(nan, nan));
  EXPECT_FALSE(nan_last_less(nan, 1.0f));
  EXPECT_TRUE(nan_last_less(1.0f, nan));
  EXPECT_TRUE(nan_last_less(std::numeric_limits<float>::infinity(), nan));
  EXPECT_TRUE(nan_last_less(-1.0f, 1.0f));
  EXPECT_FALSE(nan_last_less(-0.0f, 0.0f));  // equal values are equivalent
  EXPECT_FALSE(nan_last_less(0.0f, -0.0f));
}

}  // namespace
}  // namespace zududor
