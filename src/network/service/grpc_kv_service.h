// GrpcKvService: the data-plane service "zududor.ZududOr" of a storage node in standalone or
// cluster mode, over the node's one KvService (its database and its Raft group).
//
// Key-value handlers answer with the statuses below; every engine error is INTERNAL with the
// error's display text ("Other: not leader, hint: {}" at a member that does not lead).
// Writes of a reserved key, and batches with an unknown operation code, are refused with
// INVALID_ARGUMENT before anything is written; scans and prefix deletes pass over reserved
// keys. Writes, batches and prefix deletes in a family of the agent's own records (KvService::
// protect_families) are refused with INVALID_ARGUMENT "column family {} holds the agent's own
// records"; reads and scans of it are answered. The seven write and point-read methods (get,
// multi_get, put, delete, merge, batch_write, delete_by_prefix) record the request metrics
// zududor_rpc_requests_total, zududor_rpc_errors_total and zududor_rpc_duration_seconds by
// method; scan, ping and get_node_stats record none. shard_id and shard_epoch are ignored.
//
// Vectors (the KvService's manager, which the group's state machine applies vector entries
// to): writes go through KvService::vector_write, one batched Raft entry; an unknown index is
// NOT_FOUND, and a vector of the wrong length or a write too large for one Raft entry
// INVALID_ARGUMENT, before anything is proposed;
// Raft's refusals are INTERNAL "Other: {}". A put answers the version the batcher gave its
// vector (a batch put one per entry), a get the version of the vector it found; a delete with
// older_than (one bound per id for a batch, batch_delete_bounds.h) removes only a copy kept
// below it. Reads, sampling and training act on the local manager, their refusals INTERNAL
// with the manager's text.
//
// Indexes: creation and removal act on this node only (index_requests.h for the statuses).
// Each accepted creation is recorded in the node's IndexCatalogue before it is answered, so a
// restarted node has its indexes and graphs again. A vector index's record is removed before
// the index is dropped; when the catalogue cannot be rewritten the removal is answered INTERNAL
// and the index stays as it was. drop_graph_index is UNIMPLEMENTED "graph:
// drop_graph_index not yet wired".
//
// Graphs: NOT_FOUND "graph '{}' not found" for an unknown name; records are written with
// KvService::write (one Raft entry per request); edge queries and temporal joins read the
// database through its full read path and keep only the request's edge type when one is
// given.
//
// Agent state (agent_handlers.h): the managers write through the Raft group (write_trusted),
// so an acknowledged agent write survives a crash, and are kept in step with what the group
// applied to this member (group_agent_context.h); the write stream follows the database's
// writes and ends with DATA_LOSS "subscriber lagged behind" for a subscriber that fell behind.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "network/grpc_service/zududor_server.h"
#include "network/service/agent_handlers.h"
#include "network/service/group_agent_context.h"
#include "network/service/index_catalogue.h"
#include "network/service/kv_service.h"
#include "network/service/unbuilt_methods.h"

namespace zududor::network::service {

class GrpcKvService final : public UnbuiltDataPlaneMethods {
 public:
  GrpcKvService(std::shared_ptr<KvService> kv, std::shared_ptr<GroupAgentContext> agents,
                std::shared_ptr<IndexCatalogue> catalogue, std::optional<std::filesystem::path> vector_data_dir)
      : kv_(std::move(kv)),
        agents_(std::move(agents)),
        catalogue_(std::move(catalogue)),
        vector_data_dir_(std::move(vector_data_dir)) {}

  // The service over `kv` (which must have its vector index manager), with the agent managers
  // opened over its database in the layout open_node_families picks (call it once the
  // database holds what its log replays) and writing through its Raft group; client writes
  // to the agent's record families are refused. SpFreshLsm indexes keep their stores under
  // `vector_data_dir` (none: they are refused). Fails with "failed to open the agent record
  // families: {}" or the texts of AgentContext::open.
  static std::expected<std::shared_ptr<GrpcKvService>, std::string> open(
      std::shared_ptr<KvService> kv, std::shared_ptr<IndexCatalogue> catalogue,
      std::optional<std::filesystem::path> vector_data_dir = std::nullopt);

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
  // The whole request as one batch and one Raft entry: all of it is applied, or none. A batch
  // too large for one Raft entry is refused first (refuse_entry_size, batch_entry.h).
  RpcResult<BatchWriteResponse> batch_write(CallContext& call, const BatchWriteRequest& request) override;
  RpcResult<MultiGetResponse> multi_get(CallContext& call, const MultiGetRequest& request) override;
  // Replicated through the group (KvService::delete_by_prefix).
  RpcResult<DeleteByPrefixResponse> delete_by_prefix(CallContext& call, const DeleteByPrefixRequest& request) override;
  // "PONG".
  RpcResult<PingResponse> ping(CallContext& call, const PingRequest& request) override;
  // node_id 0 and one ShardStatsProto with shard_id 0: the database's column families.
  RpcResult<GetNodeStatsResponse> get_node_stats(CallContext& call, const GetNodeStatsRequest& request) override;

  // ---- vectors (grpc_kv_vector.cc) ----
  RpcResult<VectorPutResponse> vector_put(CallContext& call, const VectorPutRequest& request) override;
  RpcResult<VectorGetResponse> vector_get(CallContext& call, const VectorGetRequest& request) override;
  RpcResult<VectorDeleteResponse> vector_delete(CallContext& call, const VectorDeleteRequest& request) override;
  RpcResult<VectorBatchPutResponse> vector_batch_put(CallContext& call, const VectorBatchPutRequest& request) override;
  RpcResult<VectorBatchDeleteResponse> vector_batch_delete(CallContext& call,
                                                           const VectorBatchDeleteRequest& request) override;
  RpcResult<VectorSearchResponse> vector_search(CallContext& call, const VectorSearchRequest& request) override;
  RpcResult<VectorSampleResponse> vector_sample(CallContext& call, const VectorSampleRequest& request) override;
  RpcResult<VectorTrainResponse> vector_train(CallContext& call, const VectorTrainRequest& request) override;
  RpcResult<CreateVectorIndexResponse> create_vector_index(CallContext& call,
                                                           const CreateVectorIndexRequest& request) override;
  RpcResult<DropVectorIndexResponse> drop_vector_index(CallContext& call, const DropVectorIndexRequest& request) override;

  // ---- graphs (grpc_kv_graph.cc) ----
  RpcResult<CreateGraphIndexResponse> create_graph_index(CallContext& call,
                                                         const CreateGraphIndexRequest& request) override;
  RpcResult<DropGraphIndexResponse> drop_graph_index(CallContext& call, const DropGraphIndexRequest& request) override;
  RpcResult<GraphAddNodeResponse> graph_add_node(CallContext& call, const GraphAddNodeRequest& request) override;
  RpcResult<GraphAddEdgeResponse> graph_add_edge(CallContext& call, const GraphAddEdgeRequest& request) override;
  RpcResult<GraphQueryEdgesResponse> graph_query_edges(CallContext& call,
                                                       const GraphQueryEdgesRequest& request) override;
  RpcResult<GraphSearchResponse> graph_search(CallContext& call, const GraphSearchRequest& request) override;
  RpcResult<GraphTemporalJoinResponse> graph_temporal_join(CallContext& call,
                                                           const GraphTemporalJoinRequest& request) override;

  // ---- agent state (grpc_kv_agent.cc) ----
#define ZUDUDOR_DECLARE_AGENT_METHOD(operation, handler, access, Request, Response) \
  RpcResult<Response> operation(CallContext& call, const Request& request) override;
  ZUDUDOR_AGENT_METHODS(ZUDUDOR_DECLARE_AGENT_METHOD)
#undef ZUDUDOR_DECLARE_AGENT_METHOD
  grpc::Status agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                      grpc_service::ServerWriter<AgentWriteEventProto>& events) override;

  const std::shared_ptr<KvService>& kv() const { return kv_; }

 private:
  std::shared_ptr<KvService> kv_;
  std::shared_ptr<GroupAgentContext> agents_;
  std::shared_ptr<IndexCatalogue> catalogue_;  // none: creations are not recorded
  std::optional<std::filesystem::path> vector_data_dir_;
  // Serialises graph creations (create_graph_index clears the leftovers of failed ones).
  std::mutex graph_creation_mutex_;
};

}  // namespace zududor::network::service
