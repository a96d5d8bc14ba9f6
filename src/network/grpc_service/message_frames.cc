#include "network/grpc_service/message_frames.h"

#include <string>
#include <string_view>

#include <grpcpp/support/slice.h>

#include "network/grpc_service/codec.h"
#include "network/grpc_service/rpc_common.h"

namespace zududor::network::grpc_service {

std::expected<std::string, grpc::Status> encode_message_bytes(const google::protobuf::Message& message,
                                                              std::uint64_t limit) {
  const std::size_t length = encoded_length(message);
  if (length > limit) return std::unexpected(encoded_too_large(length, limit));
  auto bytes = encode(message);
  if (!bytes) return std::unexpected(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, bytes.error()));
  return std::move(*bytes);
}

std::expected<grpc::ByteBuffer, grpc::Status> encode_message(const google::protobuf::Message& message,
                                                             std::uint64_t limit) {
  auto bytes = encode_message_bytes(message, limit);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return buffer_of(std::move(*bytes));
}

grpc::ByteBuffer buffer_of(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::Message& message) {
  grpc::Slice slice;
  // One slice is read in place; a message that arrived in pieces is joined first.
  if (!buffer.TrySingleSlice(&slice).ok() && !buffer.DumpToSingleSlice(&slice).ok()) {
    return {grpc::StatusCode::INTERNAL, "unreadable message buffer"};
  }
  return decode_message(std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()), message);
}

grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& message) {
  if (auto decoded = decode_into(bytes, message); !decoded) {
    return {grpc::StatusCode::INTERNAL, decoded.error().to_string()};
  }
  return grpc::Status::OK;
}

}  // namespace zududor::network::grpc_service
