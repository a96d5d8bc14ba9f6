// GrpcKvService: the data-plane service "zududor.ZududOr" of a storage node in standalone or
// cluster mode, over the node's one KvService (its database and its Raft group).
//
// Key-value handlers answer with the statuses below; every engine error is INTERNAL with the
// error's display text ("Other: not leader, hint: {}" at a member that does not lead).
// Writes of a reserved key, and batches with an unknown operation code, are refused with
// INVALID_ARGUMENT before anything is written; scans and prefix deletes pass over reserved
// keys. The six write and point-read methods (get,
// put, delete, merge, batch_write, delete_by_prefix) record the request metrics
// zududor_rpc_requests_total, zududor_rpc_errors_total and zududor_rpc_duration_seconds by
// method; scan, ping and get_node_stats record none. shard_id and shard_epoch are ignored.
//
// Methods not listed here answer UNIMPLEMENTED (unbuilt_methods.h).
#pragma once

#include <memory>

#include "network/grpc_service/zududor_server.h"
#include "network/service/kv_service.h"
#include "network/service/unbuilt_methods.h"

namespace zududor::network::service {

class GrpcKvService final : public UnbuiltDataPlaneMethods {
 public:
  explicit GrpcKvService(std::shared_ptr<KvService> kv) : kv_(std::move(kv)) {}

  // The ZududOr server over the service, without message-size limits.
  static grpc_service::ZududOrServer into_server(std::shared_ptr<GrpcKvService> service);

  using CallContext = grpc_service::CallContext;
  template <class M>
  using RpcResult = grpc_service::RpcResult<M>;

  // found false and an empty value for an absent key.
  RpcResult<GetResponse> get(CallContext& call, const GetRequest& request) override;
  RpcResult<PutResponse> put(CallContext& call, const PutRequest& request) override;
  RpcResult<DeleteResponse> delete_(CallContext& call, const DeleteRequest& request) override;
  RpcResult<MergeResponse> merge(CallContext& call, const MergeRequest& request) override;
  // KvService::scan; has_more exactly when next_cursor is set; partial_failure false.
  RpcResult<ScanResponse> scan(CallContext& call, const ScanRequest& request) override;
  // The whole request as one batch and one Raft entry: all of it is applied, or none.
  RpcResult<BatchWriteResponse> batch_write(CallContext& call, const BatchWriteRequest& request) override;
  // Replicated through the group (KvService::delete_by_prefix).
  RpcResult<DeleteByPrefixResponse> delete_by_prefix(CallContext& call, const DeleteByPrefixRequest& request) override;
  // "PONG".
  RpcResult<PingResponse> ping(CallContext& call, const PingRequest& request) override;
  // node_id 0 and one ShardStatsProto with shard_id 0: the database's column families.
  RpcResult<GetNodeStatsResponse> get_node_stats(CallContext& call, const GetNodeStatsRequest& request) override;

  const std::shared_ptr<KvService>& kv() const { return kv_; }

 private:
  std::shared_ptr<KvService> kv_;
};

}  // namespace zududor::network::service
