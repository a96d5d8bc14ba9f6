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

}  // namespace zududor::network::grpc_service
