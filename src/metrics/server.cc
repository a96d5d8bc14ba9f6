#include "metrics/server.h"

#include <fmt/format.h>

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

// Scrapes are rare and small: a few connections are plenty. Each is served by a thread of its
// own and held to the server's time bounds, so slow clients cannot starve the scrapers.
constexpr std::size_t kMaxConnections = 16;

}  // namespace

void metrics_handler(const httplib::Request&, httplib::Response& response) {
  response.status = 200;
  response.set_content(gather_metrics(), "text/plain; charset=utf-8");
}

MetricsServer::MetricsServer()
    : http_(std::make_unique<util::BoundedHttpServer>(util::HttpServerLimits{.max_connections = kMaxConnections})) {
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

MetricsServer::~MetricsServer() = default;

bool MetricsServer::bind(const std::string& address) {
  LOG_INFO("Prometheus metrics server listening on http://{}/metrics", address);
  auto fd = util::bind_tcp_listener(address);
  if (!fd) {
    LOG_ERROR("Failed to bind metrics server on {}: {} \u2014 Prometheus /metrics endpoint will not be available. "
              "Set METRICS_ADDR to an unused address to fix this.",
              address, fd.error());
    return false;
  }
  http_->adopt(*fd);
  return true;
}

std::uint16_t MetricsServer::port() const { return http_->port(); }

void MetricsServer::serve() {
  if (auto served = http_->serve(); !served) LOG_ERROR("Metrics server error: {}", served.error());
}

void MetricsServer::stop() { http_->stop(); }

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
