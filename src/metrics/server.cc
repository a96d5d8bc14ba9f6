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
#include "util/tcp_listener.h"

namespace zududor::metrics {

namespace {

constexpr std::string_view kLogTarget = "zududor::metrics";

// Scrapes are rare and small: a few workers are plenty.
constexpr std::size_t kServerThreads = 4;

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

void metrics_handler(const httplib::Request&, httplib::Response& response) {
  response.status = 200;
  response.set_content(gather_metrics(), "text/plain; charset=utf-8");
}

// httplib's server, run on a listening socket that we bound ourselves (so that a failure to
// bind reports the system's error text).
class MetricsServer::HttpServer : public util::AdoptedHttpServer {};

MetricsServer::MetricsServer() : http_(std::make_unique<HttpServer>()) {
  http_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  http_->Get("/metrics", metrics_handler);
  // A scrape carries no body, and httplib would read one of any size first (only a
  // Content-Length is held to its limit, not chunks): a request that announces a body is
  // answered 413 before any of it is read, and its connection closed.
  http_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    const bool announces_body = request.has_header("Transfer-Encoding") ||
                                (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
    if (!announces_body) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 413;
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
}

MetricsServer::~MetricsServer() {
  http_->release();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool MetricsServer::bind(const std::string& address) {
  LOG_INFO("Prometheus metrics server listening on http://{}/metrics", address);
  auto fd = util::bind_tcp_listener(address);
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
  return fd < 0 ? 0 : util::listener_port(fd);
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
