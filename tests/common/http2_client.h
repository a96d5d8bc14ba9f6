// Raw HTTP/2 frames for tests that play a client no gRPC library would be: the connection
// preface, HEADERS that open gRPC calls, RST_STREAM that cancel them, and a check that the
// server closed the connection. Header blocks use HPACK literals without indexing, so every
// frame stands alone.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::test_support::http2 {

inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kPing = 0x6;
inline constexpr std::uint8_t kGoaway = 0x7;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint8_t kAck = 0x1;

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7F);  // the reserved bit stays clear
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  out += payload;
  return out;
}

// The client's connection preface followed by its (empty) SETTINGS.
inline std::string preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, ""); }

// A HEADERS frame that starts a gRPC call of `path` on `stream` (the request body to follow).
inline std::string call_headers(std::uint32_t stream, std::string_view path) {
  const auto literal = [](std::string_view name, std::string_view value) {
    std::string out(1, '\0');  // literal without indexing, new name; lengths below 127
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
    return out;
  };
  const std::string block = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", path) +
                            literal(":authority", "localhost") + literal("content-type", "application/grpc") +
                            literal("te", "trailers");
  return frame(kHeaders, kEndHeaders, stream, block);
}

// RST_STREAM with CANCEL for `stream`.
inline std::string reset(std::uint32_t stream) { return frame(kRstStream, 0, stream, std::string("\0\0\0\x08", 4)); }

// `count` calls of `path` opened and cancelled at once, on the client streams from 1 on (the
// "rapid reset" pattern).
inline std::string open_and_reset(std::size_t count, std::string_view path) {
  std::string out;
  for (std::uint32_t stream = 1; count-- > 0; stream += 2) out += call_headers(stream, path) + reset(stream);
  return out;
}

// What a raw client saw of the server until the connection ended.
struct Ending {
  bool closed = false;               // false: `patience` passed first
  std::vector<std::uint8_t> frames;  // the types of the frames received, in order
};

// Reads what the server sends until it closes the connection (end of stream or reset),
// answering its PINGs as any live client does, so that keep-alive never ends it. Gives up
// after `patience` (or the socket's receive timeout, when that is shorter).
inline Ending read_until_closed(int fd, std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  Ending ending;
  std::string pending;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
      ending.closed = true;
      return ending;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return ending;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    while (pending.size() >= 9) {
      const std::size_t length = (std::size_t(std::uint8_t(pending[0])) << 16) |
                                 (std::size_t(std::uint8_t(pending[1])) << 8) | std::uint8_t(pending[2]);
      if (pending.size() < 9 + length) break;
      const auto type = static_cast<std::uint8_t>(pending[3]);
      const auto flags = static_cast<std::uint8_t>(pending[4]);
      ending.frames.push_back(type);
      if (type == kPing && (flags & kAck) == 0) {
        const std::string ack = frame(kPing, kAck, 0, std::string_view(pending).substr(9, length));
        (void)!::send(fd, ack.data(), ack.size(), MSG_NOSIGNAL);
      }
      pending.erase(0, 9 + length);
    }
  }
  return ending;
}

}  // namespace zududor::test_support::http2
