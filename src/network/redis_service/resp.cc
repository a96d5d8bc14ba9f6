/*
 * Frames RESP2 replies as strings; error text is filtered on its way through resp_error_with,
 * while a bulk string goes out unchanged, since its length prefix tells the reader where it ends.
 */
#include "network/redis_service/resp.h"

#include <fmt/format.h>

namespace zududor::network::redis_service {

std::string strip_control_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
    // signed and would be dropped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) out += c;
  }
  return out;
}

std::string resp_simple(std::string_view s) { return fmt::format("+{}\r\n", s); }

std::string resp_error(std::string_view s) { return resp_error_with("ERR", s); }

std::string resp_error_with(std::string_view code, std::string_view s) {
  return fmt::format("-{} {}\r\n", code, strip_control_bytes(s));
}

std::string resp_integer(std::int64_t n) { return fmt::format(":{}\r\n", n); }

std::string resp_bulk(std::string_view b) {
  std::string out = fmt::format("${}\r\n", b.size());
  out.reserve(out.size() + b.size() + 2);
  out.append(b);
  out += "\r\n";
  return out;
}

std::string resp_array(std::span<const std::string> replies) {
  // The 16 bytes leave room for the header: "*", CRLF and a count of up to 13 digits.
  std::size_t size = 16;
  for (const auto& r : replies) size += r.size();
  std::string out;
  out.reserve(size);
  out += resp_array_header(replies.size());
  for (const auto& r : replies) out += r;
  return out;
}

std::string resp_array_header(std::size_t count) { return fmt::format("*{}\r\n", count); }

std::string resp_wrongtype() { return "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"; }

}  // namespace zududor::network::redis_service
