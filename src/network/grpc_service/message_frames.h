// Messages in and out of gRPC byte buffers, through the codec: what every server call and
// client call does with the bytes of one gRPC message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "network/grpc_service/decode_budget.h"

namespace zududor::network::grpc_service {

// The encoding of `message` as one gRPC message. Fails with OUT_OF_RANGE (the encoded-length
// text) when it is longer than `limit`, and with RESOURCE_EXHAUSTED when it is longer than
// the codec can write. The buffer takes over the encoded bytes without copying them.
std::expected<grpc::ByteBuffer, grpc::Status> encode_message(const google::protobuf::Message& message,
                                                             std::uint64_t limit);
// The same encoding as bytes, for a message carried inside another (call_stream_server.h).
std::expected<std::string, grpc::Status> encode_message_bytes(const google::protobuf::Message& message,
                                                              std::uint64_t limit);

// A buffer holding `bytes`, which it takes over without copying them.
grpc::ByteBuffer buffer_of(std::string bytes);

// Decodes one received gRPC message into `message`; INTERNAL with the decoder's text
// ("failed to decode Protobuf message: ...") when the bytes do not decode.
grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::Message& message);
grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& message);

// Decodes a request a server received, as decode_message does, once `budget` (when given) has
// room for what the request takes decoded; the charge returned holds that room. A request the
// budget has no room for is not built: RESOURCE_EXHAUSTED, "a request of {n} bytes takes {m}
// bytes of memory once decoded, more than this server's budget of {c} bytes for decoded
// requests" when it could never fit, else "this server holds {u} of its {c} bytes for decoded
// requests; a request of {n} bytes would take {m} more: try again later".
std::expected<DecodeBudget::Charge, grpc::Status> decode_request(const grpc::ByteBuffer& buffer,
                                                                 google::protobuf::Message& message,
                                                                 DecodeBudget* budget);
std::expected<DecodeBudget::Charge, grpc::Status> decode_request(std::string_view bytes,
                                                                 google::protobuf::Message& message,
                                                                 DecodeBudget* budget);

// Checks that a received message decodes as one message of `type`, without building it:
// INTERNAL with the decoder's text when it does not.
grpc::Status check_received(const grpc::ByteBuffer& buffer, const google::protobuf::Descriptor& type);

}  // namespace zududor::network::grpc_service
