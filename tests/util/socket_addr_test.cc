// Listen addresses: IP literals with a port, nothing else.
#include "util/socket_addr.h"

#include <gtest/gtest.h>

namespace zududor::util {
namespace {

// Accepted texts are parsed and printed back, so "[0:0:0::1]:80" must return in its shortest form,
// "[::1]:80". Refused texts all share one error message.
TEST(SocketAddr, IpLiteralsWithAPort) {
  struct Case {
    std::string_view text;
    std::string canonical;  // empty: refused
  };
  // Port 0 is accepted, while 65536 is one past the largest 16-bit port. An IPv6 address needs
  // brackets, since "::1:80" does not show where the address ends, and an IPv4 part may not have a
  // leading zero.
  const Case cases[] = {
      {"0.0.0.0:8379", "0.0.0.0:8379"},   {"127.0.0.1:0", "127.0.0.1:0"},    {"[::1]:80", "[::1]:80"},
      {"[0:0:0::1]:80", "[::1]:80"},      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      {"localhost:8379", ""},             {"1.2.3.4", ""},                   {"1.2.3.4:", ""},
      {"1.2.3.4:65536", ""},              {"1.2.3.4:-1", ""},                {"1.2.3.4:80x", ""},
      {":80", ""},                        {"[::1]", ""},                     {"::1:80", ""},
      {"01.2.3.4:80", ""},                {"", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_socket_addr(c.text);
    if (c.canonical.empty()) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->to_string(), c.canonical);
    }
  }
}

}  // namespace
}  // namespace zududor::util
