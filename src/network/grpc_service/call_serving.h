// The steps every routed server call shares, whichever gRPC interface carries it
// (server_call.h describes the call as the client sees it): taking in the request messages
// under the route's decoding limit, running a handler, and turning a unary handler's result
// into the answer that goes out.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "network/grpc_service/service_routes.h"

namespace zududor::network::grpc_service {

// The messages of one request as they arrive: the first one is kept, later ones are checked
// the same way (size, then decoding) and dropped.
class RequestBody {
 public:
  explicit RequestBody(const Route& route) : route_(route) {}

  // Takes the next message (its bytes are moved out of `message`). A status when the call
  // ends now: the first message is over the decoding limit.
  std::optional<grpc::Status> take(grpc::ByteBuffer& message);

  // After the last message: the decoded first message, or the status that ends the call
  // (INTERNAL "Missing request message.", the decoder's text, or the first fault of a later
  // message).
  RpcResult<std::unique_ptr<google::protobuf::Message>> request() const;

 private:
  const Route& route_;
  grpc::ByteBuffer first_;
  bool has_first_ = false;
  std::optional<grpc::Status> later_failure_;
};

// Adds `metadata` to the call's response headers or trailers, leaving out names gRPC reserves
// and what is not valid header text.
void add_metadata(grpc::ServerContextBase& context, const Metadata& metadata, bool trailing);

// The request headers of a call, as a handler sees them.
Metadata request_metadata(const grpc::ServerContextBase& context);

// The status of a call whose handler threw `e` (nullptr: not a std::exception), logged.
grpc::Status handler_threw(std::string_view path, const std::exception* e);

// Runs a handler; an exception escaping it ends the call with INTERNAL.
template <class F>
auto guarded(std::string_view path, F&& handler) -> RpcResult<std::unique_ptr<google::protobuf::Message>> {
  try {
    if constexpr (std::is_same_v<decltype(handler()), grpc::Status>) {
      grpc::Status status = handler();
      if (!status.ok()) return std::unexpected(std::move(status));
      return nullptr;
    } else {
      return handler();
    }
  } catch (const std::exception& e) {
    return std::unexpected(handler_threw(path, &e));
  } catch (...) {
    return std::unexpected(handler_threw(path, nullptr));
  }
}

// What a unary call sends back.
struct UnaryAnswer {
  // The call's status. OK: `message` follows the response headers. Otherwise, with
  // `headers_first` the response headers go out before the status in the trailers (the
  // operation answered but its message is over the encoding limit); without, it is a
  // Trailers-Only answer.
  grpc::Status status = grpc::Status::OK;
  // The handler's metadata: in the response headers, or with the status of a Trailers-Only
  // answer.
  Metadata metadata = {};
  grpc::ByteBuffer message = {};
  bool headers_first = false;
};

// Decodes the request of `body` and runs the unary handler of `route` on it.
UnaryAnswer answer_unary(const Route& route, const RequestBody& body, const grpc::ServerContextBase& context,
                         std::stop_token stop);

}  // namespace zududor::network::grpc_service
