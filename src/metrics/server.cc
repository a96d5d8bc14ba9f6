#include "metrics/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <string_view>
#include <thread>

#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "util/env.h"
#include "util/logging/logging.h"

namespace zududor::metrics {

namespace {

constexpr std::string_view kLogTarget = "zududor::metrics";

// Scrapes are rare and small: a few workers are plenty.
constexpr std::size_t kServerThreads = 4;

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
std::expected<int, std::string> bind_listener(std::string_view address) {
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
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) return fd;
    last_error = errno_text(errno);
    ::close(fd);
  }
  return std::unexpected(last_error);
}

}  // namespace

void metrics_handler(const httplib::Request&, httplib::Response& response) {
  response.status = 200;
  response.set_content(gather_metrics(), "text/plain; charset=utf-8");
}

// httplib's server, run on a listening socket that we bound ourselves (so that a failure to
// bind reports the system's error text).
class MetricsServer::HttpServer : public httplib::Server {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
  // Detaches the listening socket from the accept loop, which ends at its next check or
  // when its blocked accept fails.
  int release() { return svr_sock_.exchange(INVALID_SOCKET); }
};

MetricsServer::MetricsServer() : http_(std::make_unique<HttpServer>()) {
  http_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  http_->Get("/metrics", metrics_handler);
}

MetricsServer::~MetricsServer() {
  http_->release();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool MetricsServer::bind(const std::string& address) {
  LOG_INFO("Prometheus metrics server listening on http://{}/metrics", address);
  auto fd = bind_listener(address);
  if (!fd) {
    LOG_ERROR("Failed to bind metrics server on {}: {} \u2014 Prometheus /metrics endpoint will not be available. "
              "Set METRICS_ADDR to an unused address to fix this.",
              address, fd.error());
    return false;
  }
  listen_fd_ = *fd;
  http_->adopt(*fd);
  return true;
}

std::uint16_t MetricsServer::port() const {
  const int fd = listen_fd_;
  if (fd < 0) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

void MetricsServer::serve() {
  if (http_->listen_after_bind()) return;
  // The accept loop failed; httplib has already closed the listening socket.
  const int error = errno;
  http_->release();
  listen_fd_ = -1;
  LOG_ERROR("Metrics server error: {}", errno_text(error));
}

void MetricsServer::stop() {
  const int fd = http_->release();
  // Wakes a blocked accept; the socket itself is closed by the destructor, after serve()
  // has returned, so its number cannot be reused while the loop may still use it.
  if (fd != INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
}

namespace {

void create_families() {
  RPC_REQUESTS_TOTAL.family();
  RPC_ERRORS_TOTAL.family();
  RPC_DURATION_SECONDS.family();
  RAFT_ELECTIONS_TOTAL.family();
  RAFT_PROPOSALS_TOTAL.family();
  RAFT_APPEND_ENTRIES_SENT_TOTAL.family();
  RAFT_LEADER_CHANGES_TOTAL.family();
  RAFT_CURRENT_TERM.family();
  RAFT_IS_LEADER.family();
  RAFT_COMMIT_INDEX.family();
  RAFT_LAST_APPLIED.family();
}

std::string metrics_address() { return env::var("METRICS_ADDR").value_or(kDefaultMetricsAddr); }

}  // namespace

void serve_metrics() {
  create_families();
  MetricsServer server;
  if (!server.bind(metrics_address())) return;
  server.serve();
}

std::expected<void, std::string> start_metrics_endpoint() {
  create_families();
  const std::string address = metrics_address();
  // Lives until the process ends, like the thread that serves it.
  auto* server = new MetricsServer();
  if (!server->bind(address)) {
    delete server;
    return std::unexpected(fmt::format("cannot bind the metrics endpoint on {} (METRICS_ADDR)", address));
  }
  std::thread([server] { server->serve(); }).detach();
  return {};
}

}  // namespace zududor::metrics
