// The open-file limit the programs raise at start.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "util/file_limit.h"

namespace zududor::util {
namespace {

TEST(FileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Setting the soft limit to 64 needs a hard limit of at least that, and raising it shows only if
  // the hard limit is higher.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const FileLimit raised = raise_file_limit();
  // Read before the saved limit is put back, which would otherwise hide the raised value.
  const std::uint64_t now = open_file_limit();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised.before, 64u);
  EXPECT_EQ(raised.now, now);
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now, saved.rlim_max);
  } else {
    EXPECT_GT(now, 64u);
  }
}

}  // namespace
}  // namespace zududor::util
