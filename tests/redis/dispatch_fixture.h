// A dispatch environment over the in-memory model with a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/redis_service/coalescer.h"
#include "network/redis_service/dispatch.h"
#include "redis/memory_kv_ops.h"

namespace zududor::network::redis_service::testing {

class DispatchFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStart = 1'700'000'000'000;  // the test clock's first reading

  std::string run(std::vector<std::string> command) { return dispatch(command, env_, session_).bytes; }

  // Runs each (command, expected reply) step in order.
  void expect_steps(const std::vector<std::pair<std::vector<std::string>, std::string>>& steps) {
    for (const auto& [command, expected] : steps) {
      std::string shown;
      for (const auto& arg : command) shown += arg + " ";
      EXPECT_EQ(run(command), expected) << shown;
    }
  }

  MemoryKvOps kv_;
  std::uint64_t clock_ = kStart;
  NowMs now_ = [this] { return clock_; };
  TokenChecker checker_;
  ScanCursors cursors_;
  // One group at a time: runs that wait while one is out always share the next.
  Coalescer coalescer_{kv_, now_, {.sets = 1, .gets = 1}};
  CommandEnv env_{kv_, checker_, now_, cursors_, coalescer_};
  Session session_;
};

}  // namespace zududor::network::redis_service::testing
