// The bounds a vector batch delete may carry, as both data-plane services read them:
// VectorBatchDeleteRequest.older_than is empty (no id bounded) or holds one bound per id, the
// bound of the id at the same position (0: that id is deleted whatever its version).
#pragma once

#include <optional>

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "zududor.pb.h"

namespace zududor::network::service {

// INVALID_ARGUMENT "older_than holds {} bounds for {} vector ids" for a list of another length.
inline std::optional<grpc::Status> bounds_refusal(const VectorBatchDeleteRequest& request) {
  if (request.older_than_size() == 0 || request.older_than_size() == request.vector_ids_size()) return std::nullopt;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("older_than holds {} bounds for {} vector ids", request.older_than_size(),
                                  request.vector_ids_size()));
}

inline std::uint64_t bound_of(const VectorBatchDeleteRequest& request, int position) {
  return request.older_than_size() == 0 ? 0 : request.older_than(position);
}

}  // namespace zududor::network::service
