#include "util/tcp_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "util/logging/logging.h"

namespace zududor::util {

namespace {

constexpr std::string_view kLogTarget = "zududor::util";

// After an accept that failed for lack of descriptors or memory the loop waits this long, so
// that a lasting shortage neither spins a thread nor floods the log.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// Accept failures that say nothing about the listening socket itself: the process or the
// system is short of descriptors or memory, or the peer gave up before it was accepted.
bool transient_accept_error(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

std::string errno_text(int error) { return std::strerror(error); }

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Splits "host:port" at its last colon, strips the brackets of "[v6]", and resolves the host.
std::expected<AddrInfoList, std::string> resolve(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::unexpected("invalid port value");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    hints.ai_flags = AI_NUMERICHOST;
  }
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(std::string(host).c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    return std::unexpected(fmt::format("failed to lookup address information: {}",
                                       rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc)));
  }
  return AddrInfoList(list);
}

// A listening socket on the first resolved address that binds, or the error of the last one.
}  // namespace

std::expected<int, std::string> bind_tcp_listener(std::string_view address, int backlog) {
  auto resolved = resolve(address);
  if (!resolved) return std::unexpected(resolved.error());
  std::string last_error = "could not resolve to any address";
  for (const addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) return fd;
    last_error = errno_text(errno);
    ::close(fd);
  }
  return std::unexpected(last_error);
}

std::uint16_t listener_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

std::expected<void, std::string> accept_connections(int fd, std::string_view what,
                                                    const std::function<bool()>& stopping,
                                                    const std::function<void(int)>& admit) {
  bool failing = false;  // the previous accept failed too
  while (!stopping()) {
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) {
      failing = false;
      admit(connection);
      continue;
    }
    const int error = errno;
    if (stopping()) break;
    if (!transient_accept_error(error)) return std::unexpected(errno_text(error));
    if (!failing) LOG_WARN("{} accept error: {}; accepting again", what, errno_text(error));
    failing = true;
    std::this_thread::sleep_for(kAcceptRetryDelay);
  }
  return {};
}

}  // namespace zududor::util
