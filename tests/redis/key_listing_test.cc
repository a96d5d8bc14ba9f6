#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "network/redis_service/expiry.h"
#include "network/redis_service/resp.h"
#include "network/redis_service/scan_cursors.h"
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
  struct Page {
    std::string cursor;
    std::vector<std::string> keys;
  };
  // The cursor and keys of a SCAN reply (keys without CR or LF).
  static Page scan_page(const std::string& reply) {
    Page page;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < reply.size();) {
      const std::size_t end = reply.find("\r\n", at);
      lines.push_back(reply.substr(at, end - at));
      at = end + 2;
    }
    EXPECT_GE(lines.size(), 4u);
    if (lines.size() < 4) return page;
    page.cursor = lines[2];
    for (std::size_t i = 5; i < lines.size(); i += 2) page.keys.push_back(lines[i]);
    return page;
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
  EXPECT_EQ(scans_, 4);  // pages of 1000, and the one page of expiry records
  all.insert(all.begin(), "other");
  EXPECT_TRUE(run({"keys", "*"}) == keys_reply(all));
  EXPECT_EQ(run({"KEYS", "nothing*"}), "*0\r\n");
}

// A key whose time has come but that no read has removed yet (its value is still stored) is
// listed by neither KEYS nor SCAN, nor counted by DBSIZE.
TEST_F(KeyListingTest, ExpiredKeysAreNotListed) {
  expect_steps({{{"SET", "a", "v"}, "+OK\r\n"},
                {{"SET", "b", "v", "PX", "10"}, "+OK\r\n"},
                {{"SET", "c", "v", "PX", "11"}, "+OK\r\n"}});
  clock_ += 10;
  EXPECT_EQ(run({"KEYS", "*"}), keys_reply({"a", "c"}));
  EXPECT_EQ(run({"KEYS", "b*"}), "*0\r\n");
  EXPECT_EQ(run({"SCAN", "0"}), scan_reply("0", {"a", "c"}));
  EXPECT_EQ(run({"SCAN", "0", "MATCH", "b*"}), scan_reply("0", {}));
  EXPECT_EQ(run({"DBSIZE"}), ":2\r\n");
  EXPECT_EQ(kv_.value(kValueCf, "b"), "v");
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
      {{"KEYS", "*"}, "*0\r\n"},  // an expired key is not listed though its value is stored
  });
  kv_.set_fault([](std::string_view op, std::uint32_t, std::string_view) -> std::optional<std::string> {
    return op == "scan" ? std::optional<std::string>("unknown column family id 1") : std::nullopt;
  });
  EXPECT_EQ(run({"KEYS", "*"}), "-ERR unknown column family id 1\r\n");
}

TEST_F(KeyListingTest, ScanPagesWithNumericCursors) {
  EXPECT_EQ(run({"SCAN", "0"}), scan_reply("0", {}));
  const std::vector<std::string> keys = {"a\xff\0"s, "b", "c", "d", "e"};
  for (const auto& k : keys) run({"SET", k, "v"});
  // Pages of two, each reply *2, the cursor, then the keys.
  std::vector<std::string> cursors = {"0"};
  std::vector<std::string> seen;
  do {
    const Page page = scan_page(run({"SCAN", cursors.back(), "COUNT", "2"}));
    const auto id = parse_unsigned(page.cursor);
    ASSERT_TRUE(id) << page.cursor;
    EXPECT_LT(*id, 1ull << 53);  // exact as a JavaScript number too
    seen.insert(seen.end(), page.keys.begin(), page.keys.end());
    cursors.push_back(page.cursor);
    ASSERT_LT(cursors.size(), 10u);
  } while (cursors.back() != "0");
  EXPECT_EQ(seen, keys);
  ASSERT_EQ(cursors.size(), 4u);  // 0, two cursors, 0
  // A cursor can be used again (a client retrying a page), with another COUNT too, and
  // with a leading plus sign.
  EXPECT_EQ(scan_page(run({"SCAN", cursors[1], "COUNT", "2"})).keys, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(run({"SCAN", cursors[1], "COUNT", "10"}), scan_reply("0", {"c", "d", "e"}));
  EXPECT_EQ(run({"SCAN", "+" + cursors[2]}), scan_reply("0", {"e"}));
  EXPECT_EQ(run({"SCAN", "00"}), run({"SCAN", "0", "COUNT", "10"}));
  // Cursors never handed out, and text that is not a number, are refused.
  for (const std::string bad : {"1", "9007199254740993", "abc", "", "-1", "0x10", "18446744073709551616"}) {
    if (bad == cursors[1] || bad == cursors[2]) continue;
    EXPECT_EQ(run({"SCAN", bad}), "-ERR invalid cursor\r\n") << bad;
  }
}

TEST(ScanCursorsTest, BoundedOldestFirst) {
  ScanCursors table(3, 10);
  const auto a = table.remember("aaaa");
  const auto b = table.remember("bbbb");
  EXPECT_NE(a, b);
  EXPECT_GT(a, 0u);
  EXPECT_EQ(table.find(a), "aaaa");
  const auto c = table.remember("cc");  // 10 bytes: all three fit
  EXPECT_EQ(table.size(), 3u);
  const auto d = table.remember("d");  // a fourth: the oldest goes
  EXPECT_EQ(table.find(a), std::nullopt);
  EXPECT_EQ(table.find(b), "bbbb");
  const auto e = table.remember("eeeeeeee");  // past the byte bound: b and c go
  EXPECT_EQ(table.find(b), std::nullopt);
  EXPECT_EQ(table.find(c), std::nullopt);
  EXPECT_EQ(table.find(d), "d");
  EXPECT_EQ(table.find(e), "eeeeeeee");
  const auto big = table.remember(std::string(50, 'x'));  // the newest stays even alone
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find(big), std::string(50, 'x'));
}

TEST_F(KeyListingTest, ScanOptions) {
  for (int i = 0; i < 150; ++i) run({"SET", fmt::format("k{:03}", i), "v"});
  run({"SET", "user:1", "v"});
  run({"SET", "user:2", "v"});
  expect_steps({
      {{"SCAN"}, "-ERR wrong number of arguments for 'scan' command\r\n"},
      {{"SCAN", "abc"}, "-ERR invalid cursor\r\n"},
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
  // COUNT 0 and COUNT abc keep the page of 100.
  for (const auto* count : {"0", "abc"}) {
    const std::string reply = run({"SCAN", "0", "COUNT", count});
    EXPECT_EQ(std::count(reply.begin(), reply.end(), 'k'), 100) << count;
  }
}

}  // namespace
}  // namespace zududor::network::redis_service::testing
