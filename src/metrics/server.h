// The HTTP scrape endpoint: GET /metrics answers the scrape text of gather_metrics(). A request
// that announces a body is answered 413 without reading it, and its connection closed. At most
// 16 connections are served at once, each held to the time bounds of util::BoundedHttpServer.
//
// A program starts it once, detached, and it then serves until the process ends:
//   std::thread(metrics::serve_metrics).detach();
// Tests and embedders that need to stop it use MetricsServer directly.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "util/bounded_http_server.h"

namespace zududor::metrics {

// Listen address when METRICS_ADDR is unset (or not valid UTF-8).
inline constexpr const char* kDefaultMetricsAddr = "0.0.0.0:9091";

// The handler of GET /metrics: status 200, content type "text/plain; charset=utf-8", body
// gather_metrics().
void metrics_handler(const httplib::Request& request, httplib::Response& response);

// One scrape server: bind() once, then serve() on one thread until stop().
class MetricsServer {
 public:
  MetricsServer();
  // Closes the listening socket. serve() must have returned (or never been called).
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Logs "Prometheus metrics server listening on http://{address}/metrics", then resolves
  // `address` ("host:port" with a literal IP address, "[v6]:port", or a host name looked up
  // through the system resolver) and binds a listener on the first resolved address that
  // accepts. On failure logs "Failed to bind metrics server on {address}: {error} — ..." and
  // returns false.
  bool bind(const std::string& address);

  // The port the listener is bound to; 0 before a successful bind().
  std::uint16_t port() const;

  // Answers requests until stop(). A failure of the listener is logged as
  // "Metrics server error: {error}" and ends serving.
  void serve();

  // Makes serve() return, whether it is already running or not yet started. Any thread.
  void stop();

 private:
  std::unique_ptr<util::BoundedHttpServer> http_;
};

// Creates the eleven labelled metric families, then serves GET /metrics on METRICS_ADDR
// (default kDefaultMetricsAddr; an empty value is used as is and fails to bind) until the
// process ends. Returns after logging the error when binding or serving fails; the program
// goes on without the endpoint.
void serve_metrics();

// As serve_metrics, but binds before it returns, so that a program learns at start that the
// port is taken: on success the endpoint is served on a detached thread until the process
// ends; the error names the setting: "cannot bind the metrics endpoint on {address}
// (METRICS_ADDR)".
std::expected<void, std::string> start_metrics_endpoint();

}  // namespace zududor::metrics
