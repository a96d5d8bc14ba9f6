// GrpcShardKvService: the data-plane service "zududor.ZududOr" of a storage node in shard
// mode, over the node's ShardEngine.
//
// Every key-value request first passes the shard-epoch check (validate_epoch), then goes
// through the engine: single keys route to the hosting shard, scans and prefix deletes cover
// the hosted shards of the family that meet the request (or the one shard a request names).
// Statuses are those of GrpcKvService (grpc_kv_service.h), plus FAILED_PRECONDITION for a
// stale epoch and INTERNAL "Invalid argument: ..." for routing failures. No handler records
// request metrics.
//
// Methods not listed here answer UNIMPLEMENTED (unbuilt_methods.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/shard/shard_engine.h"
#include "network/grpc_service/zududor_server.h"
#include "network/service/unbuilt_methods.h"

namespace zududor::network::service {

class GrpcShardKvService final : public UnbuiltDataPlaneMethods {
 public:
  explicit GrpcShardKvService(std::shared_ptr<engine::shard::ShardEngine> engine) : engine_(std::move(engine)) {}

  // The ZududOr server over a new service holding the engine, without message-size limits.
  static grpc_service::ZududOrServer into_server(std::shared_ptr<engine::shard::ShardEngine> engine);

  // Passes when the epoch is 0, when the local catalogue does not know the shard, or when the
  // shard's epoch there is the same; otherwise FAILED_PRECONDITION "shard moved: shard {} epoch
  // {} != request epoch {}" (shard id, the catalogue's epoch, the request's).
  std::optional<grpc::Status> validate_epoch(std::uint64_t shard_id, std::uint64_t shard_epoch) const;

  using CallContext = grpc_service::CallContext;
  template <class M>
  using RpcResult = grpc_service::RpcResult<M>;

  RpcResult<GetResponse> get(CallContext& call, const GetRequest& request) override;
  RpcResult<PutResponse> put(CallContext& call, const PutRequest& request) override;
  RpcResult<DeleteResponse> delete_(CallContext& call, const DeleteRequest& request) override;
  RpcResult<MergeResponse> merge(CallContext& call, const MergeRequest& request) override;
  RpcResult<ScanResponse> scan(CallContext& call, const ScanRequest& request) override;
  // Entry after entry, each routed by its own key and written as its own Raft entry; the
  // first failure ends the call (INTERNAL), the entries before it stay written. The whole
  // request is checked first (operation codes, reserved keys), so a refused request writes
  // nothing.
  RpcResult<BatchWriteResponse> batch_write(CallContext& call, const BatchWriteRequest& request) override;
  RpcResult<DeleteByPrefixResponse> delete_by_prefix(CallContext& call, const DeleteByPrefixRequest& request) override;
  RpcResult<PingResponse> ping(CallContext& call, const PingRequest& request) override;
  // The engine's node id and one ShardStatsProto per open shard (ShardEngine::collect_stats).
  RpcResult<GetNodeStatsResponse> get_node_stats(CallContext& call, const GetNodeStatsRequest& request) override;

 private:
  std::shared_ptr<engine::shard::ShardEngine> engine_;
};

}  // namespace zududor::network::service
