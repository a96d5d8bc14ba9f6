// How a server runs the operation of a route, the same for a call of its own (server_call.h)
// and for a unary call carried on a call stream (call_stream_server.h).
#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "network/grpc_service/call_context.h"
#include "network/grpc_service/service_routes.h"
#include "network/grpc_service/unary_completion.h"

namespace zududor::network::grpc_service {

// Logs that the handler of `path` threw (`what`, when there is a text).
void log_handler_threw(std::string_view path, const char* what);

// Runs `handler` (a unary operation, or a streaming one returning its status); an exception
// escaping it becomes INTERNAL "handler failed: {}" with the exception's text.
template <class F>
UnaryAnswer run_guarded(std::string_view path, F&& handler) {
  try {
    if constexpr (std::is_same_v<decltype(handler()), grpc::Status>) {
      grpc::Status status = handler();
      if (!status.ok()) return std::unexpected(std::move(status));
      return nullptr;
    } else {
      return handler();
    }
  } catch (const std::exception& e) {
    log_handler_threw(path, e.what());
    return rpc_error(grpc::StatusCode::INTERNAL, fmt::format("handler failed: {}", e.what()));
  } catch (...) {
    log_handler_threw(path, nullptr);
    return rpc_error(grpc::StatusCode::INTERNAL, "handler failed");
  }
}

// Starts the asynchronous operation of `route` on this thread. `answer` gets the operation's
// answer, from whichever thread gives it, or INTERNAL "handler failed: {}" when the operation
// throws, or INTERNAL "handler dropped the call" when its completion is dropped uncalled; it
// may be called more than once (an operation that answered, then threw), and must keep the
// first answer only. `call` and `request` must stay valid until the first answer.
void start_async_operation(const Route& route, CallContext& call, const google::protobuf::Message& request,
                           std::function<void(UnaryAnswer)> answer);

// Whether a header the handler added may go back to the client: not one gRPC reserves
// ("content-type", "grpc-status", ...), a legal name, and a legal value for it.
bool legal_header(std::string_view name, std::string_view value);

}  // namespace zududor::network::grpc_service
