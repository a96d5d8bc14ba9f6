/*
 * Carries a unary call from its raw request bytes to the answer to send. RequestBody takes in
 * messages as they arrive and holds decoding faults back until request is called; answer_unary
 * then runs the handler under guarded and encodes its result. Metadata is copied in from the
 * client's headers and filtered on its way out.
 */
#include "network/grpc_service/call_serving.h"

#include <array>
#include <string>

#include <fmt/format.h>
#include <grpc/grpc.h>

#include "network/grpc_service/message_frames.h"
#include "util/logging/logging.h"

namespace zududor::network::grpc_service {

namespace {

constexpr std::string_view kLogTarget = "zududor::network::grpc_service";

bool legal_header(std::string_view name, std::string_view value) {
  // The comparison is exact; a spelling like "Content-Type" gets past it but fails the key check
  // below, which accepts no upper-case letters.
  static constexpr std::array<std::string_view, 6> kReserved = {"te", "user-agent", "content-type", "grpc-message",
                                                               "grpc-message-type", "grpc-status"};
  for (const auto reserved : kReserved) {
    if (name == reserved) return false;
  }
  const grpc_slice key = grpc_slice_from_static_buffer(name.data(), name.size());
  if (!grpc_header_key_is_legal(key)) return false;
  // Names ending in -bin may carry arbitrary bytes, which gRPC encodes for transport, so only the
  // values of other names are checked as text.
  return grpc_is_binary_header(key) ||
         grpc_header_nonbin_value_is_legal(grpc_slice_from_static_buffer(value.data(), value.size()));
}

}  // namespace

// Only an oversized first message ends the call here. With a limit of 100, a first message of 101
// bytes returns a status at once, while a second of 101 is recorded in later_failure_ and surfaces
// in request; exactly 100 bytes passes the size check.
std::optional<grpc::Status> RequestBody::take(grpc::ByteBuffer& message) {
  const std::uint64_t length = message.Length();
  const std::uint64_t limit = route_.limits.decoding_limit();
  if (!has_first_) {
    if (length > limit) return decoded_too_large(length, limit);
    first_.Swap(&message);
    has_first_ = true;
  } else if (!later_failure_) {
    // A unary request carries one message; later ones must still be sound.
    if (length > limit) {
      later_failure_ = decoded_too_large(length, limit);
    } else {
      std::unique_ptr<google::protobuf::Message> scratch(route_.request_prototype->New());
      if (auto status = decode_message(message, *scratch); !status.ok()) later_failure_ = status;
    }
  }
  message.Clear();
  return std::nullopt;
}

RpcResult<std::unique_ptr<google::protobuf::Message>> RequestBody::request() const {
  if (!has_first_) return rpc_error(grpc::StatusCode::INTERNAL, "Missing request message.");
  std::unique_ptr<google::protobuf::Message> request(route_.request_prototype->New());
  // A decoding fault in the first message wins over one recorded for a later message, even though
  // the later one was found earlier.
  if (auto status = decode_message(first_, *request); !status.ok()) return std::unexpected(std::move(status));
  if (later_failure_) return std::unexpected(*later_failure_);
  return request;
}

grpc::Status handler_threw(std::string_view path, const std::exception* e) {
  if (e == nullptr) {
    LOG_ERROR("handler of {} threw", path);
    return {grpc::StatusCode::INTERNAL, "handler failed"};
  }
  LOG_ERROR("handler of {} threw: {}", path, e->what());
  return {grpc::StatusCode::INTERNAL, fmt::format("handler failed: {}", e->what())};
}

void add_metadata(grpc::ServerContextBase& context, const Metadata& metadata, bool trailing) {
  for (const auto& [name, value] : metadata) {
    if (!legal_header(name, value)) continue;
    if (trailing) context.AddTrailingMetadata(name, value);
    else context.AddInitialMetadata(name, value);
  }
}

Metadata request_metadata(const grpc::ServerContextBase& context) {
  Metadata metadata;
  for (const auto& [name, value] : context.client_metadata()) {
    // The framework's strings are views that carry their own length, so they are copied by size
    // into strings the metadata owns.
    metadata.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

UnaryAnswer answer_unary(const Route& route, const RequestBody& body, const grpc::ServerContextBase& context,
                         std::stop_token stop) {
  auto request = body.request();
  // The handler has not run at this point, so there is no metadata to send with the status.
  if (!request) return UnaryAnswer{std::move(request).error()};
  CallContext call(request_metadata(context), context.peer(), std::move(stop));
  auto result = guarded(route.path, [&] { return route.unary(call, **request); });
  if (!result) return UnaryAnswer{std::move(result).error(), call.take_response_metadata()};
  auto encoded = encode_message(**result, route.limits.encoding_limit());
  if (!encoded) return UnaryAnswer{std::move(encoded).error(), call.take_response_metadata(), {}, true};
  return UnaryAnswer{grpc::Status::OK, call.take_response_metadata(), std::move(*encoded)};
}

}  // namespace zududor::network::grpc_service
