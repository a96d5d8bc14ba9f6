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
  // The scheme of 64 characters is the longest accepted; RefusalTexts has the one of 65.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:7379", "http", "127.0.0.1:7379", "", "127.0.0.1", 7379},
      {"HTTP://node-1:80/", "http", "node-1:80", "/", "node-1", 80},
      {"https://example.com", "https", "example.com", "", "example.com", std::nullopt},
      {"http://[::1]:9000/a?b=c#frag", "http", "[::1]:9000", "/a?b=c", "[::1]", 9000},
      {"http://user:pw@host:81", "http", "user:pw@host:81", "", "host", 81},
      {"http://host:", "http", "host:", "", "host", std::nullopt},
      {"grpc+tls://host:1", "grpc+tls", "host:1", "", "host", 1},
      {"Grpc.v2-x://host:1", "Grpc.v2-x", "host:1", "", "host", 1},
      {std::string(64, 's') + "://host", std::string(64, 's'), "host", "", "host", std::nullopt},
      {"http://host:80?q=1", "http", "host:80", "?q=1", "host", 80},  // no path is needed
      {"127.0.0.1:7379", "", "127.0.0.1:7379", "", "127.0.0.1", 7379},  // an authority alone
      {"localhost", "", "localhost", "", "localhost", std::nullopt},
      {"/just/a/path", "", "", "/just/a/path", "", std::nullopt},
      {"*", "", "", "*", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_uri(c.text);
    // A refusal ends the whole test here, because the checks below read the parsed value. The
    // remaining cases then do not run.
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
      {"http://" + std::string(kMaxUriLength, 'a'), "uri too long"},
      {std::string(65, 's') + "://host", "scheme too long"},
      // What comes before "://" must be a scheme.
      {"://host:80", "invalid scheme"},
      {"1http://host:80", "invalid scheme"},
      {"ht_tp://host:80", "invalid scheme"},
      {"ht tp://host:80", "invalid scheme"},
      {"user@host://x", "invalid scheme"},
      {"http://local host:80", "invalid uri character"},
      {"local host:80", "invalid uri character"},
      {"http://host:80/pa th", "invalid uri character"},
      {"http://host:80/?q=\x01", "invalid uri character"},
      {" ", "invalid uri character"},
      {"?", "invalid uri character"},
      {"#", "invalid uri character"},
      {"http://host:80:90", "invalid authority"},
      {"http://[::1:80", "invalid authority"},
      {"http://::1]:80", "invalid authority"},
      {"http://host@", "invalid authority"},
      {"http://ho%st", "invalid authority"},
      {"host:80:90/x", "invalid authority"},  // the authority is judged before what follows it
      // An authority with more after it, but no scheme.
      {"localhost:80/path", "scheme missing"},
      {"127.0.0.1:7379?q=1", "scheme missing"},
      {"host#frag", "scheme missing"},
      {"http:/host", "scheme missing"},  // one slash: "http:" is read as an authority
      {"[::1]:80//x", "scheme missing"},
      // Neither scheme nor authority, and not a path.
      {"?q=1", "invalid format"},
      {"#frag", "invalid format"},
      // A scheme with an empty authority.
      {"http://", "authority missing"},
      {"HTTPS:///x", "authority missing"},
      {"ftp:///path", "authority missing"},
      {"grpc+tls://?q", "authority missing"},
      {"http://#f", "authority missing"},
      {"http://host:port", "invalid port"},
      {"http://host:65536", "invalid port"},
      {"host:abc", "invalid port"},
  };
  for (const auto& [text, error] : cases) {
    // Cut to 40 characters because one case is longer than kMaxUriLength and would flood a failure
    // message.
    SCOPED_TRACE(text.substr(0, 40));
    auto uri = parse_uri(text);
    ASSERT_FALSE(uri.has_value());
    EXPECT_EQ(uri.error(), error);
  }
}

}  // namespace
}  // namespace zududor::network::grpc_service
