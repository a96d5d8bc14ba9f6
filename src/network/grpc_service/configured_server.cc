#include "network/grpc_service/configured_server.h"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpc/impl/codegen/compression_types.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace zududor::network::grpc_service {

namespace {

constexpr int kStreamWindowBytes = 2 * 1024 * 1024;
constexpr int kKeepAliveIntervalMs = 10'000;
constexpr int kKeepAliveTimeoutMs = 20'000;
constexpr int kMinClientPingIntervalMs = 5'000;
constexpr int kMaxCallsPerConnection = 1024;
constexpr int kMaxHeaderListBytes = 16'384;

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

// The abseil library the system links against may be built with its debug checks on, and then
// every abseil mutex (gRPC's, on every call) records the order in which locks are taken in a
// process-wide graph behind one global lock: about ten times the cost of the lock itself, and
// every gRPC thread contends for that graph. Our own code uses no abseil mutex; gRPC's lock
// order is gRPC's to test.
void skip_lock_order_tracking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace

RunningServer::RunningServer(std::unique_ptr<Dispatcher> dispatcher, std::unique_ptr<grpc::Server> server, int port)
    : dispatcher_(std::move(dispatcher)), server_(std::move(server)), port_(port) {}

RunningServer::~RunningServer() {
  shutdown();
  server_.reset();
}

void RunningServer::shutdown(std::chrono::milliseconds grace) {
  server_->Shutdown(std::chrono::system_clock::now() + grace);
}

void RunningServer::wait() { server_->Wait(); }

ConfiguredServer::ConfiguredServer(Callers callers) : dispatcher_(std::make_unique<Dispatcher>()) {
  skip_lock_order_tracking();
  if (auto check = cluster_secret_check(); check && callers == Callers::Cluster) dispatcher_->require(*check);
}

std::expected<void, std::string> ConfiguredServer::add_service(const ServiceRoutes& service) {
  if (!dispatcher_) return std::unexpected(std::string("the server has already started"));
  return dispatcher_->add(service);
}

std::expected<std::unique_ptr<RunningServer>, std::string> ConfiguredServer::start(const std::string& address) {
  if (!dispatcher_) return std::unexpected(std::string("the server has already started"));
  grpc::ServerBuilder builder;
  apply_transport_settings(builder);
  builder.RegisterCallbackGenericService(dispatcher_.get());
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) return std::unexpected(fmt::format("cannot serve on {}", address));
  return std::make_unique<RunningServer>(std::move(dispatcher_), std::move(server), port);
}

ConfiguredServer configured_server(Callers callers) { return ConfiguredServer(callers); }

}  // namespace zududor::network::grpc_service
