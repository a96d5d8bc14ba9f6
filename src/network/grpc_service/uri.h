// The parser of the addresses that channels are opened on ("http://host:port").
//
// Accepted forms: an absolute URI ("scheme://authority/path?query", the fragment dropped; the
// path may be empty), an authority alone ("host:port": no scheme), and a path alone ("/x",
// "*"). A scheme is recognised only before "://"; "http://" and "https://" in any letter case.
//
// Refusals and their texts:
//   "uri too long"           more than kMaxUriLength bytes
//   "empty string"
//   "scheme too long"        more than 64 bytes before "://"
//   "invalid scheme"         what comes before "://" is not a letter followed by letters,
//                            digits, '+', '-' or '.' (it is empty, say: "://host")
//   "invalid uri character"  a byte that has no place in an authority, path or query (a
//                            space, a control byte), or a lone "?" or "#"
//   "invalid authority"      misplaced '[' or ']', more than one port colon, a trailing '@',
//                            or '%' outside the user information
//   "scheme missing"         an authority followed by a path, query or fragment, but no
//                            scheme ("host:80/x")
//   "invalid format"         no scheme and no authority, yet not a path ("?x", "#x")
//   "authority missing"      a scheme with nothing after "://" before the path ("http://")
//   "invalid port"           a port that is not a number below 65536
// A path is never required ("http://host:80" is complete), so no address is refused for
// lacking one.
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
