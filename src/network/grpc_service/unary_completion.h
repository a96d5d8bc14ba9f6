// UnaryCompletion<Response>: how an asynchronous unary operation answers its call.
//
// The operation receives it with the request and calls it once, from any thread, with the
// response or the failure status; the answer goes out from that thread. Until then the call
// stays open (its CallContext and request stay valid) and no thread is held for it, so the
// operation may hand the completion to whatever finishes the work (a Raft core, a callback of
// another call) and return at once.
//
// A completion dropped without being called answers INTERNAL "handler dropped the call", so a
// lost completion never leaves its client waiting. Calls after the first do nothing.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <google/protobuf/message.h>

#include "network/grpc_service/rpc_common.h"

namespace zududor::network::grpc_service {

using UnaryAnswer = RpcResult<std::unique_ptr<google::protobuf::Message>>;

// INTERNAL "handler dropped the call": the answer of a completion dropped uncalled.
inline std::unexpected<grpc::Status> dropped_call() {
  return rpc_error(grpc::StatusCode::INTERNAL, "handler dropped the call");
}

// The type-erased completion the server call hands out. `answer` receives the answer, and
// `dropped` is true when it comes from a completion dropped uncalled.
class AnyUnaryCompletion {
 public:
  using AnswerFn = std::move_only_function<void(UnaryAnswer answer, bool dropped)>;

  explicit AnyUnaryCompletion(AnswerFn answer) : answer_(std::move(answer)) {}
  AnyUnaryCompletion(AnyUnaryCompletion&& other) noexcept : answer_(std::exchange(other.answer_, nullptr)) {}
  AnyUnaryCompletion& operator=(AnyUnaryCompletion&& other) noexcept {
    if (this != &other) {
      drop();
      answer_ = std::exchange(other.answer_, nullptr);
    }
    return *this;
  }
  ~AnyUnaryCompletion() { drop(); }

  void operator()(UnaryAnswer answer) { deliver(std::move(answer), /*dropped=*/false); }

 private:
  void deliver(UnaryAnswer answer, bool dropped) {
    if (auto answer_fn = std::exchange(answer_, nullptr)) answer_fn(std::move(answer), dropped);
  }
  void drop() {
    if (answer_) deliver(dropped_call(), /*dropped=*/true);
  }

  AnswerFn answer_;
};

template <class Response>
class UnaryCompletion {
 public:
  explicit UnaryCompletion(AnyUnaryCompletion completion) : completion_(std::move(completion)) {}

  void operator()(RpcResult<Response> result) {
    if (!result) {
      completion_(std::unexpected(std::move(result).error()));
      return;
    }
    completion_(std::make_unique<Response>(std::move(*result)));
  }

 private:
  AnyUnaryCompletion completion_;
};

}  // namespace zududor::network::grpc_service
