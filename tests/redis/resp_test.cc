/*
 * Checks the byte-exact output of the RESP reply encoders, then the parsing of client text into
 * unsigned numbers and case-folded words. The cases need no store or session, since each helper is
 * called directly on literals.
 */
#include "network/redis_service/resp.h"

#include <gtest/gtest.h>

#include <vector>

#include "network/redis_service/arguments.h"

namespace zududor::network::redis_service {
namespace {

using namespace std::string_literals;

TEST(RespTest, Encoders) {
  EXPECT_EQ(resp_simple("OK"), "+OK\r\n");
  EXPECT_EQ(resp_error("boom"), "-ERR boom\r\n");
  EXPECT_EQ(resp_integer(0), ":0\r\n");
  EXPECT_EQ(resp_integer(-2), ":-2\r\n");
  // The magnitude of INT64_MIN does not fit in int64_t, so negating before formatting would
  // overflow.
  EXPECT_EQ(resp_integer(INT64_MIN), ":-9223372036854775808\r\n");
  EXPECT_EQ(resp_bulk(""), "$0\r\n\r\n");
  // The length prefix counts all 5 payload bytes, CR LF and NUL included; the s suffix keeps the
  // literal from ending at the NUL.
  EXPECT_EQ(resp_bulk("a\r\n\0b"s), "$5\r\na\r\n\0b\r\n"s);
  // Items arrive already encoded; the array adds only the count header.
  const std::vector<std::string> items = {resp_bulk("a"), resp_integer(1)};
  EXPECT_EQ(resp_array(items), "*2\r\n$1\r\na\r\n:1\r\n");
  EXPECT_EQ(resp_array({}), "*0\r\n");
  EXPECT_EQ(resp_wrongtype(), "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
  EXPECT_EQ(resp_wrongtype().size(), 68u);
}

TEST(RespTest, ErrorTextsCannotInjectReplies) {
  // A client-chosen name with CR LF and a forged reply must stay one error line.
  EXPECT_EQ(resp_error("unknown command 'X\r\n+OK\r\n'"), "-ERR unknown command 'X+OK'\r\n");
  // NUL, ESC, DEL and tab are dropped. The literal is split because \x7f would otherwise absorb
  // the c as another hex digit.
  EXPECT_EQ(resp_error("a\0b\x1b\x7f" "c\tz"s), "-ERR abcz\r\n");
  EXPECT_EQ(resp_error_with("WRONGPASS", "bad\ntoken"), "-WRONGPASS badtoken\r\n");
  // Non-ASCII text passes unchanged.
  EXPECT_EQ(resp_error("caf\xc3\xa9"), "-ERR caf\xc3\xa9\r\n");
}

TEST(RespTest, UnsignedNumbers) {
  struct Case { std::string_view text; std::optional<std::uint64_t> value; };
  // UINT64_MAX parses, and one more yields nullopt instead of wrapping to 0.
  const Case cases[] = {
      {"0", 0}, {"+10", 10}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-5", std::nullopt}, {"1.5", std::nullopt},
      {" 1", std::nullopt}, {"++1", std::nullopt}, {"abc", std::nullopt}, {"\xef\xbc\x91", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
}

TEST(RespTest, WordsAreUpperCasedAfterLossyDecoding) {
  EXPECT_EQ(upper_word("get"), "GET");
  EXPECT_EQ(upper_word("f\xffo"), "F\xEF\xBF\xBDO");
  EXPECT_EQ(lower_word("Server"), "server");
  EXPECT_EQ(upper_word("stra\xc3\x9f" "e"), "STRA\xc3\x9f" "E");  // only ASCII letters change
}

}  // namespace
}  // namespace zududor::network::redis_service
