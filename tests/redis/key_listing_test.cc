#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "network/redis_service/expiry.h"
#include "network/redis_service/key_listing.h"
#include "network/redis_service/resp.h"
#include "redis/dispatch_fixture.h"

namespace zududor::network::redis_service::testing {
namespace {

using namespace std::string_literals;

class KeyListingTest : public DispatchFixture {
 protected:
  std::string keys_reply(const std::vector<std::string>& keys) {
    std::vector<std::string> items;
    for (const auto& k : keys) items.push_back(resp_bulk(k));
    return resp_array(items);
  }
  std::string scan_reply(const std::string& cursor, const std::vector<std::string>& keys) {
    return "*2\r\n" + resp_bulk(cursor) + keys_reply(keys);
  }
  void count_scans() {
    kv_.set_gate([this](std::string_view op, std::uint32_t, std::string_view) {
      if (op == "scan") ++scans_;
    });
  }
  std::atomic<int> scans_ = 0;
};

TEST_F(KeyListingTest, KeysListsAPrefixAcrossPages) {
  std::vector<std::string> all;
  for (int i = 0; i < 2500; ++i) {
    const std::string key = fmt::format("user:{:04}", i);
    all.push_back(key);
    run({"SET", key, "v"});
  }
  run({"SET", "other", "v"});
  count_scans();
  EXPECT_TRUE(run({"KEYS", "user:*"}) == keys_reply(all));
  EXPECT_EQ(scans_, 3);  // pages of 1000
  all.insert(all.begin(), "other");
  EXPECT_TRUE(run({"keys", "*"}) == keys_reply(all));
  EXPECT_EQ(run({"KEYS", "nothing*"}), "*0\r\n");
}

TEST_F(KeyListingTest, KeysArgumentsAndPatterns) {
  run({"SET", "k", "v", "PX", "1"});
  clock_ += 1;
  expect_steps({
      {{"KEYS"}, "-ERR wrong number of arguments for 'keys' command\r\n"},
      {{"KEYS", "a*", "b*"}, "-ERR wrong number of arguments for 'keys' command\r\n"},
      {{"KEYS", "user"}, "-ERR only 'prefix*' or '*' patterns are supported for KEYS\r\n"},
      {{"KEYS", "u*r*"}, "-ERR only 'prefix*' or '*' patterns are supported for KEYS\r\n"},
      {{"KEYS", "a?*"}, "-ERR only 'prefix*' or '*' patterns are supported for KEYS\r\n"},
      {{"KEYS", ""}, "-ERR only 'prefix*' or '*' patterns are supported for KEYS\r\n"},
      {{"KEYS", "*"}, keys_reply({"k"})},  // an expired key is listed while its value is stored
  });
  kv_.set_fault([](std::string_view op, std::uint32_t, std::string_view) -> std::optional<std::string> {
    return op == "scan" ? std::optional<std::string>("unknown column family id 1") : std::nullopt;
  });
  EXPECT_EQ(run({"KEYS", "*"}), "-ERR unknown column family id 1\r\n");
}

TEST_F(KeyListingTest, ScanPagesWithHexCursors) {
  EXPECT_EQ(run({"SCAN", "0"}), scan_reply("0", {}));
  const std::vector<std::string> keys = {"a\xff\0"s, "b", "c", "d", "e"};
  for (const auto& k : keys) run({"SET", k, "v"});
  std::vector<std::string> seen;
  std::string cursor = "0";
  int pages = 0;
  do {
    const std::string reply = run({"SCAN", cursor, "COUNT", "2"});
    // The reply is *2, the cursor as a bulk string, then the page.
    ASSERT_TRUE(reply.starts_with("*2\r\n$")) << reply;
    const std::size_t len_end = reply.find("\r\n", 5);
    const std::size_t len = std::stoul(reply.substr(5, len_end - 5));
    cursor = reply.substr(len_end + 2, len);
    ++pages;
    if (pages == 1) {
      EXPECT_EQ(cursor, encode_hex("@c"));  // the model's cursor, in lower-case hexadecimal
      EXPECT_EQ(reply, scan_reply(cursor, {keys[0], "b"}));
    }
  } while (cursor != "0" && pages < 10);
  EXPECT_EQ(pages, 3);
  // Upper-case hexadecimal digits are accepted.
  std::string upper = encode_hex("@d");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(run({"SCAN", upper, "COUNT", "10"}), scan_reply("0", {"d", "e"}));
  // The empty cursor starts from the beginning, like "0".
  EXPECT_EQ(run({"SCAN", "", "COUNT", "1"}), scan_reply(encode_hex("@b"), {keys[0]}));
}

TEST_F(KeyListingTest, ScanOptions) {
  for (int i = 0; i < 150; ++i) run({"SET", fmt::format("k{:03}", i), "v"});
  run({"SET", "user:1", "v"});
  run({"SET", "user:2", "v"});
  expect_steps({
      {{"SCAN"}, "-ERR wrong number of arguments for 'scan' command\r\n"},
      {{"SCAN", "abc"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "zz"}, "-ERR invalid cursor\r\n"},
      {{"SCAN", "0", "MATCH", "user"}, scan_reply("0", {"user:1", "user:2"})},
      {{"SCAN", "0", "match", "user:*"}, scan_reply("0", {"user:1", "user:2"})},
      {{"SCAN", "0", "MATCH", "a*b*"}, "-ERR only 'prefix*' patterns are supported for MATCH\r\n"},
      {{"SCAN", "0", "MATCH", "a?b"}, "-ERR only 'prefix*' patterns are supported for MATCH\r\n"},
      {{"SCAN", "0", "MATCH", "x*", "MATCH", "user:2"}, scan_reply("0", {"user:2"})},
      {{"SCAN", "0", "COUNT"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "MATCH"}, "-ERR syntax error\r\n"},
      {{"SCAN", "0", "type", "string"}, "-ERR unsupported option 'TYPE'\r\n"},
      {{"SCAN", "0", "TYPE\r\n+OK", "string"}, "-ERR unsupported option 'TYPE+OK'\r\n"},
      // The first error wins, before the cluster is asked.
      {{"SCAN", "0", "COUNT", "5", "FOO", "1", "COUNT"}, "-ERR unsupported option 'FOO'\r\n"},
  });
  for (const auto* count : {"0", "abc"}) {
    const std::string reply = run({"SCAN", "0", "COUNT", count});
    EXPECT_EQ(reply.starts_with("*2\r\n$" + std::to_string(encode_hex("@k100").size()) + "\r\n" + encode_hex("@k100")),
              true)
        << count << ": " << reply.substr(0, 40);
  }
  // A hexadecimal cursor that is not the cluster's is the cluster's to refuse.
  EXPECT_EQ(run({"SCAN", "00"}), "-ERR malformed scan cursor\r\n");
}

}  // namespace
}  // namespace zududor::network::redis_service::testing
