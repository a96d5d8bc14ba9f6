// gateway: the cluster's one client endpoint (network/gateway_admin/gateway_program.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "metrics/server.h"
#include "network/gateway_admin/gateway_program.h"
#include "network/grpc_service/cluster_secret.h"
#include "util/busy_poll.h"
#include "util/logging/logging.h"
#include "util/shutdown_signal.h"
#include "util/text.h"

int main(int argc, char** argv) {
  using namespace zududor;
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Before anything is created or bound: the program takes no arguments.
  if (auto stop = util::stop_for_args(network::gateway_admin::gateway_usage(), args)) return *stop;
  logging::init_logging("gateway");
  // Caught before anything starts: a signal that comes while the program comes up is held,
  // and it stops cleanly as soon as it serves, instead of dying half-started.
  auto signals = util::ShutdownSignal::install("gateway");
  if (!signals) {
    fmt::print(stderr, "{}\n", text::error_report(signals.error()));
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::thread(metrics::serve_metrics).detach();

  int status = 0;
  const auto options = network::gateway_admin::GatewayOptions::from_env();
  if (auto secret = network::grpc_service::use_cluster_secret_from_env(); !secret) {
    fmt::print(stderr, "{}\n", text::error_report(secret.error()));
    status = 1;
  } else if (auto polling = util::use_busy_poll_from_env(); !polling) {
    fmt::print(stderr, "{}\n", text::error_report(polling.error()));
    status = 1;
  } else if (auto served = network::gateway_admin::serve_gateway(options, **signals); !served) {
    fmt::print(stderr, "{}\n", text::error_report(served.error().message, served.error().causes));
    status = 1;
  }
  // Background servers and gRPC's threads run until the process ends; nothing is left to
  // flush or destroy.
  std::fflush(nullptr);
  std::_Exit(status);
}
