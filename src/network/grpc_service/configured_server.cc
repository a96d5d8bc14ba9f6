#include "network/grpc_service/configured_server.h"

#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpc/impl/codegen/compression_types.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include "util/tcp_listener.h"

namespace zududor::network::grpc_service {

namespace {

constexpr int kStreamWindowBytes = 2 * 1024 * 1024;
constexpr int kKeepAliveIntervalMs = 10'000;
constexpr int kKeepAliveTimeoutMs = 20'000;
constexpr int kMinClientPingIntervalMs = 5'000;
constexpr int kMaxHeaderListBytes = 16'384;

// The listen backlog: connections the system completes while the acceptor catches up (or
// pauses for want of descriptors).
constexpr int kListenBacklog = 4096;

void apply_transport_settings(grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // Identity only: gRPC refuses a compressed request before any handler sees it.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kMinClientPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxCallsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxHeaderListBytes);
  // gRPC binds with SO_REUSEPORT unless told otherwise: a second program configured with the
  // same port would then start "successfully" and take a share of the first one's
  // connections. Without it, the second bind fails and that program stops at start.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

void apply_limits(grpc::ServerBuilder& builder, const ServerLimits& limits) {
  if (limits.idle_timeout.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(limits.idle_timeout.count()));
  }
  grpc::ResourceQuota quota("grpc-server-receive-buffer");
  quota.Resize(static_cast<std::size_t>(limits.receive_buffer_bytes));
  builder.SetResourceQuota(quota);
}

// The abseil library the system links against may be built with its debug checks on, and then
// every abseil mutex (gRPC's, on every call) records the order in which locks are taken in a
// process-wide graph behind one global lock: about ten times the cost of the lock itself, and
// every gRPC thread contends for that graph. Our own code uses no abseil mutex; gRPC's lock
// order is gRPC's to test.
void skip_lock_order_tracking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace

RunningServer::RunningServer(std::unique_ptr<Dispatcher> dispatcher, std::unique_ptr<ServerQueues> queues,
                             std::unique_ptr<grpc::Server> server, std::vector<Listener> listeners)
    : dispatcher_(std::move(dispatcher)),
      queues_(std::move(queues)),
      server_(std::move(server)),
      listeners_(std::move(listeners)) {}

RunningServer::~RunningServer() {
  shutdown();
  queues_->stop();
  server_.reset();
}

void RunningServer::shutdown(std::chrono::milliseconds grace) {
  for (Listener& listener : listeners_) listener.acceptor->stop();
  const auto deadline = std::chrono::system_clock::now() + grace;
  // Calls carried on call streams get the grace calls of their own get, before their streams
  // end with the other duplex calls, which would hold the server for the whole grace.
  dispatcher_->end_carried_calls(grace);
  dispatcher_->end_duplex_calls();
  server_->Shutdown(deadline);
  queues_->wait_for_calls();
}

void RunningServer::wait() { server_->Wait(); }

ConfiguredServer::ConfiguredServer(Callers callers) : dispatcher_(std::make_unique<Dispatcher>()) {
  skip_lock_order_tracking();
  if (auto check = cluster_secret_check(); check && callers == Callers::Cluster) dispatcher_->require(*check);
}

std::expected<void, std::string> ConfiguredServer::add_service(const ServiceRoutes& service,
                                                               std::shared_ptr<ServiceGate> gate) {
  if (!dispatcher_) return std::unexpected(std::string("the server has already started"));
  return dispatcher_->add(service, std::move(gate));
}

std::expected<std::unique_ptr<RunningServer>, std::string> ConfiguredServer::start(
    std::span<const std::string> addresses, const ServerLimits& limits) {
  if (!dispatcher_) return std::unexpected(std::string("the server has already started"));
  std::vector<int> sockets;
  auto close_all = [&] {
    for (const int fd : sockets) ::close(fd);
  };
  for (const std::string& address : addresses) {
    const auto listener = util::bind_tcp_listener(address, kListenBacklog);
    if (!listener) {
      close_all();
      return std::unexpected(fmt::format("cannot serve on {}", address));
    }
    sockets.push_back(*listener);
  }
  ConnectionTables connections;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    connections.push_back(std::make_shared<ConnectionTable>(limits.max_connections));
  }
  dispatcher_->limit_unbounded_requests(limits.max_request_bytes);
  dispatcher_->budget_decoded_requests(limits.decoded_request_bytes);
  dispatcher_->report_cancelled_calls(connections);
  grpc::ServerBuilder builder;
  apply_transport_settings(builder);
  apply_limits(builder, limits);
  builder.RegisterAsyncGenericService(&dispatcher_->service());
  auto queues = std::make_unique<ServerQueues>(builder, *dispatcher_);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    close_all();
    return std::unexpected(fmt::format("cannot serve on {}", addresses.empty() ? "" : addresses.front()));
  }
  queues->start();
  std::vector<RunningServer::Listener> listeners;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const int port = util::listener_port(sockets[i]);
    // The log names the listener by the port it got.
    const std::string& address = addresses[i];
    const std::string name = fmt::format("{}:{}", address.substr(0, address.rfind(':')), port);
    listeners.push_back(
        RunningServer::Listener{std::make_unique<ConnectionAcceptor>(sockets[i], *server, connections[i], name), port});
  }
  return std::make_unique<RunningServer>(std::move(dispatcher_), std::move(queues), std::move(server),
                                         std::move(listeners));
}

ConfiguredServer configured_server(Callers callers) { return ConfiguredServer(callers); }

}  // namespace zududor::network::grpc_service
