// The parser of the addresses that channels are opened on ("http://host:port"). It accepts
// and refuses exactly what peers' URI parsers do, with their refusal texts:
//   "invalid uri character", "invalid scheme", "invalid authority", "invalid port",
//   "invalid format", "scheme missing", "authority missing", "path missing",
//   "uri too long", "empty string", "scheme too long".
//
// Accepted forms: an absolute URI ("scheme://authority/path?query", the fragment dropped),
// an authority alone ("host:port": no scheme), and a path alone ("/x", "*"). "http://" and
// "https://" are recognised in any letter case.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::network::grpc_service {

struct Uri {
  std::string scheme;          // "http", "https", another scheme as written, or empty
  std::string authority;       // "user@host:port" as written, or empty
  std::string path_and_query;  // as written, without the fragment; may be empty

  // The authority without its user information and port: "example.com", "[::1]".
  std::string host() const;
  // The port of the authority; std::nullopt when it names none (or an empty one).
  std::optional<std::uint16_t> port() const;
};

inline constexpr std::size_t kMaxUriLength = 65534;

std::expected<Uri, std::string> parse_uri(std::string_view text);

}  // namespace zududor::network::grpc_service
