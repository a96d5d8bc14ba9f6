#include "network/grpc_service/route_operation.h"

#include <array>
#include <memory>
#include <utility>

#include <grpc/grpc.h>

#include "util/logging/logging.h"

namespace zududor::network::grpc_service {

namespace {

constexpr std::string_view kLogTarget = "zududor::network::grpc_service";

// What one asynchronous operation answers through, shared by its completion and the thread
// that starts it.
struct Invocation {
  std::function<void(UnaryAnswer)> answer;
  bool dropped_while_invoking = false;
};

// The asynchronous operation this thread is starting, if any.
thread_local const Invocation* invoking = nullptr;

}  // namespace

void log_handler_threw(std::string_view path, const char* what) {
  if (what != nullptr) {
    LOG_ERROR("handler of {} threw: {}", path, what);
  } else {
    LOG_ERROR("handler of {} threw", path);
  }
}

void start_async_operation(const Route& route, CallContext& call, const google::protobuf::Message& request,
                           std::function<void(UnaryAnswer)> answer) {
  auto invocation = std::make_shared<Invocation>(Invocation{std::move(answer)});
  AnyUnaryCompletion done([invocation](UnaryAnswer answer, bool dropped) {
    // A completion dropped while the operation is still running on this thread may be the
    // unwinding of an exception: the operation's outcome is known once it returns.
    if (dropped && invoking == invocation.get()) {
      invocation->dropped_while_invoking = true;
      return;
    }
    invocation->answer(std::move(answer));
  });
  const Invocation* const outer = std::exchange(invoking, invocation.get());
  UnaryAnswer thrown = run_guarded(route.path, [&]() -> UnaryAnswer {
    route.async_unary(call, request, std::move(done));
    return nullptr;
  });
  invoking = outer;
  if (!thrown) {
    invocation->answer(std::move(thrown));
  } else if (invocation->dropped_while_invoking) {
    invocation->answer(dropped_call());
  }
}

bool legal_header(std::string_view name, std::string_view value) {
  static constexpr std::array<std::string_view, 6> kReserved = {"te",           "user-agent",        "content-type",
                                                                "grpc-message", "grpc-message-type", "grpc-status"};
  for (const auto reserved : kReserved) {
    if (name == reserved) return false;
  }
  const grpc_slice key = grpc_slice_from_static_buffer(name.data(), name.size());
  if (!grpc_header_key_is_legal(key)) return false;
  return grpc_is_binary_header(key) ||
         grpc_header_nonbin_value_is_legal(grpc_slice_from_static_buffer(value.data(), value.size()));
}

}  // namespace zududor::network::grpc_service
