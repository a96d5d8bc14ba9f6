/*
 * Speaks the Redis protocol over one loopback TCP socket. call() connects if there is no socket,
 * sends the whole command, then parses one reply out of buffer_, which fill() tops up from the
 * socket until a single deadline. Whenever call() returns nothing the socket is closed and buffer_
 * emptied, so the next call starts on a fresh stream.
 */
#include "cluster/resp_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zududor::cluster_testing {

RespClient::~RespClient() { close(); }

void RespClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // -1 means no connection: call() then connects, and a second close() does nothing.
  fd_ = -1;
  buffer_.clear();
}

bool RespClient::connect() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close();
    return false;
  }
  return true;
}

bool RespClient::fill(std::chrono::steady_clock::time_point deadline) {
  // The deadline is a fixed moment, so all fills for one reply share one allowance. The cast
  // rounds down: with 0.6 ms left the count is 0 and the wait is over.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
  char chunk[4096];
  const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

bool RespClient::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The whole buffer is searched after each fill, so a CRLF split between two receives is still
    // found.
    if (const auto at = buffer_.find("\r\n"); at != std::string::npos) {
      line = buffer_.substr(0, at);
      buffer_.erase(0, at + 2);
      return true;
    }
    if (!fill(deadline)) return false;
  }
}

bool RespClient::read_bytes(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() < n) {
    if (!fill(deadline)) return false;
  }
  out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return true;
}

std::optional<RespReply> RespClient::call(const std::vector<std::string>& command) {
  if (fd_ < 0 && !connect()) return std::nullopt;
  // {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so a part may
  // itself contain CRLF.
  std::string bytes = "*" + std::to_string(command.size()) + "\r\n";
  for (const std::string& part : command) bytes += "$" + std::to_string(part.size()) + "\r\n" + part + "\r\n";
  // One send may take only part of the bytes; the loop goes on with the rest.
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      close();
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  // A reply that does not come whole in time would leave the rest of it for the next command:
  // the connection goes.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string line;
  if (!read_line(line, deadline) || line.empty()) {
    close();
    return std::nullopt;
  }
  RespReply reply;
  switch (line[0]) {
    case '-':
      reply.error = true;
      reply.value = line.substr(1);
      return reply;
    case '+':
      reply.value = line.substr(1);
      return reply;
    case '$': {
      const long size = std::stol(line.substr(1));
      // "$-1" has no body after it, so value stays unset.
      if (size < 0) return reply;
      std::string body;
      // The body's own CRLF is taken too: for "$3" five bytes are read and three kept. Left
      // behind, it would be read as the next reply's first line.
      if (!read_bytes(static_cast<std::size_t>(size) + 2, body, deadline)) {
        close();
        return std::nullopt;
      }
      reply.value = body.substr(0, static_cast<std::size_t>(size));
      return reply;
    }
    default:  // no command of the workload answers anything else
      close();
      return std::nullopt;
  }
}

}  // namespace zududor::cluster_testing
