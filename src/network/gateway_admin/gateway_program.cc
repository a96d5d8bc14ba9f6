/*
 * Starts the gateway's listeners, waits for a shutdown signal, then drains the gRPC calls. One
 * MetadataClient is shared by the poller and all the services, while REST, Redis and gRPC each get
 * a GatewayService of their own. Of those three, only the gRPC one is given with_auth: REST checks
 * tokens in its handlers' guards and Redis through its token_checker, all with the same JwtAuth. A
 * failed step returns a StartupError, except that a Redis start failure is just logged.
 */
#include "network/gateway_admin/gateway_program.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "network/agent_gateway_service/agent_gateway_service.h"
#include "network/auth/jwt_secret.h"
#include "network/gateway_admin/mgmt_router.h"
#include "network/gateway_admin/storage_metrics_poller.h"
#include "network/grpc_service/configured_server.h"
#include "network/redis_service/redis_server.h"
#include "util/file_limit.h"
#include "util/logging/logging.h"
#include "util/shutdown_signal.h"
#include "util/socket_addr.h"
#include "util/tcp_listener.h"

namespace zududor::network::gateway_admin {

namespace {

constexpr std::string_view kLogTarget = "gateway";

// For failures whose message says everything; the gRPC start below fills in causes instead.
StartupError failure(std::string message) { return StartupError{std::move(message), {}}; }

void warn_if_default_admin(const auth::UserStore& users) {
  // Tries the login itself rather than comparing the setting's text, so the warning also appears
  // when a longer user list still holds this pair.
  if (users.authenticate("admin", "vorpk")) {
    LOG_WARN("the default administrator admin:vorpk can log in to the management API: set GATEWAY_USERS to users "
             "and passwords of your own");
  }
}

}  // namespace

std::expected<void, StartupError> serve_gateway(const GatewayOptions& options, util::ShutdownSignal& signals,
                                                std::chrono::milliseconds drain_deadline) {
  // Reports whether a token secret is set, not its text.
  LOG_INFO("ZududOR Gateway starting  grpc={}  meta={}  mgmt={}  auth={}  redis={}", options.grpc_addr,
           options.meta_addr, options.mgmt_addr, options.jwt_secret ? "jwt" : "disabled", options.redis_addr);
  // Comes before any listener opens, since each accepted connection takes a descriptor.
  util::raise_file_limit();
  // Both sets of limits are checked before any address is bound, so a malformed number ends
  // start-up with no port opened.
  const auto limits = options.listener_limits();
  if (!limits) return std::unexpected(failure(limits.error()));
  const auto grpc_limits = grpc_service::ServerLimits::from_env();
  if (!grpc_limits) return std::unexpected(failure(grpc_limits.error()));

  // Needed even when GATEWAY_JWT_SECRET is unset: the REST guards validate a token on every
  // guarded call, whatever gRPC does.
  const std::string secret = auth::jwt_secret_setting(options.jwt_secret);
  auto jwt = std::make_shared<const auth::JwtAuth>(secret);
  auth::UserStore users;
  users.seed_from_str(options.users);
  // Must follow the seeding, as it tests the table by logging in.
  warn_if_default_admin(users);

  auto connected = metadata_client::MetadataClient::connect(options.meta_addr);
  if (!connected) return std::unexpected(failure(connected.error()));
  std::shared_ptr<metadata_client::MetadataClient> metadata = connected->client;
  // The unique_ptr destroys the poller on an early return below; the normal end releases it
  // instead.
  auto poller = std::make_unique<StorageMetricsPoller>(metadata);

  auto grpc_gateway = std::make_shared<gateway_service::GatewayService>(metadata);
  if (options.jwt_secret) {
    grpc_gateway->with_auth(*jwt);
    LOG_INFO("JWT authentication enabled on gRPC gateway.");
  }

  // This GatewayService goes without with_auth: the REST handlers check the token first and then
  // call it with no client metadata, so a second check would find no token.
  MgmtState state{jwt, users, metadata, std::make_shared<gateway_service::GatewayService>(metadata),
                  options.meta_addr};
  std::shared_ptr<util::BoundedHttpServer> rest =
      mgmt_router(std::move(state), options.ui_dir, util::HttpServerLimits{.max_connections = limits->mgmt_max_connections});
  auto mgmt_addr = util::parse_socket_addr(options.mgmt_addr);
  if (!mgmt_addr) return std::unexpected(failure(mgmt_addr.error()));
  // Bound here rather than in the serving thread, so that an address already in use ends start-up
  // with an error instead of a log line.
  auto mgmt_fd = util::bind_tcp_listener(mgmt_addr->to_string());
  if (!mgmt_fd) return std::unexpected(failure(mgmt_fd.error()));
  LOG_INFO("Management HTTP server listening on {}", mgmt_addr->to_string());
  rest->adopt(*mgmt_fd);
  // Serves until the process ends; the process never waits for it.
  std::thread([server = rest] {
    // The lambda's own shared_ptr keeps the server alive for the thread. An error at this point is
    // logged and the other servers carry on.
    if (auto served = server->serve(); !served) LOG_ERROR("Management server error: {}", served.error());
  }).detach();

  redis_service::RedisServerOptions redis_options;
  redis_options.max_clients = limits->redis_max_clients;
  redis_options.idle_timeout = limits->redis_timeout;
  if (options.jwt_secret) {
    // Captures the shared_ptr by value, so the checker stays valid for as long as the Redis server
    // keeps it. With no secret set, no checker is installed.
    redis_options.token_checker = [jwt](std::string_view token) -> service::KvResult<void> {
      if (auto claims = jwt->validate_token(token); !claims) return std::unexpected(claims.error().error_message());
      return {};
    };
  }
  auto redis = std::make_unique<redis_service::RedisServer>(
      std::make_shared<gateway_service::GatewayService>(metadata), std::move(redis_options));
  LOG_INFO("Gateway Redis server listening on {}", options.redis_addr);
  if (auto started = redis->start(options.redis_addr); !started) {
    LOG_ERROR("Redis server error: {}; the gateway runs on without it", started.error());
  }

  // Agent-state calls check the bearer token exactly when the data-plane service does.
  auto agent_gateway = std::make_shared<agent_gateway_service::AgentGatewayService>(metadata);
  if (options.jwt_secret) agent_gateway->with_auth(*jwt);

  auto grpc_addr = util::parse_socket_addr(options.grpc_addr);
  if (!grpc_addr) return std::unexpected(failure(grpc_addr.error()));
  LOG_INFO("Gateway gRPC server listening on {}", grpc_addr->to_string());
  // The clients' endpoint: its calls check the bearer token, not the cluster secret.
  auto server = grpc_service::configured_server(grpc_service::Callers::Anyone);
  if (auto added = server.add_service(gateway_service::GatewayService::into_server(grpc_gateway)); !added) {
    return std::unexpected(failure(added.error()));
  }
  if (auto added = server.add_service(agent_gateway_service::AgentGatewayService::into_server(agent_gateway)); !added) {
    return std::unexpected(failure(added.error()));
  }
  auto running = server.start(grpc_addr->to_string(), *grpc_limits);
  // The message is fixed and the actual reason travels in causes, so a caller that prints message
  // alone loses it.
  if (!running) return std::unexpected(StartupError{"transport error", {running.error()}});
  // Started once the server runs, so that its stream completes on the server's queue thread
  // instead of keeping a thread of its own in gRPC's polling (lent_queues.h).
  connected->subscription->start();

  // Blocks this thread; the servers do their work on others.
  signals.wait();
  // Only the gRPC server is drained, for 30 seconds at most by default. `signals` is passed on so
  // that a second signal can cut the drain short.
  util::drain_or_exit(signals, [&] { (*running)->shutdown(drain_deadline); });
  LOG_INFO("Gateway shut down cleanly.");
  // The REST, Redis and metrics servers, the poller and the subscription end with the
  // process: the caller exits without tearing them down.
  (void)redis.release();
  (void)poller.release();
  (void)connected->subscription.release();
  return {};
}

}  // namespace zududor::network::gateway_admin
