#include "network/grpc_service/rpc_common.h"

#include <fmt/format.h>

namespace zududor::network::grpc_service {

grpc::Status decoded_too_large(std::uint64_t found, std::uint64_t limit) {
  return {grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found, limit)};
}

grpc::Status encoded_too_large(std::uint64_t found, std::uint64_t limit) {
  return {grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes", found, limit)};
}

}  // namespace zududor::network::grpc_service
