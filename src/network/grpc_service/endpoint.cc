#include "network/grpc_service/endpoint.h"

#include <absl/base/internal/sysinfo.h>
#include <fmt/format.h>
#include <grpc/impl/codegen/compression_types.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace zududor::network::grpc_service {

namespace {

constexpr int kStreamWindowBytes = 2 * 1024 * 1024;
constexpr int kKeepAliveIntervalMs = 10'000;
constexpr int kKeepAliveTimeoutMs = 20'000;
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1'000;
// Half the servers' default idle time (kDefaultIdleTimeout, server_limits.h).
constexpr int kClientIdleTimeoutMs = 300'000;

// gRPC 1.51 checks errno for a non-blocking connect() only after it has registered the new
// socket, which takes abseil mutexes. The first contended abseil mutex of a process probes the
// CPU frequency once, fails to open a sysfs file on most machines and leaves errno at ENOENT;
// when that probe runs on a connecting thread in that window, gRPC fails a connection that was
// merely in progress ("No such file or directory") and the calls waiting for it fail with
// UNAVAILABLE. Running the probe before the process opens its first channel keeps it off that
// path.
void probe_cpu_frequency_once() {
  static const double frequency = absl::base_internal::NominalCPUFrequency();
  (void)frequency;
}

void apply_common_settings(grpc::ChannelArguments& arguments) {
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetMaxSendMessageSize(-1);
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // Identity only: requests go out uncompressed and compressed answers are refused.
  arguments.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1u << GRPC_COMPRESS_NONE);
  arguments.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
}

void apply_shared_settings(grpc::ChannelArguments& arguments) {
  apply_common_settings(arguments);
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveIntervalMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, kClientIdleTimeoutMs);
}

void apply_direct_settings(grpc::ChannelArguments& arguments) {
  apply_common_settings(arguments);
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
}

}  // namespace

std::expected<Endpoint, std::string> Endpoint::parse(std::string_view address) {
  auto uri = parse_uri(address);
  if (!uri) return std::unexpected(uri.error());
  Endpoint endpoint;
  endpoint.uri_ = std::move(*uri);
  const std::string host = endpoint.uri_.host();
  if (endpoint.uri_.scheme.empty()) {
    endpoint.unusable_ = "invalid URL, scheme is missing";
  } else if (host.empty()) {
    endpoint.unusable_ = "invalid URL, host is missing";
  } else {
    const std::uint16_t port = endpoint.uri_.port().value_or(endpoint.uses_tls() ? 443 : 80);
    endpoint.target_ = fmt::format("dns:///{}:{}", host, port);
  }
  return endpoint;
}

std::expected<Endpoint, std::string> configured_endpoint(std::string_view address) {
  auto endpoint = Endpoint::parse(address);
  if (endpoint) apply_shared_settings(endpoint->arguments_);
  return endpoint;
}

std::expected<Endpoint, std::string> Endpoint::direct(std::string_view address) {
  auto endpoint = parse(address);
  if (endpoint) apply_direct_settings(endpoint->arguments_);
  return endpoint;
}

std::shared_ptr<grpc::Channel> Endpoint::open_channel() const {
  if (unusable_) return nullptr;
  probe_cpu_frequency_once();
  const auto credentials = uses_tls() ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                      : grpc::InsecureChannelCredentials();
  return grpc::CreateCustomChannel(target_, credentials, arguments_);
}

EndpointChannel::EndpointChannel(const Endpoint& endpoint)
    : unusable_(endpoint.unusable()), channel_(endpoint.open_channel()) {}

std::expected<std::shared_ptr<grpc::Channel>, ChannelRefusal> EndpointChannel::pick() {
  if (unusable_) return std::unexpected(ChannelRefusal{ChannelRefusal::Kind::Unavailable, *unusable_});
  return channel_;
}

}  // namespace zududor::network::grpc_service
