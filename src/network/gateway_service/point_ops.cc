// get, put, merge and delete: one key, sent to the leader of its shard through with_retry.
#include "network/gateway_service/client_checks.h"
#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::Metadata;
using grpc_service::ZududOrClient;

// A handler's frame: token check, the refusal of a write (its key's prefix, its size), the
// routed call, and the node's response metadata handed back on success.
template <class Route>
auto serve(std::optional<grpc::Status> token_refusal, std::optional<grpc::Status> write_refusal,
           grpc_service::CallContext& call, Route route) -> decltype(route(static_cast<Metadata*>(nullptr))) {
  if (token_refusal) return std::unexpected(std::move(*token_refusal));
  if (write_refusal) return std::unexpected(std::move(*write_refusal));
  Metadata response_metadata;
  auto result = route(&response_metadata);
  if (result) forward_response_metadata(call, response_metadata);
  return result;
}

// The client's request as sent to a node: fields the protocol does not know are not passed on
// (route_calls sets the shard id and epoch of each attempt).
template <class Request>
Request for_node(const Request& request) {
  Request out = request;
  out.DiscardUnknownFields();
  return out;
}

}  // namespace

grpc_service::RpcResult<GetResponse> GatewayService::get(CallContext& call, const GetRequest& request) {
  return serve(check_token(call.metadata()), std::nullopt, call,
               [&](Metadata* md) { return route_get(request, Caller::Client, md); });
}

// Reads of several keys at once are a node request of the gateway's own front ends (get_many).
grpc_service::RpcResult<MultiGetResponse> GatewayService::multi_get(CallContext&, const MultiGetRequest&) {
  return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, "multi_get: not served to clients; use get");
}

grpc_service::RpcResult<PutResponse> GatewayService::put(CallContext& call, const PutRequest& request) {
  return serve(check_token(call.metadata()), refuse_client_value(request.key(), request.value()), call,
               [&](Metadata* md) { return route_put(request, Caller::Client, md); });
}

grpc_service::RpcResult<DeleteResponse> GatewayService::delete_(CallContext& call, const DeleteRequest& request) {
  return serve(check_token(call.metadata()), refuse_client_write(request.key()), call,
               [&](Metadata* md) { return route_delete(request, Caller::Client, md); });
}

grpc_service::RpcResult<MergeResponse> GatewayService::merge(CallContext& call, const MergeRequest& request) {
  return serve(check_token(call.metadata()), refuse_client_value(request.key(), request.value()), call,
               [&](Metadata* md) { return route_merge(request, Caller::Client, md); });
}

grpc_service::RpcResult<GetResponse> GatewayService::route_get(const GetRequest& request, Caller caller,
                                                               Metadata* response_metadata) {
  static const std::string path = ZududOrClient::path("Get");
  return with_retry<GetResponse>("get", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                 for_node(request), response_metadata);
}

grpc_service::RpcResult<PutResponse> GatewayService::route_put(const PutRequest& request, Caller caller,
                                                               Metadata* response_metadata) {
  static const std::string path = ZududOrClient::path("Put");
  return with_retry<PutResponse>("put", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                 for_node(request), response_metadata);
}

grpc_service::RpcResult<DeleteResponse> GatewayService::route_delete(const DeleteRequest& request, Caller caller,
                                                                     Metadata* response_metadata) {
  static const std::string path = ZududOrClient::path("Delete");
  return with_retry<DeleteResponse>("delete", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                    for_node(request), response_metadata);
}

grpc_service::RpcResult<MergeResponse> GatewayService::route_merge(const MergeRequest& request, Caller caller,
                                                                   Metadata* response_metadata) {
  static const std::string path = ZududOrClient::path("Merge");
  return with_retry<MergeResponse>("merge", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                   for_node(request), response_metadata);
}

}  // namespace zududor::network::gateway_service
