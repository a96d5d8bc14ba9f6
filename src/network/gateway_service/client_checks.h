// The checks every data-plane handler of the gateway runs on a client's request, and how it
// hands a node's response metadata back to the client.
#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "engine/shard/reserved_keys.h"
#include "network/grpc_service/call_context.h"
#include "network/service/kv_limits.h"

namespace zududor::network::gateway_service {

// INVALID_ARGUMENT "key {} is under the reserved prefix \"{}\"" for a client's write of a key
// under one of the reserved prefixes, the same refusal a storage node gives.
inline std::optional<grpc::Status> refuse_client_write(std::string_view key) {
  auto refusal = engine::shard::client_key_refusal(key);
  if (!refusal) return std::nullopt;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(*refusal));
}

// refuse_client_write, then INVALID_ARGUMENT "key of {} bytes exceeds the limit of {} bytes" or
// "value of {} bytes exceeds ..." for a write of a value or merge operand that a client with
// default settings could not read back (service/kv_limits.h), as a storage node refuses it.
inline std::optional<grpc::Status> refuse_client_value(std::string_view key, std::string_view value) {
  if (auto refused = refuse_client_write(key)) return refused;
  auto refusal = service::size_refusal(key, value);
  if (!refusal) return std::nullopt;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(*refusal));
}

inline void forward_response_metadata(grpc_service::CallContext& call, const grpc_service::Metadata& metadata) {
  for (const auto& [name, value] : metadata) call.add_response_metadata(name, value);
}

}  // namespace zududor::network::gateway_service
