// The gateway's Redis endpoint driven by stock clients, redis-cli (redis-tools) and the python
// client (python3-redis under /usr/bin/python3), against a real cluster: the gateway, a
// catalogue member and two storage nodes, started from the built programs, with family cf_user
// (the Redis values) laid out as three shards over the two nodes, so listings page across
// shards and expiry records travel to the nodes beside the values.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/db_test_util.h"
#include "gateway_cluster.h"

namespace zududor::e2e {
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

// A user of the gateway when it requires tokens, and the secret that signs them.
constexpr const char* kJwtSecret = "redis-e2e-secret-0123456789abcdef";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "wonderland";

class RedisStockClientTest : public ::testing::Test {
 protected:
  // Starts the cluster, the gateway requiring tokens when `tokens_required` (token_ is then a
  // bearer token from the REST login), and lays cf_user out as three shards.
  void start(bool tokens_required = false) {
    std::map<std::string, std::optional<std::string>> env;
    if (tokens_required) {
      env = {{"GATEWAY_JWT_SECRET", kJwtSecret}, {"GATEWAY_USERS", fmt::format("{}:{}:user", kUser, kPassword)}};
    }
    cluster_.emplace(dir_.path(), std::move(env));
    ASSERT_TRUE(cluster_->started());
    if (tokens_required) {
      token_ = cluster_->login(kUser, kPassword);
      ASSERT_FALSE(token_.empty());
    }
    ASSERT_TRUE(cluster_->lay_out_user_shards(token_));
    port_ = std::to_string(cluster_->redis_port);
  }

  void TearDown() override {
    if (cluster_ && cluster_->started()) cluster_->stop();
  }

  // redis-cli with `args` (a command, or options); stdin gives commands line by line.
  std::string cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"redis-cli", "-p", port_});
    const ProgramResult r = run_program(args, input);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  db::testing::TempDir dir_;
  std::optional<GatewayCluster> cluster_;
  std::string token_;
  std::string port_;
};

TEST_F(RedisStockClientTest, RedisCliRunsTheCommandTable) {
  ASSERT_NO_FATAL_FAILURE(start());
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
      {"SET _redis/expiry/k 1", "ERR key \"_redis/expiry/k\" is under the reserved prefix \"_redis/\"\n"},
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
      // An expired key that no read has removed yet is neither counted nor listed (its expiry
      // record is listed from the storage nodes).
      {"SET gone v", "OK"},
      {"PEXPIREAT gone 1", "1"},
      {"DBSIZE", "2"},
      {"KEYS *", "b\nk"},
      {"SCAN 0", "0\nb\nk"},
      {"GET gone", ""},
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
  ASSERT_NO_FATAL_FAILURE(start());
  // --pipe sends a raw stream of commands without waiting for replies; the keys fall in the
  // three shards of cf_user ("apple:" below "h", "kiwi:" in ["h", "q"), "user:" from "q").
  const auto key_of = [](int i) { return fmt::format("{}:{}", std::array{"apple", "kiwi", "user"}[i % 3], i); };
  std::string stream;
  for (int i = 0; i < 5000; ++i) {
    const std::string key = key_of(i);
    const std::string value = fmt::format("value-{}", i);
    stream += fmt::format("*3\r\n$3\r\nSET\r\n${}\r\n{}\r\n${}\r\n{}\r\n", key.size(), key, value.size(), value);
  }
  stream += "*3\r\n$3\r\nSET\r\n$5\r\nother\r\n$1\r\nx\r\n";
  const std::string piped = cli({"--pipe"}, stream);
  EXPECT_NE(piped.find("errors: 0, replies: 5001"), std::string::npos) << piped;
  EXPECT_EQ(cli({"DBSIZE"}), "5001\n");
  EXPECT_EQ(cli({"GET", key_of(4321)}), "value-4321\n");

  // --scan pages (SCAN's default page of 100) with the cursors the endpoint hands out until
  // it answers 0, across the shards.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> all, kiwis;
  for (int i = 0; i < 5000; ++i) {
    all.push_back(key_of(i));
    if (i % 3 == 1) kiwis.push_back(key_of(i));
  }
  all.push_back("other");
  std::sort(all.begin(), all.end());
  std::sort(kiwis.begin(), kiwis.end());
  EXPECT_EQ(lines(cli({"--scan", "--pattern", "kiwi:*"})), kiwis);
  EXPECT_EQ(lines(cli({"--scan"})), all);
  EXPECT_EQ(lines(cli({"KEYS", "kiwi:*"})), kiwis);
  EXPECT_EQ(lines(cli({"KEYS", "*"})), all);
}

TEST_F(RedisStockClientTest, RedisCliWithATokenRequired) {
  ASSERT_NO_FATAL_FAILURE(start(/*tokens_required=*/true));
  EXPECT_EQ(cli({"SET", "k", "v"}), "NOAUTH Authentication required.\n\n");
  EXPECT_EQ(cli({"PING"}), "PONG\n");
  EXPECT_EQ(cli({"--no-auth-warning", "-a", "wrong", "GET", "k"}),
            "AUTH failed: WRONGPASS invalid JWT: InvalidToken\nNOAUTH Authentication required.\n\n");
  EXPECT_EQ(cli({"--no-auth-warning", "-a", token_, "SET", "k", "v"}), "OK\n");
  EXPECT_EQ(cli({"--no-auth-warning", "--user", kUser, "--pass", token_, "GET", "k"}), "v\n");
}

TEST_F(RedisStockClientTest, PythonClient) {
  ASSERT_NO_FATAL_FAILURE(start(/*tokens_required=*/true));
  const std::string script = std::string(ZUDUDOR_SOURCE_DIR) + "/tests/e2e/redis_python_client.py";
  const ProgramResult r = run_program({kPython, script, port_, token_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("python client: all checks passed\n")) << r.out;
}

}  // namespace
}  // namespace zududor::e2e
