// The address parser: what it accepts, how it splits it, and its refusal texts.
#include <gtest/gtest.h>

#include "network/grpc_service/uri.h"

namespace zududor::network::grpc_service {
namespace {

TEST(Uri, AcceptedAddresses) {
  struct Case {
    std::string text;
    std::string scheme, authority, path, host;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:7379", "http", "127.0.0.1:7379", "", "127.0.0.1", 7379},
      {"HTTP://node-1:80/", "http", "node-1:80", "/", "node-1", 80},
      {"https://example.com", "https", "example.com", "", "example.com", std::nullopt},
      {"http://[::1]:9000/a?b=c#frag", "http", "[::1]:9000", "/a?b=c", "[::1]", 9000},
      {"http://user:pw@host:81", "http", "user:pw@host:81", "", "host", 81},
      {"http://host:", "http", "host:", "", "host", std::nullopt},
      {"grpc+tls://host:1", "grpc+tls", "host:1", "", "host", 1},
      {"127.0.0.1:7379", "", "127.0.0.1:7379", "", "127.0.0.1", 7379},  // an authority alone
      {"localhost", "", "localhost", "", "localhost", std::nullopt},
      {"/just/a/path", "", "", "/just/a/path", "", std::nullopt},
      {"*", "", "", "*", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_uri(c.text);
    ASSERT_TRUE(uri.has_value()) << uri.error();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->authority, c.authority);
    EXPECT_EQ(uri->path_and_query, c.path);
    EXPECT_EQ(uri->host(), c.host);
    EXPECT_EQ(uri->port(), c.port);
  }
}

TEST(Uri, RefusalTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty string"},
      {"http://local host:80", "invalid uri character"},
      {"http://host:80/pa th", "invalid uri character"},
      {"http://host:80/?q=\x01", "invalid uri character"},
      {" ", "invalid uri character"},
      {"?", "invalid uri character"},
      {"http://", "invalid format"},
      {"ftp:///path", "invalid format"},
      {"localhost:80/path", "invalid format"},
      {"http://host:80:90", "invalid authority"},
      {"http://[::1:80", "invalid authority"},
      {"http://::1]:80", "invalid authority"},
      {"http://host@", "invalid authority"},
      {"http://ho%st", "invalid authority"},
      {"http://host:port", "invalid port"},
      {"http://host:65536", "invalid port"},
      {std::string(65, 's') + "://host", "scheme too long"},
      {"http://" + std::string(kMaxUriLength, 'a'), "uri too long"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto uri = parse_uri(text);
    ASSERT_FALSE(uri.has_value());
    EXPECT_EQ(uri.error(), error);
  }
}

}  // namespace
}  // namespace zududor::network::grpc_service
