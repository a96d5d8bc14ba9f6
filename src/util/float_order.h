// A total order on floats with NaN last. Plain `<` is not a strict weak order when NaN is
// present, which makes std::sort undefined; sort distances with these instead.
#pragma once

#include <cmath>

namespace zududor {

template <class F>
constexpr bool nan_last_less(F a, F b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a < b;
}

// Comparator object: std::sort(v.begin(), v.end(), NanLastLess{}).
struct NanLastLess {
  template <class F>
  constexpr bool operator()(F a, F b) const { return nan_last_less(a, b); }
};

}  // namespace zududor
