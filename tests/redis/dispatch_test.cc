/*
 * Runs Redis commands through dispatch against the in-memory store, compares the reply bytes and
 * often looks into the store to see what was written. Steps within a test build on each other:
 * keys, expiry records, the login and the clock carry over, so their order matters. Time moves
 * only when a test adds to clock_, and set_fault makes chosen store operations fail to show how
 * far a command got.
 */
#include <gtest/gtest.h>

#include "network/redis_service/expiry.h"
#include "network/redis_service/handlers.h"
#include "network/redis_service/resp.h"
#include "redis/dispatch_fixture.h"

namespace zududor::network::redis_service::testing {
namespace {

using namespace std::string_literals;

// GoogleTest builds a new object for each test, so every test starts with an empty store, the
// clock at kStart and a new session.
class CommandSetTest : public DispatchFixture {};

TEST_F(CommandSetTest, ConnectionAndServerCommands) {
  // Ten elements make five pairs of name and value; proto is an integer, the other values are bulk
  // strings. HELLO 3 is refused, while an argument that does not parse as a number falls back to
  // this same map.
  const std::string hello_map =
      "*10\r\n$6\r\nserver\r\n$7\r\nzududor\r\n$7\r\nversion\r\n$5\r\n0.1.0\r\n$5\r\nproto\r\n:2\r\n"
      "$4\r\nmode\r\n$10\r\nstandalone\r\n$4\r\nrole\r\n$6\r\nmaster\r\n";
  expect_steps({
      {{}, "-ERR empty command\r\n"},
      {{"ping"}, "+PONG\r\n"},
      {{"PiNg", "hi"}, "$2\r\nhi\r\n"},
      {{"ECHO", "a\r\nb"}, "$4\r\na\r\nb\r\n"},
      {{"ECHO"}, "-ERR wrong number of arguments for 'ECHO'\r\n"},
      {{"SELECT", "0"}, "+OK\r\n"},
      {{"SELECT", "+0"}, "+OK\r\n"},
      {{"SELECT", "1"}, "-ERR DB index is out of range\r\n"},
      {{"SELECT", "x"}, "-ERR DB index is out of range\r\n"},
      {{"HELLO", "3"}, "-NOPROTO sorry this protocol version is not supported\r\n"},
      {{"HELLO"}, hello_map},
      {{"HELLO", "2", "AUTH", "u", "p"}, hello_map},
      {{"HELLO", "x"}, hello_map},
      {{"HELLO", "4294967296"}, hello_map},  // not a 32-bit number
      {{"COMMAND"}, ":25\r\n"},
      {{"COMMAND", "COUNT"}, ":25\r\n"},
      {{"command", "docs"}, "*0\r\n"},
      {{"CLIENT", "ID"}, ":0\r\n"},
      {{"CLIENT", "getname"}, "$-1\r\n"},
      {{"CLIENT", "SETNAME", "x"}, "+OK\r\n"},
      {{"CLIENT"}, "+OK\r\n"},
      {{"AUTH", "token"}, "-ERR AUTH not supported; use JWT on the gRPC interface\r\n"},
      {{"AUTH"}, "-ERR AUTH not supported; use JWT on the gRPC interface\r\n"},
  });
  // run keeps just the reply bytes, so the close flag has to be read from dispatch itself.
  const Reply quit = dispatch({"quit"}, env_, session_);
  EXPECT_EQ(quit.bytes, "+OK\r\n");
  EXPECT_TRUE(quit.close);
  EXPECT_FALSE(dispatch({"PING"}, env_, session_).close);
}

TEST_F(CommandSetTest, Info) {
  EXPECT_EQ(build_info("server").size(), 136u);
  EXPECT_EQ(build_info("clients"), "# Clients\r\nconnected_clients:1\r\n\r\n");
  EXPECT_EQ(build_info("memory").size(), 27u);
  EXPECT_EQ(build_info("keyspace"), "# Keyspace\r\n\r\n");
  // The whole text is as long as its four sections together: 136 bytes for server, 34 for clients,
  // 27 for memory and 14 for keyspace make 211. A section that changes its length changes this
  // number and the INFO reply below.
  EXPECT_EQ(build_info("").size(), 211u);
  EXPECT_EQ(build_info("all"), build_info(""));
  EXPECT_EQ(run({"INFO", "Server"}), resp_bulk(build_info("server")));
  EXPECT_EQ(run({"INFO"}), "$211\r\n" + build_info("") + "\r\n");
}

TEST_F(CommandSetTest, RefusedFamiliesAndUnknownNames) {
  // The name alone decides the refusal: WATCH and LPUSH without arguments get it rather than an
  // argument count error, and HGET answers WRONGTYPE though no such key exists. An unknown name is
  // echoed in upper case, with the byte 0xff turned into U+FFFD and CR and LF left out.
  expect_steps({
      {{"INCR", "k"}, "-ERR atomic increment/decrement is not supported by ZududOR\r\n"},
      {{"WATCH"}, "-ERR transactions are not supported by ZududOR\r\n"},
      {{"flushall"}, "-ERR FLUSHDB/FLUSHALL not supported by ZududOR\r\n"},
      {{"EVAL", "x", "0"}, "-ERR scripting is not supported by ZududOR\r\n"},
      {{"SUBSCRIBE", "c"}, "-ERR pub/sub is not supported by ZududOR\r\n"},
      {{"SETNX", "k", "v"}, "-ERR atomic conditional set is not supported by ZududOR\r\n"},
      {{"HGET", "nokey", "f"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"lpush"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"ZADD", "z", "1", "m"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"foo"}, "-ERR unknown command 'FOO'\r\n"},
      {{"f\xffo"}, "-ERR unknown command 'F\xEF\xBF\xBDO'\r\n"},
      // A name built to inject a reply stays inside one error line.
      {{"x\r\n+OK"}, "-ERR unknown command 'X+OK'\r\n"},
  });
  EXPECT_EQ(kv_.size(kValueCf), 0u);
}

TEST_F(CommandSetTest, GetSetAndOptions) {
  // The expiry limits apply to the time in milliseconds. EX 9223372036854776 becomes
  // 9223372036854776000, past the largest signed 64-bit value 9223372036854775807, and EXAT
  // 18446744073709552 would wrap round to 384 in 64 bits. With NX and XX together nothing can be
  // written: a missing key fails XX and an existing one fails NX.
  expect_steps({
      {{"GET"}, "-ERR wrong number of arguments for 'GET'\r\n"},
      {{"SET", "k"}, "-ERR wrong number of arguments for 'SET'\r\n"},
      {{"GET", "k"}, "$-1\r\n"},
      {{"SET", "k", "v\0\r\n"s}, "+OK\r\n"},
      {{"Get", "k", "ignored"}, "$4\r\nv\0\r\n\r\n"s},
      {{"SET", "k", "x", "EX", "0"}, "-ERR invalid expire time in 'set' command\r\n"},
      {{"SET", "k", "x", "EX", "-1"}, "-ERR invalid expire time in 'set' command\r\n"},
      {{"SET", "k", "x", "PX", "1.5"}, "-ERR invalid expire time in 'set' command\r\n"},
      {{"SET", "k", "x", "EX"}, "-ERR syntax error\r\n"},
      {{"SET", "k", "x", "FOO"}, "-ERR syntax error\r\n"},
      {{"SET", "k", "x", "EX", "9223372036854776"}, "-ERR invalid expire time in 'set' command\r\n"},
      {{"SET", "k", "x", "PXAT", "9223372036854775808"}, "-ERR invalid expire time in 'set' command\r\n"},
      {{"SET", "k", "x", "EXAT", "18446744073709552"}, "-ERR invalid expire time in 'set' command\r\n"},
      {{"GET", "k"}, "$4\r\nv\0\r\n\r\n"s},  // none of the refused SETs wrote
      {{"SET", "k", "w", "NX"}, "$-1\r\n"},
      {{"SET", "n", "1", "nx"}, "+OK\r\n"},
      {{"SET", "absent", "1", "XX"}, "$-1\r\n"},
      {{"GET", "absent"}, "$-1\r\n"},
      {{"SET", "k", "w", "XX", "GET"}, "$4\r\nv\0\r\n\r\n"s},
      {{"SET", "fresh", "1", "GET"}, "$-1\r\n"},
      {{"GET", "fresh"}, "$1\r\n1\r\n"},
      {{"SET", "both", "1", "NX", "XX"}, "$-1\r\n"},
      {{"GET", "both"}, "$-1\r\n"},
  });
  EXPECT_EQ(kv_.size(kExpiryCf), 0u);
}

TEST_F(CommandSetTest, SetExpiryOptions) {
  // The deadline must fit as well as the number given: PX 9223372036854775807 is a valid signed
  // value, but adding the current time takes it out of range. kStart is a whole number of seconds,
  // so EXAT kStart / 1000 + 3 lies exactly 3000 ms ahead.
  expect_steps({
      {{"SET", "a", "1", "EX", "10"}, "+OK\r\n"},
      {{"PTTL", "a"}, ":10000\r\n"},
      {{"SET", "a", "2", "KEEPTTL"}, "+OK\r\n"},
      {{"PTTL", "a"}, ":10000\r\n"},
      {{"SET", "a", "3"}, "+OK\r\n"},
      {{"TTL", "a"}, ":-1\r\n"},
      {{"SET", "b", "1", "PX", "5", "EX", "7"}, "+OK\r\n"},  // the later option wins
      {{"PTTL", "b"}, ":7000\r\n"},
      {{"SET", "c", "1", "PXAT", std::to_string(kStart + 250)}, "+OK\r\n"},
      {{"PTTL", "c"}, ":250\r\n"},
      {{"SET", "d", "1", "EXAT", std::to_string(kStart / 1000 + 3)}, "+OK\r\n"},
      {{"TTL", "d"}, ":3\r\n"},
      {{"SET", "e", "1", "PX", "9223372036854775807"}, "-ERR invalid expire time in 'set' command\r\n"},
  });
}

TEST_F(CommandSetTest, MultiKeyAndStringCommands) {
  // A repeated key counts for each mention in EXISTS but once in DEL, where the second mention
  // finds it gone.
  expect_steps({
      {{"MSET", "a", "1", "b"}, "-ERR wrong number of arguments for 'MSET'\r\n"},
      {{"MSET", "a", "1", "b", "22"}, "+OK\r\n"},
      {{"MGET", "a", "nope", "b"}, "*3\r\n$1\r\n1\r\n$-1\r\n$2\r\n22\r\n"},
      {{"STRLEN", "b"}, ":2\r\n"},
      {{"STRLEN", "nope"}, ":0\r\n"},
      {{"TYPE", "a"}, "+string\r\n"},
      {{"TYPE", "nope"}, "+none\r\n"},
      {{"EXISTS", "a", "a", "nope"}, ":2\r\n"},
      {{"DEL", "a", "a", "nope"}, ":1\r\n"},
      {{"EXISTS", "a"}, ":0\r\n"},
      {{"GETDEL", "b"}, "$2\r\n22\r\n"},
      {{"GETDEL", "b"}, "$-1\r\n"},
      {{"APPEND", "s", "ab"}, ":2\r\n"},
      {{"APPEND", "s", "cde"}, ":5\r\n"},
      {{"GET", "s"}, "$5\r\nabcde\r\n"},
  });
}

// A command naming more keys than one read takes reads them a part at a time, in order: the
// replies are those of one read of all, no read carries more than a part, and a key whose read
// fails ends the command, with DEL's removals of the keys before it done.
TEST_F(CommandSetTest, ManyKeysAreReadAPartAtATime) {
  const std::size_t n = 2 * handlers::kKeysPerRead + 100;  // three reads
  std::vector<std::string> mget{"MGET"}, exists{"EXISTS"}, del{"DEL"};
  std::string expected = "*" + std::to_string(n + 1) + "\r\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (i % 2 == 0) ASSERT_TRUE(kv_.put(kValueCf, key, "v" + key));
    mget.push_back(key);
    exists.push_back(key);
    del.push_back(key);
    expected += i % 2 == 0 ? resp_bulk("v" + key) : "$-1\r\n";
  }
  // "k0" again in the last part: counted again by EXISTS, found gone by DEL.
  for (auto* command : {&mget, &exists, &del}) command->push_back("k0");
  expected += resp_bulk("vk0");

  EXPECT_EQ(run(mget), expected);
  // n is even, so (n + 1) / 2 equals the n / 2 stored keys, and the repeated "k0" adds one.
  EXPECT_EQ(run(exists), ":" + std::to_string((n + 1) / 2 + 1) + "\r\n");
  EXPECT_LE(kv_.largest_get_many(), 2 * handlers::kKeysPerRead);  // a value and an expiry record a key
  // Without this the bound above would hold even if the commands never called get_many.
  EXPECT_GT(kv_.largest_get_many(), 0u);

  // A key of the second part fails to read: MGET and EXISTS answer the error alone; DEL has
  // removed the keys before it, in its part too, and stops.
  const std::string failing = "k" + std::to_string(handlers::kKeysPerRead + 2);
  kv_.set_fault([&](std::string_view op, std::uint32_t, std::string_view key) -> std::optional<std::string> {
    if (op == "get" && key == failing) return "node down";
    return std::nullopt;
  });
  EXPECT_EQ(run(mget), "-ERR node down\r\n");
  EXPECT_EQ(run(exists), "-ERR node down\r\n");
  EXPECT_EQ(run(del), "-ERR node down\r\n");
  kv_.set_fault({});
  EXPECT_EQ(run({"EXISTS", "k0", "k" + std::to_string(handlers::kKeysPerRead - 2),
                 "k" + std::to_string(handlers::kKeysPerRead)}),
            ":0\r\n");
  EXPECT_EQ(run({"EXISTS", failing, "k" + std::to_string(n - 2)}), ":2\r\n");

  // The failed DEL took the kKeysPerRead / 2 stored keys of the first part and one of the second,
  // so those are subtracted from the (n + 1) / 2 stored at first. The second "k0" adds nothing.
  EXPECT_EQ(run(del), ":" + std::to_string((n + 1) / 2 - handlers::kKeysPerRead / 2 - 1) + "\r\n");
  EXPECT_EQ(kv_.size(kValueCf), 0u);
}

// Keys under the reserved prefixes are refused to every writing command, before anything is
// written; a key that only resembles one, or a value that holds one, is the client's.
TEST_F(CommandSetTest, ReservedKeysAreRefusedToWrites) {
  const std::string redis_refusal = "-ERR key \"_redis/x\" is under the reserved prefix \"_redis/\"\r\n";
  // MSET names "a" before the refused key, and the later EXISTS shows that "a" was not written
  // either: all keys are checked before the first write. Without the slash "_redis" is an ordinary
  // key. A GET of a reserved key is not refused, it just finds nothing.
  expect_steps({
      {{"SET", "_redis/x", "v"}, redis_refusal},
      {{"APPEND", "_redis/x", "v"}, redis_refusal},
      {{"MSET", "a", "1", "_redis/x", "2"}, redis_refusal},
      {{"SET", "_raft/applied", "v", "EX", "10"}, "-ERR key \"_raft/applied\" is under the reserved prefix \"_raft/\"\r\n"},
      {{"EXISTS", "a"}, ":0\r\n"},
      {{"MSET", "a", "_redis/x", "_redis", "v"}, "+OK\r\n"},
      {{"GET", "_redis/x"}, "$-1\r\n"},
      {{"KEYS", "*"}, "*2\r\n$6\r\n_redis\r\n$1\r\na\r\n"},
  });
}

// Strings a gRPC client with default settings could not read back are refused by every
// writing command before anything is written, APPEND by the length it would make.
TEST_F(CommandSetTest, StringsTooLargeToReadBackAreRefused) {
  // 3932160 bytes are 3.75 MiB, which leaves 256 KiB below gRPC's default limit of 4 MiB for a
  // received message.
  const std::string at_limit(3932160, 'v');
  const std::string over(3932161, 'v');
  const std::string too_long = "-ERR string exceeds maximum allowed size (3932160 bytes)\r\n";
  const std::string long_key(1025, 'k');
  const std::string key_too_long = "-ERR key exceeds maximum allowed size (1024 bytes)\r\n";
  expect_steps({
      {{"SET", "s", at_limit}, "+OK\r\n"},
      {{"SET", "t", over}, too_long},
      {{"SET", "t", std::string(5 << 20, 'v'), "EX", "10"}, too_long},
      {{"SET", long_key, "v"}, key_too_long},
      {{"SET", std::string(1024, 'k'), "v"}, "+OK\r\n"},
      {{"MSET", "a", "1", "t", over}, too_long},
      {{"MSET", "a", "1", long_key, "2"}, key_too_long},
      {{"EXISTS", "a", "t", long_key}, ":0\r\n"},
      {{"APPEND", "s", "x"}, too_long},
      {{"APPEND", "u", over}, too_long},
      {{"APPEND", long_key, "x"}, key_too_long},
      {{"STRLEN", "s"}, ":3932160\r\n"},
      {{"EXISTS", "u"}, ":0\r\n"},
  });
}

TEST_F(CommandSetTest, ExpiryMetWhileReadingOrWriting) {
  expect_steps({
      {{"SET", "k", "v", "PX", "100"}, "+OK\r\n"},
      {{"MSET", "k", "w"}, "+OK\r\n"},  // MSET keeps the expiry time
      {{"PTTL", "k"}, ":100\r\n"},
      {{"SET", "old", "abc", "PX", "10"}, "+OK\r\n"},
  });
  // Brings "k" exactly to its deadline, which already counts as expired; a key lives only while
  // some milliseconds are left.
  clock_ += 100;
  expect_steps({
      {{"GET", "k"}, "$-1\r\n"},
      {{"EXISTS", "k"}, ":0\r\n"},
      // Appending to an expired key starts a new value without the old expiry time.
      {{"APPEND", "old", "xy"}, ":2\r\n"},
      {{"GET", "old"}, "$2\r\nxy\r\n"},
      {{"TTL", "old"}, ":-1\r\n"},
  });
  EXPECT_EQ(kv_.size(kExpiryCf), 0u);
}

TEST_F(CommandSetTest, DbsizeCountsLiveKeys) {
  EXPECT_EQ(run({"DBSIZE"}), ":0\r\n");
  for (int i = 0; i < 2100; ++i) run({"SET", "key:" + std::to_string(i), "v"});
  run({"SET", "short", "v", "PX", "10"});
  run({"SET", "long", "v", "PX", "1000"});
  EXPECT_EQ(run({"DBSIZE"}), ":2102\r\n");
  // Reaches the exact deadline of "short" and leaves "long" 990 ms. DBSIZE leaves expired keys out
  // of its count but removes nothing, so the store still holds 2102 values afterwards.
  clock_ += 10;
  EXPECT_EQ(run({"DBSIZE"}), ":2101\r\n");  // "short" has expired though its value is stored
  EXPECT_EQ(kv_.size(kValueCf), 2102u);
  run({"DEL", "key:7"});
  EXPECT_EQ(run({"DBSIZE"}), ":2100\r\n");
}

TEST_F(CommandSetTest, ClusterFailuresBecomeErrorReplies) {
  run({"MSET", "a", "1", "b", "2"});
  // Fails every operation on the value of "b" and no other. One failed key turns the whole MGET
  // into an error instead of a null in its place. The CR LF in the message must not reach the
  // reply, or the client would read +OK as a second answer.
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view key) -> std::optional<std::string> {
    if (cf == kValueCf && key == "b") return "leader node 3 not yet registered\r\n+OK";
    return std::nullopt;
  });
  expect_steps({
      {{"GET", "b"}, "-ERR leader node 3 not yet registered+OK\r\n"},
      {{"MGET", "a", "b"}, "-ERR leader node 3 not yet registered+OK\r\n"},
      {{"EXISTS", "a", "b"}, "-ERR leader node 3 not yet registered+OK\r\n"},
      {{"DEL", "a", "b"}, "-ERR leader node 3 not yet registered+OK\r\n"},
      {{"MSET", "c", "3", "b", "9", "d", "4"}, "-ERR leader node 3 not yet registered+OK\r\n"},
      {{"DBSIZE"}, ":2\r\n"},  // b and c
  });
  kv_.set_fault(nullptr);
  // Operations before the failure stay done, those after it were not run.
  EXPECT_EQ(kv_.value(kValueCf, "a"), std::nullopt);
  EXPECT_EQ(kv_.value(kValueCf, "c"), "3");
  EXPECT_EQ(kv_.value(kValueCf, "b"), "2");
  EXPECT_EQ(kv_.value(kValueCf, "d"), std::nullopt);

  // A failed scan must give an error, as a count of the keys seen so far would look like a true
  // answer.
  kv_.set_fault([](std::string_view op, std::uint32_t, std::string_view) -> std::optional<std::string> {
    if (op == "scan") return "no shard for cf=1 key=";
    return std::nullopt;
  });
  EXPECT_EQ(run({"DBSIZE"}), "-ERR no shard for cf=1 key=\r\n");
}

TEST_F(CommandSetTest, TokensGateEveryCommandButPingQuitAndAuth) {
  // env_ was built before this assignment, so the test depends on it seeing checker_ itself and
  // not a copy. Without a checker, as in the tests above, AUTH is refused and commands need no
  // login.
  checker_ = [](std::string_view token) -> service::KvResult<void> {
    if (token == "good") return {};
    return std::unexpected(std::string("invalid JWT: InvalidSignature\r\n"));
  };
  // The login is checked before a refused family gets its own answer, so INCR gives NOAUTH here.
  // With two arguments AUTH takes the second as the token, and "alice" plays no part in the check.
  expect_steps({
      {{"GET", "k"}, "-NOAUTH Authentication required.\r\n"},
      {{"SET", "k", "v"}, "-NOAUTH Authentication required.\r\n"},
      {{"INFO"}, "-NOAUTH Authentication required.\r\n"},
      {{"INCR", "k"}, "-NOAUTH Authentication required.\r\n"},
      {{"PING"}, "+PONG\r\n"},
      {{"AUTH"}, "-ERR wrong number of arguments for 'AUTH'\r\n"},
      {{"AUTH", "a", "b", "c"}, "-ERR syntax error\r\n"},
      {{"AUTH", "bad"}, "-WRONGPASS invalid JWT: InvalidSignature\r\n"},
      {{"GET", "k"}, "-NOAUTH Authentication required.\r\n"},
      {{"AUTH", "alice", "good"}, "+OK\r\n"},
      {{"SET", "k", "v"}, "+OK\r\n"},
      {{"AUTH", "bad"}, "-WRONGPASS invalid JWT: InvalidSignature\r\n"},
      {{"GET", "k"}, "$1\r\nv\r\n"},  // a failed AUTH keeps the earlier login
  });
  EXPECT_EQ(kv_.value(kValueCf, "k"), "v");
  // The login belongs to the session: with the same env_ a new one starts locked out, yet may
  // still QUIT.
  Session other;
  EXPECT_EQ(dispatch({"GET", "k"}, env_, other).bytes, "-NOAUTH Authentication required.\r\n");
  EXPECT_TRUE(dispatch({"QUIT"}, env_, other).close);
}

TEST(NeedsClusterTest, OnlyKeyCommandsReachTheCluster) {
  // The name counts in upper or lower case. The second list holds names answered without the
  // store, among them the refused INCR and HGET and an unknown one, and an empty command has no
  // name at all and must give false too.
  for (const auto* name : {"get", "SET", "DBSIZE", "keys", "SCAN", "TTL", "EXPIRE", "APPEND", "DEL"}) {
    EXPECT_TRUE(needs_cluster({name, "k"})) << name;
  }
  for (const auto* name : {"PING", "quit", "INFO", "HELLO", "AUTH", "INCR", "HGET", "NOPE"}) {
    EXPECT_FALSE(needs_cluster({name, "k"})) << name;
  }
  EXPECT_FALSE(needs_cluster({}));
}

}  // namespace
}  // namespace zududor::network::redis_service::testing
