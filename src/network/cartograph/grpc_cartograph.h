// GrpcCartograph: the catalogue service "zududor.Cartograph" of a catalogue member, over its
// MetadataManager.
//
// Reads answer from this member's catalogue without asking the group (a follower's answers
// may lag the leader's). Changes go through the member's Raft group: at a member that does
// not lead they fail with the group's "not leader, hint: {}" inside an OK answer (`success`
// false), as every other failure of ProposeOp and RegisterNode does; only malformed requests
// get an error status. Training runs the manager's training against the storage nodes.
//
// The change stream (SubscribeShardEvents) first sends the whole catalogue with its position,
// then every operation this member applies after it, each once and in order, with its
// position (ShardEventProto). A subscriber that falls more than the feed's 256 operations
// behind (beyond the stream's 64 queued items) is ended with DATA_LOSS "lagged {} events,
// please reconnect"; a catalogue replaced by a snapshot ends every stream cleanly, so that
// subscribers reconnect and read it anew.
//
// Shared by every call; calls run concurrently.
#pragma once

#include <memory>

#include "metadata/index_training.h"
#include "metadata/manager.h"
#include "network/grpc_service/cartograph_server.h"

namespace zududor::network::cartograph {

class GrpcCartograph final : public grpc_service::CartographHandler {
 public:
  // `training` reaches the storage nodes (NodeTraining unless a test puts its own).
  explicit GrpcCartograph(std::shared_ptr<metadata::MetadataManager> manager,
                          std::shared_ptr<metadata::TrainingBackend> training = nullptr);

  // The Cartograph server over a new service; default message limits (requests of at most
  // 4 MiB, answers unlimited).
  static grpc_service::CartographServer into_server(std::shared_ptr<metadata::MetadataManager> manager,
                                                    std::shared_ptr<metadata::TrainingBackend> training = nullptr);

  using CallContext = grpc_service::CallContext;
  template <class M>
  using RpcResult = grpc_service::RpcResult<M>;

  RpcResult<GetShardsResponse> get_shards(CallContext& call, const GetShardsRequest& request) override;
  RpcResult<GetColumnFamiliesResponse> get_column_families(CallContext& call,
                                                           const GetColumnFamiliesRequest& request) override;
  // INVALID_ARGUMENT "invalid op json: {}" for op_json that is no operation.
  RpcResult<ProposeMetadataOpResponse> propose_op(CallContext& call, const ProposeMetadataOpRequest& request) override;
  RpcResult<GetShardForKeyResponse> get_shard_for_key(CallContext& call, const GetShardForKeyRequest& request) override;
  // INVALID_ARGUMENT "missing node info" without a node.
  RpcResult<RegisterNodeResponse> register_node(CallContext& call, const RegisterNodeRequest& request) override;
  RpcResult<ReportNodeStatsResponse> report_node_stats(CallContext& call,
                                                       const ReportNodeStatsRequest& request) override;
  // INTERNAL "train_vector_index: {}" / "train_coarse_routing: {}" on any failure.
  RpcResult<TrainVectorIndexResponse> train_vector_index(CallContext& call,
                                                         const TrainVectorIndexRequest& request) override;
  RpcResult<TrainCoarseRoutingResponse> train_coarse_routing(CallContext& call,
                                                             const TrainCoarseRoutingRequest& request) override;

  grpc::Status subscribe_shard_events(CallContext& call, const SubscribeShardEventsRequest& request,
                                      grpc_service::ServerWriter<ShardEventProto>& events) override;

 private:
  std::shared_ptr<metadata::MetadataManager> manager_;
  std::shared_ptr<metadata::TrainingBackend> training_;
};

}  // namespace zududor::network::cartograph
