// get, put, merge and delete: one key, sent to the leader of its shard through route_calls_async.
#include <future>
#include <memory>

#include "network/gateway_service/client_checks.h"
#include "network/gateway_service/gateway_service.h"
#include "util/blocking_pool.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::Metadata;
using grpc_service::UnaryAnswer;
using grpc_service::ZududOrClient;

// The client's request as sent to a node: fields the protocol does not know are not passed on
// (route_calls sets the shard id and epoch of each attempt).
template <class Request>
Request for_node(const Request& request) {
  Request out = request;
  out.DiscardUnknownFields();
  return out;
}

// The answer `start` gives its completion, waited for on this thread.
template <class Response, class Start>
grpc_service::RpcResult<Response> wait_for_answer(Start start) {
  // Turns a callback-style call into a blocking one. The completion may run on this thread before
  // start returns or later on another; the future covers both. It has to run exactly once: with no
  // call this thread waits forever, and a second set_value would throw.
  std::promise<UnaryAnswer> answered;
  std::future<UnaryAnswer> answer = answered.get_future();
  start(grpc_service::UnaryCompletion<Response>(grpc_service::AnyUnaryCompletion(
      [&answered](UnaryAnswer result, bool) { answered.set_value(std::move(result)); })));
  UnaryAnswer result = answer.get();
  if (!result) return std::unexpected(std::move(result).error());
  // The answer holds the message under a general type; the cast relies on the completion above
  // having been made for this same Response.
  return std::move(static_cast<Response&>(**result));
}

}  // namespace

// Sends one call on its own, outside any group. The request is copied before this returns, but
// call is held by reference and must live until done has run. Each path ends in done exactly once,
// on this thread or another.
template <class Request, class Response>
void GatewayService::route_point_then(std::string_view label, const std::string& path, CallContext& call,
                                      const Request& request, std::optional<grpc::Status> write_refusal,
                                      Completion<Response> done) {
  // The token is checked before the write refusal is reported, so a caller with a bad token learns
  // only that.
  if (auto refused = check_token(call.metadata())) return done(std::unexpected(std::move(*refused)));
  if (write_refusal) return done(std::unexpected(std::move(*write_refusal)));
  // What the node call uses until it ends; the routed call points into it.
  struct Point {
    Request request;
    Response response;
    Metadata response_metadata;
    RoutedCall routed;
  };
  // On the heap so that its address stays the same when the owning pointer moves into the
  // callback; the routed call keeps pointers to the request, response and metadata inside.
  auto point = std::make_unique<Point>();
  point->request = for_node(request);
  // The key comes from the copy in point, because every attempt reads it again to find the shard,
  // possibly after the client's request is gone.
  point->routed = routed_call(label, path, request.cf(), point->request.key(), node_metadata(Caller::Client, request.key()),
                              point->request, point->response, &point->response_metadata);
  // Taken before point is moved from below; the span still refers to the same heap object
  // afterwards.
  const std::span<RoutedCall> calls(&point->routed, 1);
  auto answer = [&call, point = std::move(point), done = std::move(done)](std::vector<grpc::Status> statuses) mutable {
    if (!statuses.front().ok()) return done(std::unexpected(std::move(statuses.front())));
    // Has to come before done, which hands the response over and may finish the call.
    forward_response_metadata(call, point->response_metadata);
    done(std::move(point->response));
  };
  // route_calls_async does not wait for a catalogue itself, so it is used only once there is one;
  // route_calls below does wait.
  if (metadata_->has_catalogue()) return route_calls_async(calls, std::move(answer));
  // The wait for the first catalogue blocks: it holds a pool thread, never a gRPC one.
  util::BlockingPool::shared().spawn(
      [this, calls, answer = std::move(answer)]() mutable { answer(route_calls(calls)); });
}

// Tries to hand the call to its shard's group. True means done has been or will be answered; false
// means done is untouched and the caller still has to use it, which is why it is taken by
// reference and moved only after the last return of false.
template <class Groups, class In, class ToResponse, class Response>
bool GatewayService::submit_grouped(CallContext& call, Groups& groups, In input, ToResponse to_response,
                                    Completion<Response>& done) {
  // No shard can be resolved yet; the lone route checks the token and then waits for the
  // catalogue.
  if (!metadata_->has_catalogue()) return false;
  if (auto refused = check_token(call.metadata())) {
    done(std::unexpected(std::move(*refused)));
    return true;
  }
  // A call the catalogue cannot route goes alone, to be answered as such.
  auto shard = resolve_shard(input.cf, input.key);
  if (!shard) return false;
  groups.submit(shard->id, std::move(input),
                [to_response, done = std::move(done)](auto output) mutable { done(to_response(std::move(output))); });
  return true;
}

void GatewayService::get_then(CallContext& call, const GetRequest& request, Completion<GetResponse> done) {
  // Static because the routed call reads the path through a pointer at each attempt, which can be
  // after this function has returned.
  static const std::string path = ZududOrClient::path("Get");
  const auto answer = [](RpcResult<GetResponse> got) { return got; };
  if (submit_grouped(call, get_groups_, GroupedGet{request.cf(), request.key()}, answer, done)) return;
  route_point_then("get", path, call, request, std::nullopt, std::move(done));
}

// Groups a put only when it is allowed and small. A refused one takes the lone route, where the
// token check still comes first, so both routes report a bad token ahead of other errors.
void GatewayService::put_then(CallContext& call, const PutRequest& request, Completion<PutResponse> done) {
  static const std::string path = ZududOrClient::path("Put");
  std::optional<grpc::Status> refused = refuse_client_value(request.key(), request.value());
  // Key and value count together, and a sum exactly at the limit is still grouped.
  if (!refused && request.key().size() + request.value().size() <= kMaxGroupedPutBytes) {
    // Copies the strings, so request stays whole for the lone route if grouping is declined.
    GroupedPut put{request.cf(), request.key(), request.value()};
    auto answer = [](grpc::Status status) -> RpcResult<PutResponse> {
      if (!status.ok()) return std::unexpected(std::move(status));
      return PutResponse();
    };
    if (submit_grouped(call, put_groups_, std::move(put), answer, done)) return;
  }
  // The refusal is empty here for a put that was merely too large or could not be grouped.
  route_point_then("put", path, call, request, std::move(refused), std::move(done));
}

void GatewayService::delete_then(CallContext& call, const DeleteRequest& request, Completion<DeleteResponse> done) {
  static const std::string path = ZududOrClient::path("Delete");
  // Deletes are not grouped; only the key is checked, as there is no value.
  route_point_then("delete", path, call, request, refuse_client_write(request.key()), std::move(done));
}

void GatewayService::merge_then(CallContext& call, const MergeRequest& request, Completion<MergeResponse> done) {
  static const std::string path = ZududOrClient::path("Merge");
  route_point_then("merge", path, call, request, refuse_client_value(request.key(), request.value()), std::move(done));
}

grpc_service::RpcResult<GetResponse> GatewayService::get(CallContext& call, const GetRequest& request) {
  // Capturing by reference is fine because this thread waits here until the answer has come.
  return wait_for_answer<GetResponse>([&](auto done) { get_then(call, request, std::move(done)); });
}

// Reads of several keys at once are a node request of the gateway's own front ends (get_many).
grpc_service::RpcResult<MultiGetResponse> GatewayService::multi_get(CallContext&, const MultiGetRequest&) {
  return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, "multi_get: not served to clients; use get");
}

grpc_service::RpcResult<PutResponse> GatewayService::put(CallContext& call, const PutRequest& request) {
  return wait_for_answer<PutResponse>([&](auto done) { put_then(call, request, std::move(done)); });
}

grpc_service::RpcResult<DeleteResponse> GatewayService::delete_(CallContext& call, const DeleteRequest& request) {
  return wait_for_answer<DeleteResponse>([&](auto done) { delete_then(call, request, std::move(done)); });
}

grpc_service::RpcResult<MergeResponse> GatewayService::merge(CallContext& call, const MergeRequest& request) {
  return wait_for_answer<MergeResponse>([&](auto done) { merge_then(call, request, std::move(done)); });
}

// Blocking form that takes the caller's role as an argument and needs no CallContext: it goes
// straight to with_retry, without grouping or a token check here.
grpc_service::RpcResult<GetResponse> GatewayService::route_get(const GetRequest& request, Caller caller) {
  static const std::string path = ZududOrClient::path("Get");
  return with_retry<GetResponse>("get", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                 for_node(request));
}

grpc_service::RpcResult<PutResponse> GatewayService::route_put(const PutRequest& request, Caller caller) {
  static const std::string path = ZududOrClient::path("Put");
  // Unlike put_then, this does not apply refuse_client_value; the role reaches the node through
  // the metadata instead.
  return with_retry<PutResponse>("put", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                 for_node(request));
}

grpc_service::RpcResult<DeleteResponse> GatewayService::route_delete(const DeleteRequest& request, Caller caller) {
  static const std::string path = ZududOrClient::path("Delete");
  return with_retry<DeleteResponse>("delete", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                    for_node(request));
}

grpc_service::RpcResult<MergeResponse> GatewayService::route_merge(const MergeRequest& request, Caller caller) {
  static const std::string path = ZududOrClient::path("Merge");
  return with_retry<MergeResponse>("merge", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                   for_node(request));
}

}  // namespace zududor::network::gateway_service
