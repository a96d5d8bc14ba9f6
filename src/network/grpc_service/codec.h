// The codec of the messages of package zududor: what every gRPC server and client of the
// system calls to turn received bytes into messages and messages into bytes.
//
// Decoding. The wire walker reads the bytes first: it produces the exact refusal text peers
// expect ("failed to decode Protobuf message: ..."), and it enforces the rules libprotobuf
// does not: a defined field must arrive with its own wire type, varints must fit in 64 bits,
// keys in 32 bits, and unknown groups nest within the depth budget. libprotobuf then builds
// the message from the same bytes. Unknown fields are dropped, never kept or sent on: bytes
// that hold any (or that libprotobuf cannot read as they are, such as over-long keys) are first
// rewritten into their canonical form without them. The walk allocates nothing; accepted
// input that needs no rewrite costs one walk and one libprotobuf parse.
//
// Encoding. libprotobuf's serialiser: fields in ascending number, zero values left out, empty
// repeated fields left out, repeated numbers packed, a set nested message always written. One
// rule differs from libprotobuf and is applied here: a singular float or double holding -0.0
// is left out like +0.0 (a NaN is written).
//
// Size limit. libprotobuf reads and writes messages below 2 GiB only; kMaxMessageBytes bounds
// both directions.
#pragma once

#include <climits>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "network/grpc_service/decode_error.h"
#include "network/grpc_service/wire_schema.h"
#include "network/grpc_service/wire_walker.h"

namespace zududor::network::grpc_service {

// The largest message, in bytes, that decode accepts and encode writes.
inline constexpr std::size_t kMaxMessageBytes = INT_MAX - 64;

// Bytes checked as one whole message of a type, not built yet: decoding in two steps lets a
// server weigh what the message will take in memory (verdict.decoded_bytes) before building it.
struct CheckedMessage {
  std::string_view bytes;  // the caller keeps them until the message is built
  const MessageSchema* schema;
  WalkVerdict verdict;
};

// Checks `bytes` as one whole message of `schema`'s type, building nothing.
std::expected<CheckedMessage, DecodeError> check_message(const MessageSchema& schema, std::string_view bytes);
// Builds a checked message into `message`, of the type it was checked as, replacing its contents.
std::expected<void, DecodeError> build_message(const CheckedMessage& checked, google::protobuf::Message& message);

namespace detail {
std::expected<void, DecodeError> decode_with(const MessageSchema& schema, std::string_view bytes,
                                             google::protobuf::Message& message);
}  // namespace detail

// Decodes `bytes` (one whole message) into `message`, replacing its contents: check_message
// then build_message. On failure the contents of `message` are unspecified.
std::expected<void, DecodeError> decode_into(std::string_view bytes, google::protobuf::Message& message);

// Decodes `bytes` as one message of type M.
template <class M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
  static const MessageSchema& schema = schema_for(*M::descriptor());
  M message;
  if (auto decoded = detail::decode_with(schema, bytes, message); !decoded) {
    return std::unexpected(std::move(decoded).error());
  }
  return message;
}

// The exact number of bytes that encode() writes for `message`.
std::size_t encoded_length(const google::protobuf::Message& message);

// The encoding of `message`. Fails only for a message longer than kMaxMessageBytes, with a
// text that names its length.
std::expected<std::string, std::string> encode(const google::protobuf::Message& message);

}  // namespace zududor::network::grpc_service
