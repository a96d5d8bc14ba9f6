// Endpoints and the channels that clients call through.
//
// configured_endpoint gives one endpoint of the shared client settings, without connecting:
// HTTP/2 keep-alive PINGs every 10 s with a 20 s timeout, only while calls are open (they
// keep going on long idle streams); adaptive flow control (bandwidth-delay probing) over a
// requested stream window of 2 MiB; no connect or call time-out; no retries; no compression.
// gRPC's own message-size limits are off: clients apply their own (client_call.h).
// Reconnection waits at most 1 s after a failed attempt, so a restarted peer is reached again
// quickly. A connection without calls for 5 minutes is closed by the client, and made again
// by the next call: the servers close idle connections only later (10 minutes by default,
// server_limits.h), so the system's own connections are never closed under a call the
// client is just starting. TCP_NODELAY is set by gRPC itself.
//
// Addresses are parsed by parse_uri (uri.h); a refused address gives the parser's text. An
// "https://" address is reached over TLS with the system's root certificates, any other
// scheme over plaintext HTTP/2. An address that parses but names no scheme (host and port
// alone) or no host yields an endpoint whose every call fails with UNAVAILABLE "invalid URL,
// scheme is missing" ("invalid URL, host is missing").
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "network/grpc_service/uri.h"

namespace zududor::network::grpc_service {

// Why a channel cannot carry a call.
struct ChannelRefusal {
  enum class Kind {
    NotReady,     // the channel cannot take calls: the call fails with UNKNOWN "Service was not ready: {text}"
    Unavailable,  // the call cannot reach the peer: it fails with UNAVAILABLE {text}
  };
  Kind kind;
  std::string text;
};

// What a client sends its calls through: one connection, or a pool of them.
class CallChannel {
 public:
  virtual ~CallChannel() = default;
  // The connection for the next call. Never blocks; safe from any thread.
  virtual std::expected<std::shared_ptr<grpc::Channel>, ChannelRefusal> pick() = 0;
};

class Endpoint {
 public:
  // The settings of a connection that one client makes for itself (ZududOrClient::connect):
  // no keep-alive PINGs, fixed windows (2 MiB per stream), no bandwidth-delay probing.
  static std::expected<Endpoint, std::string> direct(std::string_view address);

  const Uri& uri() const { return uri_; }
  bool uses_tls() const { return uri_.scheme == "https"; }
  // Why no call through this endpoint can succeed, or std::nullopt.
  const std::optional<std::string>& unusable() const { return unusable_; }

  // Sets one more channel argument of the channels opened from now on.
  void set_argument(const std::string& name, int value) { arguments_.SetInt(name, value); }

  // A new channel to the endpoint; it connects when first used. nullptr when unusable().
  // The first call in a process runs abseil's one-time CPU probe first (endpoint.cc says why).
  std::shared_ptr<grpc::Channel> open_channel() const;

 private:
  friend std::expected<Endpoint, std::string> configured_endpoint(std::string_view address);
  static std::expected<Endpoint, std::string> parse(std::string_view address);

  Uri uri_;
  std::string target_;  // the gRPC target: "dns:///host:port"
  std::optional<std::string> unusable_;
  grpc::ChannelArguments arguments_;
};

std::expected<Endpoint, std::string> configured_endpoint(std::string_view address);

// One connection from one endpoint.
class EndpointChannel final : public CallChannel {
 public:
  explicit EndpointChannel(const Endpoint& endpoint);
  std::expected<std::shared_ptr<grpc::Channel>, ChannelRefusal> pick() override;

 private:
  std::optional<std::string> unusable_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace zududor::network::grpc_service
