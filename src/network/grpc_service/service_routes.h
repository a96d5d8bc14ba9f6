// ServiceRoutes: the methods of one gRPC service as the dispatcher serves them. A service
// frame (ZududOrServer, CartographServer, ...) is a ServiceRoutes filled with one route per
// method, each bound to an operation of the frame's handler interface.
//
// Most handler operations are plain synchronous functions; the dispatcher runs them on a pool
// thread, never on one of the server's queue threads (server_queues.h):
//   unary:            RpcResult<Response> op(CallContext& call, const Request& request);
//   server streaming: grpc::Status op(CallContext& call, const Request& request,
//                                     ServerWriter<Item>& out);
// A streaming handler refuses a request by returning its status before it opens the stream
// (server_writer.h).
//
// An asynchronous unary operation runs on the queue thread that took the request and must not
// block: it starts the work, hands on the completion and returns; whoever finishes the work
// answers through the completion, from its own thread (unary_completion.h):
//   async unary:      void op(CallContext& call, const Request& request,
//                             UnaryCompletion<Response> done);
// It suits operations that wait on something that already has a thread of its own (a Raft
// core), where holding a pool thread would only add two thread switches to every call.
// A duplex method (a stream each way) takes its call whole: its route builds the call's
// reactor (server_reactor.h), which reads, answers and finishes the call itself:
//   duplex:           void start(std::unique_ptr<AcceptedCall> call, const MessageLimits& limits,
//                                const ConnectionTables* connections);
// and reports the call to `connections` if it ends cancelled (report_if_cancelled, server_call.h).
// A call-stream method (carry_calls) is a duplex method the dispatcher serves itself: each
// message it reads is a unary call to another route of the server (call_stream_server.h).
// The handler is shared with every call through the route; it must allow concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "network/grpc_service/call_context.h"
#include "network/grpc_service/connection_table.h"
#include "network/grpc_service/decode_budget.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/server_writer.h"
#include "network/grpc_service/unary_completion.h"

namespace zududor::network::grpc_service {

// A unary operation gets the call's own request: one that takes it apart (moving its fields on
// rather than copying them) may, as nothing else reads it afterwards.
using UnaryInvoker =
    std::function<RpcResult<std::unique_ptr<google::protobuf::Message>>(CallContext&, google::protobuf::Message&)>;
using AsyncUnaryInvoker =
    std::function<void(CallContext&, const google::protobuf::Message&, AnyUnaryCompletion)>;
using StreamInvoker =
    std::function<grpc::Status(CallContext&, const google::protobuf::Message&, StreamSink&)>;
class AcceptedCall;
using DuplexStarter = std::function<void(std::unique_ptr<AcceptedCall>, const MessageLimits&, const ConnectionTables*)>;

// One method: its path, its messages, its limits and the operation that serves it (exactly
// one of `unary`, `async_unary`, `stream` and `duplex` is set, or none for a method that
// carries calls).
struct Route {
  std::string path;
  MessageLimits limits;
  const google::protobuf::Message* request_prototype;
  const google::protobuf::Descriptor* response_type;
  UnaryInvoker unary;
  StreamInvoker stream;
  AsyncUnaryInvoker async_unary;
  DuplexStarter duplex = nullptr;
  bool carries_calls = false;
  // What the decoded requests of the server's calls may take together; none: unbounded.
  std::shared_ptr<DecodeBudget> decode_budget = nullptr;
};

namespace detail {

template <class Op>
struct UnaryOp;
template <class H, class Request, class Response>
struct UnaryOp<RpcResult<Response> (H::*)(CallContext&, const Request&)> {
  using Handler = H;
  using Req = Request;
  using Resp = Response;
};
template <class H, class Request, class Response>
struct UnaryOp<RpcResult<Response> (H::*)(CallContext&, Request&)> {
  using Handler = H;
  using Req = Request;
  using Resp = Response;
};

template <class Op>
struct AsyncUnaryOp;
template <class H, class Request, class Response>
struct AsyncUnaryOp<void (H::*)(CallContext&, const Request&, UnaryCompletion<Response>)> {
  using Handler = H;
  using Req = Request;
  using Resp = Response;
};

template <class Op>
struct StreamOp;
template <class H, class Request, class Item>
struct StreamOp<grpc::Status (H::*)(CallContext&, const Request&, ServerWriter<Item>&)> {
  using Handler = H;
  using Req = Request;
  using Out = Item;
};

}  // namespace detail

class ServiceRoutes {
 public:
  // `service_name` is the full name ("zududor.ZududOr"); every method's path is
  // "/" + service_name + "/" + method. `limits` apply to every method of the service.
  ServiceRoutes(std::string service_name, MessageLimits limits)
      : name_(std::move(service_name)), limits_(limits) {}

  const std::string& name() const { return name_; }
  const std::vector<Route>& routes() const { return routes_; }

  // Adds the unary method `method` served by the operation Op of `handler`, which takes the
  // request as `const Request&` or, to take it apart, as `Request&`. A route added before for
  // the same method is replaced.
  template <auto Op, class H>
  void unary(std::string_view method, std::shared_ptr<H> handler) {
    using Traits = detail::UnaryOp<decltype(Op)>;
    using Req = typename Traits::Req;
    using Resp = typename Traits::Resp;
    std::shared_ptr<typename Traits::Handler> target = std::move(handler);
    add(
        method, Req::default_instance(), Resp::descriptor(),
        [target](CallContext& call,
                 google::protobuf::Message& request) -> RpcResult<std::unique_ptr<google::protobuf::Message>> {
          auto result = ((*target).*Op)(call, static_cast<Req&>(request));
          if (!result) return std::unexpected(std::move(result).error());
          return std::make_unique<Resp>(std::move(*result));
        },
        nullptr);
  }

  // Adds the unary method `method` served by the asynchronous operation Op of `handler`. A
  // route added before for the same method is replaced: a frame's handler may serve some of
  // its methods asynchronously.
  template <auto Op, class H>
  void async_unary(std::string_view method, std::shared_ptr<H> handler) {
    using Traits = detail::AsyncUnaryOp<decltype(Op)>;
    using Req = typename Traits::Req;
    using Resp = typename Traits::Resp;
    std::shared_ptr<typename Traits::Handler> target = std::move(handler);
    replace(Route{"/" + name_ + "/" + std::string(method), limits_, &Req::default_instance(), Resp::descriptor(),
                  nullptr, nullptr,
                  [target](CallContext& call, const google::protobuf::Message& request, AnyUnaryCompletion done) {
                    ((*target).*Op)(call, static_cast<const Req&>(request), UnaryCompletion<Resp>(std::move(done)));
                  }});
  }

  // Adds the duplex method `method`, whose calls `start` takes over.
  template <class Request, class Response>
  void duplex(std::string_view method, DuplexStarter start) {
    routes_.push_back(Route{"/" + name_ + "/" + std::string(method), limits_, &Request::default_instance(),
                            Response::descriptor(), nullptr, nullptr, nullptr, std::move(start)});
  }

  // Adds the duplex method `method` whose calls carry unary calls to the server's other routes.
  template <class Request, class Response>
  void carry_calls(std::string_view method) {
    routes_.push_back(Route{"/" + name_ + "/" + std::string(method), limits_, &Request::default_instance(),
                            Response::descriptor(), nullptr, nullptr, nullptr, nullptr, /*carries_calls=*/true});
  }

  // Adds the server-streaming method `method` served by the operation Op of `handler`.
  template <auto Op, class H>
  void server_stream(std::string_view method, std::shared_ptr<H> handler) {
    using Traits = detail::StreamOp<decltype(Op)>;
    using Req = typename Traits::Req;
    using Out = typename Traits::Out;
    std::shared_ptr<typename Traits::Handler> target = std::move(handler);
    add(method, Req::default_instance(), Out::descriptor(), nullptr,
        [target](CallContext& call, const google::protobuf::Message& request, StreamSink& sink) {
          ServerWriter<Out> out(sink);
          return ((*target).*Op)(call, static_cast<const Req&>(request), out);
        });
  }

 private:
  void add(std::string_view method, const google::protobuf::Message& request_prototype,
           const google::protobuf::Descriptor* response_type, UnaryInvoker unary, StreamInvoker stream) {
    replace(Route{"/" + name_ + "/" + std::string(method), limits_, &request_prototype, response_type, std::move(unary),
                  std::move(stream), nullptr});
  }
  // Adds `route` in place of any route added before for its path.
  void replace(Route route) {
    std::erase_if(routes_, [&](const Route& added) { return added.path == route.path; });
    routes_.push_back(std::move(route));
  }

  std::string name_;
  MessageLimits limits_;
  std::vector<Route> routes_;
};

}  // namespace zududor::network::grpc_service
