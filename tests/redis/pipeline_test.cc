#include "network/redis_service/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/dispatch_fixture.h"

namespace zududor::network::redis_service::testing {
namespace {

using Step = std::pair<std::vector<std::string>, std::string>;  // (command, expected reply)

class PipelineTest : public DispatchFixture {
 protected:
  // Runs the commands as one pipeline: all read before any runs, the replies written together.
  std::string run_pipeline(const std::vector<std::vector<std::string>>& commands, bool* closed = nullptr) {
    std::vector<ReadItem> items;
    for (const auto& command : commands) items.push_back(ReadItem{ReadItem::Kind::Command, command, {}});
    std::string out;
    const bool close = run_commands(items, env_, session_, out);
    if (closed != nullptr) *closed = close;
    return out;
  }

  // Runs the steps as one pipeline and expects their replies, in order.
  void expect_pipeline(const std::vector<Step>& steps) {
    std::vector<std::vector<std::string>> commands;
    std::string expected;
    for (const auto& [command, reply] : steps) {
      commands.push_back(command);
      expected += reply;
    }
    EXPECT_EQ(run_pipeline(commands), expected);
  }

  static std::vector<std::vector<std::string>> sets(int n, const std::string& value) {
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < n; ++i) commands.push_back({"SET", "k" + std::to_string(i), value});
    return commands;
  }
};

// Every command sees what the commands before it in the same pipeline did, whatever runs the
// plain SETs and GETs form around the others.
TEST_F(PipelineTest, MixedPipelinesKeepTheOrderOfOneConnection) {
  expect_pipeline({
      {{"GET", "a"}, "$-1\r\n"},
      {{"SET", "a", "1"}, "+OK\r\n"},
      {{"set", "a", "2"}, "+OK\r\n"},
      {{"GET", "a"}, "$1\r\n2\r\n"},
      {{"get", "a"}, "$1\r\n2\r\n"},
      {{"APPEND", "a", "3"}, ":2\r\n"},
      {{"GET", "a"}, "$2\r\n23\r\n"},
      {{"SET", "b", "x"}, "+OK\r\n"},
      {{"EXPIRE", "b", "10"}, ":1\r\n"},
      {{"TTL", "b"}, ":10\r\n"},
      {{"SET", "b", "y"}, "+OK\r\n"},  // a plain SET drops the expiry time
      {{"SET", "c", "z"}, "+OK\r\n"},
      {{"TTL", "b"}, ":-1\r\n"},
      {{"PEXPIRE", "c", "0"}, ":1\r\n"},
      {{"GET", "c"}, "$-1\r\n"},
      {{"GET", "b"}, "$1\r\ny\r\n"},
      {{"DEL", "a", "b"}, ":2\r\n"},
      {{"GET", "a"}, "$-1\r\n"},
      {{"GET", "b"}, "$-1\r\n"},
      {{"SET", "a", "again"}, "+OK\r\n"},
      {{"GET", "a"}, "$5\r\nagain\r\n"},
      {{"GET", "a", "extra"}, "$5\r\nagain\r\n"},  // not plain: runs alone, extra argument ignored
      {{"SET", "a", "1", "NX"}, "$-1\r\n"},
      {{"SET", "a", "2", "XX", "GET"}, "$5\r\nagain\r\n"},
      {{"GET", "a"}, "$1\r\n2\r\n"},
  });
  EXPECT_EQ(kv_.size(kExpiryCf), 0u);
}

// A key written twice in one run ends with its later value, and a key read twice reads the
// same.
TEST_F(PipelineTest, RepeatedKeysInOneRun) {
  expect_pipeline({
      {{"SET", "k", "1"}, "+OK\r\n"},
      {{"SET", "k", "2"}, "+OK\r\n"},
      {{"SET", "j", "3"}, "+OK\r\n"},
      {{"SET", "k", "4"}, "+OK\r\n"},
      {{"GET", "k"}, "$1\r\n4\r\n"},
      {{"GET", "j"}, "$1\r\n3\r\n"},
      {{"GET", "k"}, "$1\r\n4\r\n"},
  });
  EXPECT_EQ(kv_.value(kValueCf, "k"), "4");
}

// A run of SETs is one write batch and one read of all its keys' records; a run of GETs is one
// multi-get of values and records; nothing goes out key by key.
TEST_F(PipelineTest, RunsShareTheirClusterCalls) {
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "+OK\r\n";
  EXPECT_EQ(run_pipeline(sets(16, "v")), expected);
  EXPECT_EQ(kv_.calls("write_batch"), 1u);  // no records existed: nothing to remove
  EXPECT_EQ(kv_.calls("get_many"), 1u);

  std::vector<std::vector<std::string>> gets;
  expected.clear();
  for (int i = 0; i < 16; ++i) {
    gets.push_back({"GET", "k" + std::to_string(i)});
    expected += "$1\r\nv\r\n";
  }
  EXPECT_EQ(run_pipeline(gets), expected);
  EXPECT_EQ(kv_.calls("get_many"), 2u);
  EXPECT_EQ(kv_.calls("write_batch"), 1u);
  EXPECT_EQ(kv_.calls("get") + kv_.calls("put") + kv_.calls("delete"), 0u);
}

// When some writes of a run fail, exactly their SETs get the failure; the others are stored.
// A key whose write failed keeps its old value and its expiry record.
TEST_F(PipelineTest, AFailedPartFailsOnlyItsCommands) {
  run({"SET", "b", "old", "PX", "500"});
  run({"SET", "c", "old", "PX", "500"});
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view key) -> std::optional<std::string> {
    if (op == "put" && cf == kValueCf && key == "b") return "shard 7 not leader\r\n+OK";
    return std::nullopt;
  });
  expect_pipeline({
      {{"SET", "a", "1"}, "+OK\r\n"},
      {{"SET", "b", "2"}, "-ERR shard 7 not leader+OK\r\n"},
      {{"SET", "c", "3"}, "+OK\r\n"},
      {{"GET", "b"}, "$3\r\nold\r\n"},
      {{"PTTL", "b"}, ":500\r\n"},
      {{"PTTL", "c"}, ":-1\r\n"},
  });
  kv_.set_fault(nullptr);
  EXPECT_EQ(kv_.value(kValueCf, "a"), "1");
  EXPECT_EQ(kv_.value(kValueCf, "c"), "3");
  EXPECT_TRUE(kv_.value(kExpiryCf, expiry_record_key("b")));
  EXPECT_FALSE(kv_.value(kExpiryCf, expiry_record_key("c")));

  // A read that fails fails its GETs only.
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view key) -> std::optional<std::string> {
    if (op == "get" && cf == kValueCf && key == "a") return "cannot connect to n1";
    return std::nullopt;
  });
  expect_pipeline({
      {{"GET", "c"}, "$1\r\n3\r\n"},
      {{"GET", "a"}, "-ERR cannot connect to n1\r\n"},
      {{"GET", "b"}, "$3\r\nold\r\n"},
  });
}

// Records in a run of SETs: those of written keys go, a record that could not be read is
// removed as one that may exist, and a key whose write failed keeps its record.
TEST_F(PipelineTest, SetRunsRemoveTheRecordsOfTheKeysTheyWrote) {
  for (const char* key : {"a", "b", "c"}) run({"SET", key, "old", "PX", "100"});
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view key) -> std::optional<std::string> {
    if (op == "get" && cf == kExpiryCf && key == expiry_record_key("b")) return "unavailable";
    if (op == "put" && cf == kValueCf && key == "c") return "unavailable";
    return std::nullopt;
  });
  expect_pipeline({
      {{"SET", "a", "new"}, "+OK\r\n"},
      {{"SET", "b", "new"}, "+OK\r\n"},
      {{"SET", "c", "new"}, "-ERR unavailable\r\n"},
      {{"SET", "d", "new"}, "+OK\r\n"},
  });
  kv_.set_fault(nullptr);
  EXPECT_FALSE(kv_.value(kExpiryCf, expiry_record_key("a")));
  EXPECT_FALSE(kv_.value(kExpiryCf, expiry_record_key("b")));
  EXPECT_TRUE(kv_.value(kExpiryCf, expiry_record_key("c")));
  clock_ += 100;
  expect_pipeline({
      {{"GET", "a"}, "$3\r\nnew\r\n"},
      {{"GET", "b"}, "$3\r\nnew\r\n"},
      {{"GET", "c"}, "$-1\r\n"},
      {{"GET", "d"}, "$3\r\nnew\r\n"},
  });
}

// A run of GETs that meets expired keys removes them, each record only once its value is
// gone: a record removed while its value stayed would bring the expired value back.
TEST_F(PipelineTest, GetRunsRemoveExpiredKeysValueFirst) {
  for (const char* key : {"x", "y", "z"}) run({"SET", key, "v", "PX", "10"});
  run({"SET", "live", "v"});
  clock_ += 10;
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view key) -> std::optional<std::string> {
    if (op == "delete" && cf == kValueCf && key == "y") return "unavailable";
    return std::nullopt;
  });
  expect_pipeline({
      {{"GET", "x"}, "$-1\r\n"},
      {{"GET", "y"}, "$-1\r\n"},
      {{"GET", "live"}, "$1\r\nv\r\n"},
      {{"GET", "z"}, "$-1\r\n"},
  });
  EXPECT_FALSE(kv_.value(kValueCf, "x"));
  EXPECT_FALSE(kv_.value(kExpiryCf, expiry_record_key("x")));
  EXPECT_TRUE(kv_.value(kValueCf, "y"));
  EXPECT_TRUE(kv_.value(kExpiryCf, expiry_record_key("y")));
  kv_.set_fault(nullptr);
  EXPECT_EQ(run({"GET", "y"}), "$-1\r\n");  // still expired, now removed
  EXPECT_EQ(kv_.size(kValueCf), 1u);
  EXPECT_EQ(kv_.size(kExpiryCf), 0u);
}

// Commands that dispatch refuses are never taken into a run: before AUTH every one gets
// NOAUTH, after an AUTH in the same pipeline the runs are served; a reserved key or a value
// too large is refused alone; QUIT ends the pipeline with its reply.
TEST_F(PipelineTest, RefusalsAndQuitInsidePipelines) {
  checker_ = [](std::string_view token) -> service::KvResult<void> {
    if (token == "good") return {};
    return std::unexpected(std::string("invalid token"));
  };
  expect_pipeline({
      {{"SET", "a", "1"}, "-NOAUTH Authentication required.\r\n"},
      {{"GET", "a"}, "-NOAUTH Authentication required.\r\n"},
      {{"AUTH", "good"}, "+OK\r\n"},
      {{"SET", "a", "1"}, "+OK\r\n"},
      {{"SET", "_redis/expiry/a", "1"}, "-ERR key \"_redis/expiry/a\" is under the reserved prefix \"_redis/\"\r\n"},
      {{"SET", "b", "2"}, "+OK\r\n"},
      {{"SET", "big", std::string(3932161, 'v')}, "-ERR string exceeds maximum allowed size (3932160 bytes)\r\n"},
      {{"SET", "c", "3"}, "+OK\r\n"},
      {{"GET", "a"}, "$1\r\n1\r\n"},
  });
  EXPECT_FALSE(kv_.value(kExpiryCf, "_redis/expiry/a"));
  EXPECT_FALSE(kv_.value(kValueCf, "big"));

  bool closed = false;
  EXPECT_EQ(run_pipeline({{"SET", "c", "3"}, {"QUIT"}, {"SET", "d", "4"}}, &closed), "+OK\r\n+OK\r\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(kv_.value(kValueCf, "c"), "3");
  EXPECT_FALSE(kv_.value(kValueCf, "d"));
}

}  // namespace
}  // namespace zududor::network::redis_service::testing
