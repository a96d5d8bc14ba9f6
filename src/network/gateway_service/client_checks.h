// The checks every data-plane handler of the gateway runs on a client's request, and how it
// hands a node's response metadata back to the client.
#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "engine/shard/reserved_keys.h"
#include "network/grpc_service/call_context.h"

namespace zududor::network::gateway_service {

// INVALID_ARGUMENT "key {} is under the reserved prefix \"{}\"" for a client's write of a key
// under one of the reserved prefixes, the same refusal a storage node gives.
inline std::optional<grpc::Status> refuse_client_write(std::string_view key) {
  auto refusal = engine::shard::client_key_refusal(key);
  if (!refusal) return std::nullopt;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(*refusal));
}

inline void forward_response_metadata(grpc_service::CallContext& call, const grpc_service::Metadata& metadata) {
  for (const auto& [name, value] : metadata) call.add_response_metadata(name, value);
}

}  // namespace zududor::network::gateway_service
