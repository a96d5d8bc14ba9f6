#include "util/bounded_http_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/logging/logging.h"
#include "util/tcp_listener.h"

namespace zududor::util {

namespace {

constexpr std::string_view kLogTarget = "zududor::http";

using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 25\r\n"
    "Connection: close\r\n\r\ntoo many open connections";

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

}  // namespace

// One served connection as httplib reads and writes it: a non-blocking socket with a read
// buffer that lives as long as the connection (so bytes of the next request, read together
// with the end of this one, are kept), and the time bounds of the current exchange.
class BoundedHttpServer::Connection final : public httplib::Stream {
 public:
  Connection(int fd, const HttpServerLimits& limits) : fd_(fd), limits_(limits), buf_(kReadChunk) {}

  // Waits, at most the idle timeout, for the first byte of the next request and starts its
  // exchange. False when none came (idle, closed by the peer, or shut down by stop()).
  bool next_request() {
    start_ = Clock::now();
    in_head_ = true;
    head_bytes_ = line_bytes_ = 0;
    first_line_ = true;
    if (begin_ < end_) return true;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&p, 1, static_cast<int>(limits_.idle_timeout.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if (!receive()) return false;
      start_ = Clock::now();
      return true;
    }
  }

  // A wait timed out, a bound was broken, or the socket failed: the connection cannot go on.
  bool broken() const { return broken_; }
  // The reply carried "Connection: close".
  void close_after_reply() { close_after_reply_ = true; }
  bool closing() const { return close_after_reply_; }

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN, read_deadline()); }
  bool is_writable() const override { return wait(POLLOUT, exchange_deadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait(POLLIN, read_deadline())) return -1;
      if (!receive()) return eof_ ? 0 : -1;
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    if (in_head_ && !note_head(ptr, n)) {
      broken_ = true;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait(POLLOUT, exchange_deadline())) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        broken_ = true;
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point exchange_deadline() const { return start_ + limits_.exchange_timeout; }
  Clock::time_point read_deadline() const { return in_head_ ? start_ + limits_.head_timeout : exchange_deadline(); }

  // Waits until the socket is ready for `events`, at most the I/O timeout and never past
  // `deadline`; a wait that times out breaks the connection.
  bool wait(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, limits_.io_timeout).count()));
      if (ready > 0) return true;  // ready, or failed: the read or write that follows tells
      if (ready == 0 || errno != EINTR) break;
    }
    broken_ = true;
    return false;
  }

  // Reads what the socket holds into the empty buffer. False at the end of the stream (eof_)
  // or on a failure (broken_); a socket with nothing to read yet waits again.
  bool receive() {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n > 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, read_deadline())) {
        broken_ = true;
        return false;
      }
    }
  }

  // Follows the head through the bytes handed to httplib: it ends at the first empty line
  // after the request line. False when the head grows past its bound.
  bool note_head(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n && in_head_; ++i) {
      if (++head_bytes_ > limits_.max_head_bytes) return false;
      if (bytes[i] == '\n') {
        in_head_ = line_bytes_ > 0 || first_line_;
        first_line_ = false;
        line_bytes_ = 0;
      } else if (bytes[i] != '\r') {
        ++line_bytes_;
      }
    }
    return true;
  }

  const int fd_;
  const HttpServerLimits& limits_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // first unread byte of buf_
  std::size_t end_ = 0;    // end of the bytes read into buf_
  Clock::time_point start_;
  bool in_head_ = true;
  bool first_line_ = true;
  std::size_t head_bytes_ = 0;
  std::size_t line_bytes_ = 0;
  bool eof_ = false;
  mutable bool broken_ = false;
  bool close_after_reply_ = false;
};

thread_local BoundedHttpServer::Connection* BoundedHttpServer::current_connection_ = nullptr;

BoundedHttpServer::BoundedHttpServer(HttpServerLimits limits) : limits_(limits) {
  set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    if (current_connection_ != nullptr && response.get_header_value("Connection") == "close") {
      current_connection_->close_after_reply();
    }
  });
}

BoundedHttpServer::~BoundedHttpServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void BoundedHttpServer::adopt(int fd) { listen_fd_ = fd; }

std::uint16_t BoundedHttpServer::port() const { return listen_fd_ < 0 ? 0 : listener_port(listen_fd_); }

bool BoundedHttpServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::size_t BoundedHttpServer::open_connections() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

std::expected<void, std::string> BoundedHttpServer::serve() {
  auto served = accept_connections(listen_fd_, "HTTP", [this] { return stopping(); }, [this](int fd) { admit(fd); });
  std::unique_lock lock(mu_);
  all_closed_.wait(lock, [&] { return open_.empty(); });
  return served;
}

void BoundedHttpServer::stop() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  // A blocked accept fails at once on a listening socket that is shut down; the socket itself
  // is closed by the destructor, so its number is not reused while the loop may still use it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void BoundedHttpServer::admit(int fd) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && open_.size() < limits_.max_connections) {
      open_.insert(fd);
      try {
        std::thread([this, fd] { serve_connection(fd); }).detach();
        return;
      } catch (const std::system_error&) {
        open_.erase(fd);  // no thread to serve it: refused like one past the cap
      }
    }
  }
  // The reply fits an empty socket buffer; what does not go at once is dropped.
  (void)::send(fd, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

void BoundedHttpServer::serve_connection(int fd) {
  try {
    Connection connection(fd, limits_);
    current_connection_ = &connection;
    for (std::size_t served = 0; served < limits_.max_requests_per_connection; ++served) {
      if (!connection.next_request()) break;
      bool close_requested = false;
      const bool last = served + 1 == limits_.max_requests_per_connection;
      if (!process_request(connection, last, close_requested, nullptr)) break;
      if (close_requested || connection.closing() || connection.broken()) break;
    }
  } catch (...) {
    // httplib catches what handlers throw; anything else ends the connection, not the process.
  }
  current_connection_ = nullptr;
  finish(fd);
}

void BoundedHttpServer::finish(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  if (open_.empty()) all_closed_.notify_all();
}

}  // namespace zududor::util
