/*
 * Turns key-value, ping and node-stats calls into operations on one shared KvService, and their
 * outcomes into response messages or gRPC statuses. Mutations are checked against the protected
 * families, and where they name keys against the reserved-key rules, before the write call, so a
 * refused request changes nothing. The point reads and the writes run inside metered, which wraps
 * the checks as well as the work. open builds the service in a fixed order: protect the record
 * families, open the agent managers, then construct; into_server wraps the result for serving.
 */
#include "network/service/grpc_kv_service.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "metrics/metrics.h"
#include "network/service/batch_entry.h"
#include "network/service/kv_messages.h"
#include "network/service/node_stats.h"
#include "raft/entry_kind.h"

namespace zududor::network::service {
namespace {

using grpc_service::RpcResult;

// Runs `work` (which returns an RpcResult) as the metered handler of `method`.
template <class F>
auto metered(std::string_view method, F&& work) -> decltype(work()) {
  // Counted before the work starts, so a call still in progress is already in the total.
  metrics::RPC_REQUESTS_TOTAL.with({method}).Increment();
  // steady_clock is monotonic: a change of the wall clock during the call cannot give a negative
  // or inflated duration.
  const auto start = std::chrono::steady_clock::now();
  auto outcome = work();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  metrics::RPC_DURATION_SECONDS.with({method}).Observe(elapsed.count());
  // The handlers do their validation inside `work`, so a refused put adds one to the requests, one
  // duration sample and one to the errors. A get of an absent key is a success and leaves the
  // errors alone.
  if (!outcome) metrics::RPC_ERRORS_TOTAL.with({method}).Increment();
  return outcome;
}

// Response cannot be deduced from the argument, so callers name it. Success becomes a
// default-constructed message, which suits writes that have nothing to report beyond having
// succeeded.
template <class Response>
RpcResult<Response> answer(const Status& status) {
  if (!status) return std::unexpected(write_error(status.error()));
  return Response();
}

// INVALID_ARGUMENT with the service's refusal of a client write to a family that holds the
// agent's own records.
std::optional<grpc::Status> refuse_family(const KvService& kv, std::uint32_t cf) {
  // Success means the family is open to clients. It is turned into nullopt so that handlers can
  // return from inside `if (auto refused = ...)`.
  const Status allowed = kv.refuse_protected_family(cf);
  if (allowed) return std::nullopt;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, allowed.error().message());
}

}  // namespace

std::expected<std::shared_ptr<GrpcKvService>, std::string> GrpcKvService::open(
    std::shared_ptr<KvService> kv, std::shared_ptr<IndexCatalogue> catalogue,
    std::optional<std::filesystem::path> vector_data_dir) {
  // The vector handlers dereference vector_manager() without a test of their own, so its presence
  // is settled here, once.
  if (!kv->vector_manager()) return std::unexpected("the key-value service has no vector index manager");
  auto families = open_node_families(*kv->db());
  if (!families) return std::unexpected(fmt::format("failed to open the agent record families: {}", families.error()));
  // Done before the service exists, so no client write can come through it while the record
  // families are still unprotected. refuse_family relies on this registration.
  kv->protect_families(families->record_families());
  // kv is passed without a move because the constructor call below still needs it.
  auto agents = GroupAgentContext::open(kv, *families);
  if (!agents) return std::unexpected(std::move(agents).error());
  return std::make_shared<GrpcKvService>(std::move(kv), std::move(*agents), std::move(catalogue),
                                         std::move(vector_data_dir));
}

grpc_service::ZududOrServer GrpcKvService::into_server(std::shared_ptr<GrpcKvService> service) {
  return grpc_service::ZududOrServer(std::move(service), grpc_service::MessageLimits::unlimited());
}

RpcResult<GetResponse> GrpcKvService::get(CallContext&, const GetRequest& request) {
  return metered("get", [&]() -> RpcResult<GetResponse> {
    // The result has two layers: the outer one carries an engine error, the inner optional says
    // whether the key exists. A stored empty string therefore answers found = true with an empty
    // value, unlike an absent key.
    auto value = kv_->get(request.cf(), request.key());
    if (!value) return std::unexpected(internal_error(value.error()));
    GetResponse response;
    response.set_found(value->has_value());
    if (*value) response.set_value(std::move(**value));
    return response;
  });
}

RpcResult<MultiGetResponse> GrpcKvService::multi_get(CallContext&, const MultiGetRequest& request) {
  return metered("multi_get", [&]() -> RpcResult<MultiGetResponse> {
    MultiGetResponse response;
    response.mutable_values()->Reserve(request.keys_size());
    // One answer is added per requested key, in request order, so clients match them by position
    // and a repeated key is answered twice. The first engine error drops the answers gathered so
    // far and fails the whole call.
    for (const KeyRef& key : request.keys()) {
      auto value = kv_->get(key.cf(), key.key());
      if (!value) return std::unexpected(internal_error(value.error()));
      GetResponse* out = response.add_values();
      out->set_found(value->has_value());
      if (*value) out->set_value(std::move(**value));
    }
    return response;
  });
}

RpcResult<PutResponse> GrpcKvService::put(CallContext& call, const PutRequest& request) {
  return metered("put", [&]() -> RpcResult<PutResponse> {
    // The key and value are judged before the family, so a request that breaks both rules gets the
    // status of the first.
    if (auto refused = refuse_client_value(request.key(), request.value(), front_end_access(call.metadata()))) return std::unexpected(*refused);
    if (auto refused = refuse_family(*kv_, request.cf())) return std::unexpected(*refused);
    return answer<PutResponse>(kv_->put(request.cf(), request.key(), request.value()));
  });
}

RpcResult<DeleteResponse> GrpcKvService::delete_(CallContext& call, const DeleteRequest& request) {
  return metered("delete", [&]() -> RpcResult<DeleteResponse> {
    if (auto refused = refuse_client_key(request.key(), front_end_access(call.metadata()))) return std::unexpected(*refused);
    if (auto refused = refuse_family(*kv_, request.cf())) return std::unexpected(*refused);
    return answer<DeleteResponse>(kv_->delete_(request.cf(), request.key()));
  });
}

RpcResult<MergeResponse> GrpcKvService::merge(CallContext& call, const MergeRequest& request) {
  return metered("merge", [&]() -> RpcResult<MergeResponse> {
    if (auto refused = refuse_client_value(request.key(), request.value(), front_end_access(call.metadata()))) return std::unexpected(*refused);
    if (auto refused = refuse_family(*kv_, request.cf())) return std::unexpected(*refused);
    return answer<MergeResponse>(kv_->merge(request.cf(), request.key(), request.value()));
  });
}

RpcResult<ScanResponse> GrpcKvService::scan(CallContext& call, const ScanRequest& request) {
  // The caller's access goes into the scan itself, because the keys it will meet are not known
  // beforehand and cannot be checked here.
  auto page = kv_->scan(request.cf(), request.prefix(), request.cursor(), request.limit(), front_end_access(call.metadata()));
  if (!page) return std::unexpected(internal_error(page.error()));
  return scan_response(std::move(*page));
}

RpcResult<BatchWriteResponse> GrpcKvService::batch_write(CallContext& call, const BatchWriteRequest& request) {
  return metered("batch_write", [&]() -> RpcResult<BatchWriteResponse> {
    if (auto refused = refuse_batch(request, front_end_access(call.metadata()))) return std::unexpected(*refused);
    engine::wal::WriteBatch batch;
    // The loop only fills the local batch; the database is first touched by the write at the end.
    // A refusal at the third entry therefore leaves the first two unwritten.
    for (const WriteEntry& entry : request.entries()) {
      if (auto refused = refuse_family(*kv_, entry.cf())) return std::unexpected(*refused);
      if (entry.only_if_value()) {
        // Only a shard group's state machine applies them; taken as plain deletes they would
        // remove whatever the key holds.
        return std::unexpected(
            grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "guarded deletes are served by storage nodes in shard mode"));
      }
      append_entry(batch, entry.cf(), entry);
    }
    // The weight is that of the Raft entry made from the batch, not of the bare encoding, and it
    // is taken once the batch is complete.
    if (auto refused = refuse_entry_size(raft::batch_entry_size(batch.encoded_size()))) {
      return std::unexpected(std::move(*refused));
    }
    return answer<BatchWriteResponse>(kv_->write(batch));
  });
}

RpcResult<DeleteByPrefixResponse> GrpcKvService::delete_by_prefix(CallContext& call, const DeleteByPrefixRequest& request) {
  return metered("delete_by_prefix", [&]() -> RpcResult<DeleteByPrefixResponse> {
    // Only the family can be refused up front. Which keys under the prefix may go is left to the
    // KvService, which is given the caller's access.
    if (auto refused = refuse_family(*kv_, request.cf())) return std::unexpected(*refused);
    auto deleted = kv_->delete_by_prefix(request.cf(), request.prefix(), front_end_access(call.metadata()));
    if (!deleted) return std::unexpected(internal_error(deleted.error()));
    DeleteByPrefixResponse response;
    response.set_deleted(*deleted);
    return response;
  });
}

RpcResult<PingResponse> GrpcKvService::ping(CallContext&, const PingRequest&) {
  PingResponse response;
  response.set_message("PONG");
  return response;
}

RpcResult<GetNodeStatsResponse> GrpcKvService::get_node_stats(CallContext&, const GetNodeStatsRequest&) {
  return node_stats_response(0, {{0, kv_->db()->get_stats()}}, collect_system_stats());
}

}  // namespace zududor::network::service
