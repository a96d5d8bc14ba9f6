/*
 * Checks that time points convert to whole seconds, milliseconds and nanoseconds since the epoch,
 * with earlier times giving 0, and that the current readings agree across units.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

namespace zududor::util {
namespace {

using std::chrono::system_clock;

TEST(ClockTest, ConversionsTruncateAndClampBeforeTheEpoch) {
  struct Case {
    std::int64_t nanos;
    std::uint64_t secs, millis, nanos_out;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {999'999, 0, 0, 999'999},
      {1'000'000, 0, 1, 1'000'000},
      {1'700'000'123'999'999'999, 1'700'000'123, 1'700'000'123'999, 1'700'000'123'999'999'999},
      {-1, 0, 0, 0},
      {-5'000'000'000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The cast is explicit because the tick of system_clock differs between platforms.
    const system_clock::time_point t{std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(c.nanos))};
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(secs_since_epoch(t), c.secs);
    EXPECT_EQ(millis_since_epoch(t), c.millis);
    EXPECT_EQ(nanos_since_epoch(t), c.nanos_out);
  }
}

TEST(ClockTest, ReadingsAgreeWithEachOther) {
  const auto s1 = now_secs();
  const auto ms = now_millis();
  const auto ns = now_nanos();
  const auto s2 = now_secs();
  EXPECT_GT(s1, 1'600'000'000u);  // a real wall clock, in seconds
  EXPECT_LE(s1 * 1000, ms);
  EXPECT_LE(ms, ns / 1'000'000);
  // The readings were taken in the order s1, ms, ns, s2. s2 is cut to whole seconds, hence the +
  // 1: 1999 ms goes with s2 = 1 and is below 2000.
  EXPECT_LT(ns / 1'000'000, (s2 + 1) * 1000);

  const auto m1 = monotonic_millis();
  EXPECT_LE(m1, monotonic_millis());
}

}  // namespace
}  // namespace zududor::util
