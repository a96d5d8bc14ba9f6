// The Redis endpoint driven by stock clients: redis-cli (redis-tools) and the python client
// (python3-redis under /usr/bin/python3). The endpoint runs in this process on a free
// loopback port over the in-memory model of the key-value operations; the clients are real
// programs. (Through the gateway and a cluster once the gateway exists.)
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "network/redis_service/redis_server.h"
#include "redis/memory_kv_ops.h"

namespace zududor::network::redis_service::testing {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(std::string_view arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

struct ProgramResult {
  int status = -1;
  std::string out;
};

// Runs a command line (its standard error joined to its output), optionally feeding a file
// to its standard input.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = "") {
  std::string command;
  for (const auto& arg : argv) command += shell_quote(arg) + " ";
  fs::path input_file;
  if (!input.empty()) {
    input_file = fs::temp_directory_path() / fmt::format("redis_clients_{}_{}", ::getpid(), std::rand());
    std::ofstream(input_file, std::ios::binary) << input;
    command += "< " + shell_quote(input_file.native()) + " ";
  }
  command += "2>&1";
  ProgramResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) result.out.append(buf, n);
    result.status = ::pclose(pipe);
  }
  if (!input_file.empty()) fs::remove(input_file);
  return result;
}

class RedisStockClientTest : public ::testing::Test {
 protected:
  void start(RedisServerOptions options = {}) {
    server_ = std::make_unique<RedisServer>(kv_, std::move(options));
    const auto port = server_->start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error();
    port_ = std::to_string(*port);
  }

  // redis-cli with `args` (a command, or options); stdin gives commands line by line.
  std::string cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"redis-cli", "-p", port_});
    const ProgramResult r = run_program(args, input);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  std::shared_ptr<MemoryKvOps> kv_ = std::make_shared<MemoryKvOps>();
  std::unique_ptr<RedisServer> server_;
  std::string port_;
};

TEST_F(RedisStockClientTest, RedisCliRunsTheCommandTable) {
  start();
  // Each command with what redis-cli prints for its reply (nil as an empty line, an error
  // followed by an empty line, arrays one element a line).
  const std::vector<std::pair<std::string, std::string>> session = {
      {"PING", "PONG"},
      {"PING hello", "hello"},
      {"ECHO \"a b\"", "a b"},
      {"SELECT 0", "OK"},
      {"SELECT 1", "ERR DB index is out of range\n"},
      {"HELLO 3", "NOPROTO sorry this protocol version is not supported\n"},
      {"HELLO 2", "server\nzududor\nversion\n0.1.0\nproto\n2\nmode\nstandalone\nrole\nmaster"},
      {"COMMAND COUNT", "25"},
      {"CLIENT SETNAME me", "OK"},
      {"CLIENT GETNAME", ""},
      {"CLIENT ID", "0"},
      {"INFO keyspace", "# Keyspace\r\n\r"},  // the bulk string as it is
      {"DBSIZE", "0"},
      {"SET k v", "OK"},
      {"GET k", "v"},
      {"GET nope", ""},
      {"SET k w NX", ""},
      {"SET n 1 NX", "OK"},
      {"SET absent 1 XX", ""},
      {"SET k w XX GET", "v"},
      {"SET k x EX 0", "ERR invalid expire time in 'set' command\n"},
      {"SET k x EX 99999999999999999", "ERR invalid expire time in 'set' command\n"},
      {"SET k x FOO", "ERR syntax error\n"},
      {"GETDEL n", "1"},
      {"GETDEL n", ""},
      {"MSET a 1 b 2", "OK"},
      {"MSET a 1 b", "ERR wrong number of arguments for 'MSET'\n"},
      {"MGET a nope b", "1\n\n2"},
      {"APPEND s hello", "5"},
      {"APPEND s \" world\"", "11"},
      {"GET s", "hello world"},
      {"STRLEN s", "11"},
      {"EXISTS a a nope", "2"},
      {"TYPE a", "string"},
      {"TYPE nope", "none"},
      {"DEL a a nope", "1"},
      {"DBSIZE", "3"},
      {"TTL k", "-1"},
      {"PTTL nope", "-2"},
      {"EXPIRE k 100", "1"},
      {"PERSIST k", "1"},
      {"TTL k", "-1"},
      {"PEXPIRE nope 100", "0"},
      {"EXPIRE k abc", "ERR value is not an integer or out of range\n"},
      {"EXPIRE k 99999999999999999", "ERR invalid expire time in 'expire' command\n"},
      {"PEXPIREAT s 1", "1"},  // already past: the next read removes the key
      {"GET s", ""},
      {"EXPIREAT k 1", "1"},
      {"EXISTS k", "0"},
      {"SET k v KEEPTTL", "OK"},
      {"KEYS *", "b\nk"},
      {"KEYS u*r*", "ERR only 'prefix*' or '*' patterns are supported for KEYS\n"},
      {"SCAN 0 MATCH k", "0\nk"},
      {"SCAN 0 TYPE string", "ERR unsupported option 'TYPE'\n"},
      {"INCR k", "ERR atomic increment/decrement is not supported by ZududOR\n"},
      {"MULTI", "ERR transactions are not supported by ZududOR\n"},
      {"FLUSHALL", "ERR FLUSHDB/FLUSHALL not supported by ZududOR\n"},
      {"EVAL x 0", "ERR scripting is not supported by ZududOR\n"},
      {"PUBLISH c m", "ERR pub/sub is not supported by ZududOR\n"},
      {"SETEX k 1 v", "ERR atomic conditional set is not supported by ZududOR\n"},
      {"AUTH token", "ERR AUTH not supported; use JWT on the gRPC interface\n"},
      {"HGET k f", "WRONGTYPE Operation against a key holding the wrong kind of value\n"},
      {"LPUSH l x", "WRONGTYPE Operation against a key holding the wrong kind of value\n"},
      {"SADD s x", "WRONGTYPE Operation against a key holding the wrong kind of value\n"},
      {"ZADD z 1 x", "WRONGTYPE Operation against a key holding the wrong kind of value\n"},
      {"GET", "ERR wrong number of arguments for 'GET'\n"},
      {"foo", "ERR unknown command 'FOO'\n"},
  };
  std::string input, expected;
  for (const auto& [command, output] : session) {
    input += command + "\n";
    expected += output + "\n";
  }
  EXPECT_EQ(cli({}, input), expected);
  EXPECT_EQ(cli({"QUIT"}), "OK\n");
}

TEST_F(RedisStockClientTest, RedisCliPipesAndScans) {
  start();
  // --pipe sends a raw stream of commands without waiting for replies.
  std::string stream;
  for (int i = 0; i < 5000; ++i) {
    const std::string key = fmt::format("user:{}", i);
    const std::string value = fmt::format("value-{}", i);
    stream += fmt::format("*3\r\n$3\r\nSET\r\n${}\r\n{}\r\n${}\r\n{}\r\n", key.size(), key, value.size(), value);
  }
  stream += "*3\r\n$3\r\nSET\r\n$5\r\nother\r\n$1\r\nx\r\n";
  const std::string piped = cli({"--pipe"}, stream);
  EXPECT_NE(piped.find("errors: 0, replies: 5001"), std::string::npos) << piped;
  EXPECT_EQ(cli({"DBSIZE"}), "5001\n");
  EXPECT_EQ(cli({"GET", "user:4321"}), "value-4321\n");

  // --scan pages (SCAN's default page of 100) with the cursors the endpoint hands out until
  // it answers 0.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> users;
  for (int i = 0; i < 5000; ++i) users.push_back(fmt::format("user:{}", i));
  std::sort(users.begin(), users.end());
  EXPECT_EQ(lines(cli({"--scan", "--pattern", "user:*"})), users);
  std::vector<std::string> all = users;
  all.push_back("other");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(lines(cli({"--scan"})), all);
  EXPECT_EQ(lines(cli({"KEYS", "user:*"})), users);
}

TEST_F(RedisStockClientTest, RedisCliWithATokenRequired) {
  RedisServerOptions options;
  options.token_checker = [](std::string_view token) -> service::KvResult<void> {
    if (token == "secret-token") return {};
    return std::unexpected(std::string("invalid JWT: InvalidSignature"));
  };
  start(std::move(options));
  EXPECT_EQ(cli({"SET", "k", "v"}), "NOAUTH Authentication required.\n\n");
  EXPECT_EQ(cli({"PING"}), "PONG\n");
  EXPECT_EQ(cli({"--no-auth-warning", "-a", "wrong", "GET", "k"}),
            "AUTH failed: WRONGPASS invalid JWT: InvalidSignature\nNOAUTH Authentication required.\n\n");
  EXPECT_EQ(cli({"--no-auth-warning", "-a", "secret-token", "SET", "k", "v"}), "OK\n");
  EXPECT_EQ(cli({"--no-auth-warning", "--user", "alice", "--pass", "secret-token", "GET", "k"}), "v\n");
}

TEST_F(RedisStockClientTest, PythonClient) {
  RedisServerOptions options;
  options.token_checker = [](std::string_view token) -> service::KvResult<void> {
    if (token == "py-token") return {};
    return std::unexpected(std::string("invalid JWT: InvalidSignature"));
  };
  start(std::move(options));
  const std::string script = std::string(ZUDUDOR_SOURCE_DIR) + "/tests/e2e/redis_python_client.py";
  const ProgramResult r = run_program({"/usr/bin/python3", script, port_, "py-token"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("python client: all checks passed\n")) << r.out;
}

}  // namespace
}  // namespace zududor::network::redis_service::testing
