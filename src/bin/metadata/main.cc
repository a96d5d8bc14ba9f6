// cartograph: one member of the catalogue's Raft group (network/cartograph/cartograph_program.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metrics/server.h"
#include "network/cartograph/cartograph_program.h"
#include "network/grpc_service/cluster_secret.h"
#include "util/busy_poll.h"
#include "util/logging/logging.h"
#include "util/shutdown_signal.h"
#include "util/text.h"

int main(int argc, char** argv) {
  using namespace zududor;
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Before anything is created or bound: the program takes no arguments.
  if (auto stop = util::stop_for_args(network::cartograph::cartograph_usage(), args)) return *stop;
  logging::init_logging("metadata");
  // Caught before anything starts: a signal that comes while the program comes up is held,
  // and it stops cleanly as soon as it serves, instead of dying half-started.
  auto signals = util::ShutdownSignal::install("cartograph");

  int status = 0;
  auto options = network::cartograph::MetadataServerOptions::from_env();
  if (!signals) {
    fmt::print(stderr, "{}\n", text::error_report(signals.error()));
    status = 1;
  } else if (!options) {
    fmt::print(stderr, "{}\n", text::error_report(options.error()));
    status = 1;
  } else if (auto secret = network::grpc_service::use_cluster_secret_from_env(); !secret) {
    fmt::print(stderr, "{}\n", text::error_report(secret.error()));
    status = 1;
  } else if (auto polling = util::use_busy_poll_from_env(); !polling) {
    fmt::print(stderr, "{}\n", text::error_report(polling.error()));
    status = 1;
  } else if (auto endpoint = metrics::start_metrics_endpoint(); !endpoint) {
    fmt::print(stderr, "{}\n", text::error_report(endpoint.error()));
    status = 1;
  } else if (auto served = network::cartograph::serve_cartograph(*options, **signals); !served) {
    fmt::print(stderr, "{}\n", text::error_report(served.error().message, served.error().causes));
    status = 1;
  }
  // The metrics server and gRPC's threads run until the process ends; nothing is left to
  // flush or destroy.
  std::fflush(nullptr);
  std::_Exit(status);
}
