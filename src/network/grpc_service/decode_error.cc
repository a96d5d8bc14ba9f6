/*
 * Builds the error's text with pairs in pushed order: (B, y), then (A, x) gives "B.y: A.x: "
 * before the description.
 */
#include "network/grpc_service/decode_error.h"

namespace zududor::network::grpc_service {

std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path_) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description_;
  return text;
}

}  // namespace zududor::network::grpc_service
