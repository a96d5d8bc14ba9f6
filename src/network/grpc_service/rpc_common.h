// Types every gRPC server and client of the system shares: call results, metadata, the
// message-size limits and the statuses those limits produce.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

namespace zududor::network::grpc_service {

// Request or response metadata: lower-case header names, binary values under "-bin" names.
using Metadata = std::multimap<std::string, std::string>;

// What a unary operation answers: its response message, or the status the call ends with.
template <class M>
using RpcResult = std::expected<M, grpc::Status>;

inline std::unexpected<grpc::Status> rpc_error(grpc::StatusCode code, std::string message) {
  return std::unexpected(grpc::Status(code, std::move(message)));
}

// The decoding limit that applies when none is set.
inline constexpr std::uint64_t kDefaultMaxDecodingBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// The largest message a server or client decodes and encodes. Unset means the default:
// 4 MiB for decoding, no limit for encoding.
struct MessageLimits {
  std::optional<std::uint64_t> max_decoding;
  std::optional<std::uint64_t> max_encoding;

  std::uint64_t decoding_limit() const { return max_decoding.value_or(kDefaultMaxDecodingBytes); }
  std::uint64_t encoding_limit() const { return max_encoding.value_or(kNoLimit); }

  // Both limits at the largest value: nothing is refused for its size.
  static MessageLimits unlimited() { return {kNoLimit, kNoLimit}; }
};

// OUT_OF_RANGE "Error, decoded message length too large: found {} bytes, the limit is: {} bytes".
grpc::Status decoded_too_large(std::uint64_t found, std::uint64_t limit);
// OUT_OF_RANGE "Error, encoded message length too large: found {} bytes, the limit is: {} bytes".
grpc::Status encoded_too_large(std::uint64_t found, std::uint64_t limit);
// UNAVAILABLE "the service is shutting down": a server's answer, before it read the request,
// to a call of a service it has stopped serving (service_gate.h).
grpc::Status service_shutting_down();

// Whether a failed call never reached its server, so that the server did nothing with it and
// it may be sent elsewhere: the channel refused it before sending (UNKNOWN "Service was not
// ready: ..."), its connection could not be made (UNAVAILABLE, which gRPC tells apart from
// a connection lost under a call only by its text: "failed to connect", "Connection
// refused"), or the server refused it unread while shutting down (service_shutting_down). A
// call whose connection broke after it was sent is not one of these: the server may have
// done it.
bool never_sent(const grpc::Status& status);

// A status as the system's messages quote it: "status: Unavailable, message: \"...\"" (the
// code's name in camel case, the message as debug text).
std::string status_text(const grpc::Status& status);

}  // namespace zududor::network::grpc_service
