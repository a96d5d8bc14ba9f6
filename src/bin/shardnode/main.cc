// shardnode: the storage node (network/shardnode/data_server_options.h for its settings,
// network/shardnode/node_program.h for its modes and its stop).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/server.h"
#include "network/grpc_service/cluster_secret.h"
#include "network/shardnode/data_server_options.h"
#include "network/shardnode/node_program.h"
#include "util/busy_poll.h"
#include "util/logging/logging.h"
#include "util/shutdown_signal.h"
#include "util/text.h"

int main(int argc, char** argv) {
  using namespace zududor;
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Before anything is created or bound: "--help" is no data folder.
  if (auto stop = util::stop_for_args(network::shardnode::shardnode_usage(), args)) return *stop;
  logging::init_logging("shardnode");
  // Caught before anything starts: a signal that comes while the program comes up is held,
  // and it stops cleanly as soon as it serves, instead of dying half-started.
  auto signals = util::ShutdownSignal::install("shardnode");
  metrics::init_storage_metrics();

  int status = 0;
  auto options = network::shardnode::DataServerOptions::from_env(args);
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
  } else if (auto served = network::shardnode::serve_shardnode(*options, **signals); !served) {
    fmt::print(stderr, "{}\n", text::error_report(served.error().message, served.error().causes));
    status = 1;
  }
  // The metrics endpoint and gRPC's threads run until the process ends; the databases are
  // closed already.
  std::fflush(nullptr);
  std::_Exit(status);
}
