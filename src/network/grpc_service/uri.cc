#include "network/grpc_service/uri.h"

#include <array>
#include <charconv>

namespace zududor::network::grpc_service {

namespace {

constexpr std::size_t kMaxSchemeLength = 64;
constexpr unsigned kMaxAuthorityColons = 8;  // [FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]:80

constexpr bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
constexpr bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Characters allowed in an authority (and the delimiters that end it); '%' is judged apart.
constexpr bool is_uri_char(unsigned char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  constexpr std::string_view kOthers = "!#$&'()*+,-./:;=?@[]_~";
  return kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr bool is_path_char(unsigned char c) {
  return c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x40 && c <= 0x5F) ||
         (c >= 0x61 && c <= 0x7A) || c == 0x7C || c == 0x7E || c == '"' || c == '{' || c == '}';
}

constexpr bool is_query_char(unsigned char c) {
  return c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x3F && c <= 0x7E);
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The scheme at the head of `s` and the number of bytes it takes with "://", or none.
// The scheme is what comes before the first ':', '/', '?' or '#' when that is the ':' of a
// "://". Without one the text has no scheme, so "host:port" reads as an authority.
struct SchemeHead {
  std::string scheme;
  std::size_t consumed = 0;
};
std::expected<std::optional<SchemeHead>, std::string> parse_scheme(std::string_view s) {
  if (starts_with_ignoring_case(s, "http://")) return SchemeHead{"http", 7};
  if (starts_with_ignoring_case(s, "https://")) return SchemeHead{"https", 8};
  const std::size_t end = s.find_first_of(":/?#");
  if (end == std::string_view::npos || s.substr(end, 3) != "://") return std::nullopt;
  const std::string_view scheme = s.substr(0, end);
  if (scheme.size() > kMaxSchemeLength) return std::unexpected(std::string("scheme too long"));
  if (!is_scheme(scheme)) return std::unexpected(std::string("invalid scheme"));
  return SchemeHead{std::string(scheme), end + 3};
}

// The length of the authority at the head of `s` (up to the first '/', '?' or '#').
std::expected<std::size_t, std::string> parse_authority(std::string_view s) {
  unsigned colons = 0;
  bool open_bracket = false;
  bool close_bracket = false;
  bool has_percent = false;
  std::size_t end = s.size();
  std::optional<std::size_t> at_sign;
  const auto invalid = [] { return std::unexpected(std::string("invalid authority")); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '/' || c == '?' || c == '#') {
      end = i;
      break;
    }
    if (c == ':') {
      if (colons >= kMaxAuthorityColons) return invalid();
      ++colons;
    } else if (c == '[') {
      if (has_percent || open_bracket) return invalid();
      open_bracket = true;
    } else if (c == ']') {
      if (!open_bracket || close_bracket) return invalid();
      close_bracket = true;
      colons = 0;  // they belonged to an IPv6 address
      has_percent = false;
    } else if (c == '@') {
      at_sign = i;
      colons = 0;  // they belonged to the user information
      has_percent = false;
    } else if (c == '%') {
      has_percent = true;  // allowed in the user information only
    } else if (!is_uri_char(c)) {
      return std::unexpected(std::string("invalid uri character"));
    }
  }
  if (open_bracket != close_bracket) return invalid();
  if (colons > 1) return invalid();
  if (end > 0 && at_sign == end - 1) return invalid();
  if (has_percent) return invalid();
  return end;
}

std::expected<std::string, std::string> parse_path_and_query(std::string_view s) {
  std::size_t i = 0;
  std::size_t end = s.size();
  bool in_query = false;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '#') {
      end = i;
      break;
    }
    if (!in_query && c == '?') {
      in_query = true;
      continue;
    }
    if (!(in_query ? is_query_char(c) : is_path_char(c))) return std::unexpected(std::string("invalid uri character"));
  }
  return std::string(s.substr(0, end));
}

// The port of the authority, as text ("" when none): after the last ':' that follows the
// user information and any closing bracket.
std::string_view port_text(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const std::size_t bracket = host_port.rfind(']');
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return {};
  return host_port.substr(colon + 1);
}

std::expected<void, std::string> check_port(std::string_view authority) {
  const std::string_view text = port_text(authority);
  if (text.empty()) return {};
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::unexpected(std::string("invalid port"));
  return {};
}

}  // namespace

std::string Uri::host() const {
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string::npos ? std::string_view(authority) : std::string_view(authority).substr(at + 1);
  const std::string_view port = port_text(authority);
  if (host_port.size() > port.size() && host_port[host_port.size() - port.size() - 1] == ':') {
    host_port.remove_suffix(port.size() + 1);
  }
  return std::string(host_port);
}

std::optional<std::uint16_t> Uri::port() const {
  const std::string_view text = port_text(authority);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::expected<Uri, std::string> parse_uri(std::string_view text) {
  if (text.size() > kMaxUriLength) return std::unexpected(std::string("uri too long"));
  if (text.empty()) return std::unexpected(std::string("empty string"));

  if (text.size() == 1 && (text[0] == '/' || text[0] == '*')) return Uri{"", "", std::string(text)};
  if (text[0] == '/') {
    auto path = parse_path_and_query(text);
    if (!path) return std::unexpected(path.error());
    return Uri{"", "", std::move(*path)};
  }

  auto scheme = parse_scheme(text);
  if (!scheme) return std::unexpected(scheme.error());
  const std::string_view rest = *scheme ? text.substr((*scheme)->consumed) : text;
  auto authority_end = parse_authority(rest);
  if (!authority_end) return std::unexpected(authority_end.error());

  if (!*scheme) {
    // Without a scheme only an authority alone is accepted. A path, query or fragment after
    // an authority needs a scheme in front; with no authority either, the text has no form.
    if (*authority_end != rest.size()) {
      if (*authority_end > 0) return std::unexpected(std::string("scheme missing"));
      return std::unexpected(std::string(text.size() == 1 ? "invalid uri character" : "invalid format"));
    }
    if (auto port = check_port(rest); !port) return std::unexpected(port.error());
    return Uri{"", std::string(rest), ""};
  }
  if (*authority_end == 0) return std::unexpected(std::string("authority missing"));
  const std::string_view authority = rest.substr(0, *authority_end);
  if (auto port = check_port(authority); !port) return std::unexpected(port.error());
  auto path = parse_path_and_query(rest.substr(*authority_end));
  if (!path) return std::unexpected(path.error());
  return Uri{std::move((*scheme)->scheme), std::string(authority), std::move(*path)};
}

}  // namespace zududor::network::grpc_service
