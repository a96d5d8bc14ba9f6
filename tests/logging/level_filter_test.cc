/*
 * Checks how a directive text becomes a level limit for a target, and that a record over the limit
 * is dropped before its arguments are evaluated. The table builds a fresh filter for each row, so
 * rows can't affect one another. The other case installs its filter for the whole process with
 * set_filter, logs through the macros and puts an info filter back afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/logging/logging.h"

namespace zududor::logging {
namespace {

// LOG_DEBUG and LOG_TRACE below log under this target, which the directive `zududor::test=debug`
// matches.
constexpr std::string_view kLogTarget = "zududor::test";

TEST(LevelFilterTest, DirectivesTable) {
  struct Case {
    std::string_view spec;
    std::string_view target;
    Level level;
    bool enabled;
  };
  // For "zududor::engine=debug,zududor=error,info", the target zududor::engine::wal matches two
  // prefixes and the longer one gives debug. zududor::metrics matches only zududor and gets error,
  // and gateway matches neither and falls back to info. Level words are accepted in upper case
  // too, and the blank pieces of ", ," change nothing.
  const Case cases[] = {
      // Default: info and more severe.
      {"", "zududor::engine", Level::Error, true},
      {"", "zududor::engine", Level::Warn, true},
      {"", "zududor::engine", Level::Info, true},
      {"", "zududor::engine", Level::Debug, false},
      {"", "zududor::engine", Level::Trace, false},
      // A global level replaces info.
      {"debug", "shardnode", Level::Debug, true},
      {"debug", "shardnode", Level::Trace, false},
      {"ERROR", "shardnode", Level::Warn, false},
      {"off", "shardnode", Level::Error, false},
      // A target directive refines every target that starts with it.
      {"warn,zududor::engine=trace", "zududor::metrics", Level::Info, false},
      {"warn,zududor::engine=trace", "zududor::metrics", Level::Warn, true},
      {"warn,zududor::engine=trace", "zududor::engine", Level::Trace, true},
      {"warn,zududor::engine=trace", "zududor::engine::wal", Level::Trace, true},
      // The longest matching prefix wins, whatever the order of the directives.
      {"zududor::engine=debug,zududor=error,info", "zududor::engine::wal", Level::Debug, true},
      {"zududor::engine=debug,zududor=error,info", "zududor::metrics", Level::Warn, false},
      {"zududor::engine=debug,zududor=error,info", "gateway", Level::Info, true},
      // A later directive for the same target replaces the earlier one.
      {"zududor::raft=trace,zududor::raft=error", "zududor::raft", Level::Warn, false},
      // A bare target enables everything for it; unparsable directives are ignored.
      {"info,zududor::raft", "zududor::raft::core", Level::Trace, true},
      {"info,zududor::raft", "zududor::metrics", Level::Debug, false},
      {"info,zududor=loud, ,", "zududor::metrics", Level::Info, true},
      {"info,zududor=loud, ,", "zududor::metrics", Level::Debug, false},
  };
  for (const auto& c : cases) {
    LevelFilter filter;
    filter.apply(c.spec);
    // More severe levels compare lower, so a record passes when its level is at most the limit.
    // With `off` the limit lies below Error, and nothing passes.
    EXPECT_EQ(c.level <= filter.level_for(c.target), c.enabled)
        << "\"" << c.spec << "\" " << c.target << " " << level_word(c.level);
  }
}

TEST(LevelFilterTest, FilteredRecordsAreNeverFormatted) {
  LevelFilter filter;
  filter.apply("warn,zududor::test=debug");
  set_filter(filter);
  int formatted = 0;
  // The argument has a side effect, so the counter shows how many of the four log calls evaluated
  // it.
  const auto argument = [&] { return ++formatted; };

  ::testing::internal::CaptureStderr();
  LOG_DEBUG("kept debug {}", argument());
  LOG_TRACE("dropped trace {}", argument());
  ZUDUDOR_LOG_AT(Level::Info, "zududor::other", "dropped info {}", argument());
  // This line must print 2: the kept debug record took 1, and the two dropped records between them
  // must not have moved the counter.
  ZUDUDOR_LOG_AT(Level::Warn, "zududor::other", "kept warn {}", argument());
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The filter outlives this test, so it is set to info again for whatever runs next in the
  // process.
  set_filter(LevelFilter(Level::Info));

  EXPECT_EQ(formatted, 2);
  EXPECT_NE(out.find("[DEBUG] zududor::test: kept debug 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[WARN] zududor::other: kept warn 2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
}

}  // namespace
}  // namespace zududor::logging
