// channel_pool: a channel to one address spread over four HTTP/2 connections.
//
// The pool opens four channels from four copies of configured_endpoint(address), each with
// its own channel arguments and its own subchannel pool, so gRPC cannot fold them into one
// connection. Nothing connects until the first call; from then on every call asks all four to
// connect (a broken connection reconnects at its next use) and goes to a uniformly random
// ready connection, or, while none is ready, to a random one, where it waits for the
// connection or fails with UNAVAILABLE when the connect attempt fails. No call is retried.
//
// The pool is shared by every client built over it and lives as long as one of them does.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/grpc_service/endpoint.h"

namespace zududor::network::grpc_service {

class ChannelPool final : public CallChannel {
 public:
  static constexpr std::size_t kConnections = 4;

  std::expected<std::shared_ptr<grpc::Channel>, ChannelRefusal> pick() override;

  // The four channels, in key order (for inspection).
  const std::array<std::shared_ptr<grpc::Channel>, kConnections>& channels() const { return channels_; }

 private:
  friend std::expected<std::shared_ptr<ChannelPool>, std::string> channel_pool(std::string_view address);
  ChannelPool() = default;

  std::optional<std::string> unusable_;
  std::array<std::shared_ptr<grpc::Channel>, kConnections> channels_;
};

// The pool for `address`, or the address parser's refusal text. Never connects.
std::expected<std::shared_ptr<ChannelPool>, std::string> channel_pool(std::string_view address);

}  // namespace zududor::network::grpc_service
