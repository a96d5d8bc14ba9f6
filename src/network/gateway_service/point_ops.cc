// get, put, merge and delete: one key, sent to the leader of its shard through route_calls_async.
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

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
  std::promise<UnaryAnswer> answered;
  std::future<UnaryAnswer> answer = answered.get_future();
  start(grpc_service::UnaryCompletion<Response>(grpc_service::AnyUnaryCompletion(
      [&answered](UnaryAnswer result, bool) { answered.set_value(std::move(result)); })));
  UnaryAnswer result = answer.get();
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(static_cast<Response&>(**result));
}

}  // namespace

template <class Request, class Response>
void GatewayService::route_point_then(std::string_view label, const std::string& path, CallContext& call,
                                      const Request& request, std::optional<grpc::Status> write_refusal,
                                      Completion<Response> done) {
  if (auto refused = check_token(call.metadata())) return done(std::unexpected(std::move(*refused)));
  if (write_refusal) return done(std::unexpected(std::move(*write_refusal)));
  // What the node call uses until it ends; the routed call points into it.
  struct Point {
    Request request;
    Response response;
    Metadata response_metadata;
    RoutedCall routed;
  };
  auto point = std::make_unique<Point>();
  point->request = for_node(request);
  point->routed = routed_call(label, path, request.cf(), point->request.key(), node_metadata(Caller::Client, request.key()),
                              point->request, point->response, &point->response_metadata);
  const std::span<RoutedCall> calls(&point->routed, 1);
  auto answer = [&call, point = std::move(point), done = std::move(done)](std::vector<grpc::Status> statuses) mutable {
    if (!statuses.front().ok()) return done(std::unexpected(std::move(statuses.front())));
    forward_response_metadata(call, point->response_metadata);
    done(std::move(point->response));
  };
  if (metadata_->has_catalogue()) return route_calls_async(calls, std::move(answer));
  // The wait for the first catalogue blocks: it holds a pool thread, never a gRPC one.
  util::BlockingPool::shared().spawn(
      [this, calls, answer = std::move(answer)]() mutable { answer(route_calls(calls)); });
}

void GatewayService::get_then(CallContext& call, const GetRequest& request, Completion<GetResponse> done) {
  static const std::string path = ZududOrClient::path("Get");
  route_point_then("get", path, call, request, std::nullopt, std::move(done));
}

void GatewayService::put_then(CallContext& call, const PutRequest& request, Completion<PutResponse> done) {
  static const std::string path = ZududOrClient::path("Put");
  std::optional<grpc::Status> refused = refuse_client_value(request.key(), request.value());
  if (!refused && metadata_->has_catalogue() && PutGroups::takes(request.key().size() + request.value().size())) {
    if (auto bad_token = check_token(call.metadata())) return done(std::unexpected(std::move(*bad_token)));
    // A put the catalogue cannot route goes alone, to be answered as such.
    if (auto shard = resolve_shard(request.cf(), request.key())) {
      put_groups_.submit(shard->id, GroupedPut{request.cf(), request.key(), request.value()},
                         [done = std::move(done)](grpc::Status status) mutable {
                           if (!status.ok()) return done(std::unexpected(std::move(status)));
                           done(PutResponse());
                         });
      return;
    }
  }
  route_point_then("put", path, call, request, std::move(refused), std::move(done));
}

namespace {

// A group's write failed before any of it was written, because one of its keys is routed
// elsewhere by now: the shard split or moved (the gateway retried it at the first key's shard
// already), or a node does not host a key's shard.
bool refused_for_placement(const grpc::Status& status) {
  const std::string& text = status.error_message();
  return text.find("shard split") != std::string::npos || text.find("shard moved") != std::string::npos ||
         text.starts_with("Invalid argument: ");
}

// The statuses of a group written again one put at a time.
struct PutsAlone {
  std::mutex mutex;
  std::vector<grpc::Status> statuses;
  std::size_t waiting = 0;
  PutGroups::WriteDone done;

  void answered(std::size_t i, grpc::Status status) {
    std::unique_lock lock(mutex);
    statuses[i] = std::move(status);
    if (--waiting > 0) return;
    lock.unlock();
    done(std::move(statuses));
  }
};

}  // namespace

void GatewayService::write_put_group(std::span<const GroupedPut> puts, PutGroups::WriteDone done) {
  static const std::string path = ZududOrClient::path("BatchWrite");
  // What the node call uses until it ends; the routed call points into it.
  struct Group {
    BatchWriteRequest request;
    BatchWriteResponse response;
    RoutedCall routed;
  };
  auto group = std::make_unique<Group>();
  group->request.mutable_entries()->Reserve(static_cast<int>(puts.size()));
  for (const GroupedPut& put : puts) {
    WriteEntry* entry = group->request.add_entries();
    entry->set_cf(put.cf);
    entry->set_key(put.key);
    entry->set_value(put.value);
  }
  const WriteEntry& first = group->request.entries(0);
  group->routed = routed_call("put", path, first.cf(), first.key(), node_metadata(Caller::Client, first.key()),
                              group->request, group->response);
  const std::span<RoutedCall> calls(&group->routed, 1);
  route_calls_async(calls, [this, puts, group = std::move(group),
                            done = std::move(done)](std::vector<grpc::Status> statuses) mutable {
    grpc::Status status = std::move(statuses.front());
    if (status.ok() || puts.size() == 1 || !refused_for_placement(status)) {
      return done(std::vector<grpc::Status>(puts.size(), status));
    }
    auto alone = std::make_shared<PutsAlone>();
    alone->statuses.resize(puts.size());
    alone->waiting = puts.size();
    alone->done = std::move(done);
    for (std::size_t i = 0; i < puts.size(); ++i) {
      write_put_group(puts.subspan(i, 1),
                      [alone, i](std::vector<grpc::Status> own) { alone->answered(i, std::move(own.front())); });
    }
  });
}

void GatewayService::delete_then(CallContext& call, const DeleteRequest& request, Completion<DeleteResponse> done) {
  static const std::string path = ZududOrClient::path("Delete");
  route_point_then("delete", path, call, request, refuse_client_write(request.key()), std::move(done));
}

void GatewayService::merge_then(CallContext& call, const MergeRequest& request, Completion<MergeResponse> done) {
  static const std::string path = ZududOrClient::path("Merge");
  route_point_then("merge", path, call, request, refuse_client_value(request.key(), request.value()), std::move(done));
}

grpc_service::RpcResult<GetResponse> GatewayService::get(CallContext& call, const GetRequest& request) {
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

grpc_service::RpcResult<GetResponse> GatewayService::route_get(const GetRequest& request, Caller caller) {
  static const std::string path = ZududOrClient::path("Get");
  return with_retry<GetResponse>("get", path, request.cf(), request.key(), node_metadata(caller, request.key()),
                                 for_node(request));
}

grpc_service::RpcResult<PutResponse> GatewayService::route_put(const PutRequest& request, Caller caller) {
  static const std::string path = ZududOrClient::path("Put");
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
