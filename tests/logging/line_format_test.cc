/*
 * Pins the exact text of a log line, first by passing fixed time points straight to format_line,
 * then by logging through LOG_INFO, where the test can't choose the time and checks it against
 * stamps taken before and after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "util/logging/logging.h"

namespace zududor::logging {
namespace {

constexpr std::string_view kLogTarget = "zududor::metrics";

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(LineFormatTest, FixedTimePoints) {
  struct Case {
    system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
  };
  const auto jan2 = sys_days{year{2026} / 1 / 2};
  // Microseconds are cut, not rounded: 5s + 678999us gives 05.678. The message is finished text,
  // so `{}` and a newline inside it come out unchanged. One millisecond before the epoch must
  // become second 59 with .999, which needs rounding down rather than towards zero.
  const Case cases[] = {
      {jan2 + 3h + 4min + 5s + 678999us, Level::Info, "zududor::metrics", "hello",
       "2026-01-02T03:04:05.678Z [INFO] zududor::metrics: hello\n"},
      {system_clock::time_point{}, Level::Error, "shardnode", "{} stays as {}",
       "1970-01-01T00:00:00.000Z [ERROR] shardnode: {} stays as {}\n"},
      {sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms, Level::Warn, "cartograph", "",
       "2024-02-29T23:59:59.999Z [WARN] cartograph: \n"},
      {jan2 + 7ms, Level::Debug, "gateway", "two\nlines", "2026-01-02T00:00:00.007Z [DEBUG] gateway: two\nlines\n"},
      {system_clock::time_point{} - 1ms, Level::Trace, "zududor::raft", "before the epoch",
       "1969-12-31T23:59:59.999Z [TRACE] zududor::raft: before the epoch\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.time, c.level, c.target, c.message), c.line);
}

TEST(LineFormatTest, LoggedLineCarriesTheCurrentTimeAndTarget) {
  // Another test may have left a stricter filter in the process, which would drop the info line.
  set_filter(LevelFilter(Level::Info));
  // The timestamp takes 24 characters: 10 for the date, the T, 12 for the time with milliseconds,
  // and the Z.
  const auto stamp = [](system_clock::time_point t) { return format_line(t, Level::Info, "", "").substr(0, 24); };
  ::testing::internal::CaptureStderr();
  const std::string before = stamp(system_clock::now());
  LOG_INFO("scrape {} served", 3);
  const std::string after = stamp(system_clock::now());
  const std::string line = ::testing::internal::GetCapturedStderr();

  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      line, match,
      std::regex(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) \[INFO\] zududor::metrics: scrape 3 served\n)")))
      << line;
  // Fields of fixed width, largest unit first, make string order the same as time order. Equality
  // is allowed because the three readings may fall in one millisecond.
  EXPECT_LE(before, match[1].str());
  EXPECT_LE(match[1].str(), after);
}

}  // namespace
}  // namespace zududor::logging
