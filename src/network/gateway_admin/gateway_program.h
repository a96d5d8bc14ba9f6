// The gateway program: start-up, serving and shutdown.
//
// Its entry file (src/bin/gateway) sets up logging and catches SIGINT and SIGTERM before
// anything else starts (one that comes during start-up is held, and acted on once the gateway
// serves), starts the metrics endpoint, then runs this.
//
// Start-up, in order: the start line; the listener limits (a malformed one ends start-up with
// "invalid {setting}: ..."); the token checker (GATEWAY_JWT_SECRET, or the built-in
// secret with a warning); the user table seeded from GATEWAY_USERS (a warning while the
// default administrator can log in); the catalogue client and its subscription; the storage
// metrics poller; the REST server on GATEWAY_MGMT_ADDR; the Redis server on
// GATEWAY_REDIS_ADDR (a failure there is logged and the gateway runs on without it); the
// agent-state service; last the gRPC server carrying ZududOr and AgentStateService on
// GATEWAY_ADDR. With GATEWAY_JWT_SECRET set, both gRPC services check bearer tokens. No step waits for another machine.
//
// The first SIGINT or SIGTERM stops the gRPC server from accepting calls and lets the calls
// in progress finish within the drain deadline; then "Gateway shut down cleanly." is logged
// and serve_gateway returns. A second signal during the drain exits at once with status 1.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "network/gateway_admin/gateway_options.h"
#include "util/shutdown_signal.h"

namespace zududor::network::gateway_admin {

// A start-up failure: its text, and the causes behind it (for "Caused by:").
struct StartupError {
  std::string message;
  std::vector<std::string> causes;
};

inline constexpr std::chrono::seconds kGatewayDrainDeadline{30};

// `signals`, installed by the caller before anything else started, tell the gateway when to stop.
std::expected<void, StartupError> serve_gateway(const GatewayOptions& options, util::ShutdownSignal& signals,
                                                std::chrono::milliseconds drain_deadline = kGatewayDrainDeadline);

}  // namespace zududor::network::gateway_admin
