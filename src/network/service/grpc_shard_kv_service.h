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
// The node's own state (its vector indexes and graphs) is not in the shards: it lives in the
// engine's node state (ShardEngine::load_vector_indexes). Once that is open, the service
// answers the vector, vector index, graph index and graph methods from it, as GrpcKvService
// does: a graph created here is recorded in the node state's index catalogue and comes back
// with its nodes and edges after a restart. Vector batch deletes count the distinct ids that
// were present (and, for a bounded id, kept below its bound). Until the node state is open
// (and when it could not be opened) those methods answer UNAVAILABLE "node state is not open".
//
// The agent methods and the write stream are answered by this node's member of the agent group
// (ShardEngine::agent_group, agent_placement.h), as its GroupAgentContext admits them: writes
// at the group's leader only (elsewhere UNAVAILABLE "not leader, hint: {}"), reads behind the
// group's read barrier; the stream relays the writes the group applied to this member (its lag
// status is DATA_LOSS "lagged"). A node without an open member answers UNAVAILABLE "agent
// group is not open on this node". graph_temporal_join always answers UNIMPLEMENTED "graph:
// temporal_join — use gateway" and drop_graph_index "graph: drop_graph_index not yet wired".
//
// Methods not listed here answer UNIMPLEMENTED (unbuilt_methods.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/shard/shard_engine.h"
#include "network/grpc_service/zududor_server.h"
#include "network/service/agent_group.h"
#include "network/service/agent_handlers.h"
#include "network/service/grpc_kv_service.h"
#include "network/service/unbuilt_methods.h"

// The methods a shard-mode node answers from its node state, as GrpcKvService does.
#define ZUDUDOR_NODE_STATE_METHODS(X)                                                         \
  X(vector_put, VectorPutRequest, VectorPutResponse)                                          \
  X(vector_get, VectorGetRequest, VectorGetResponse)                                          \
  X(vector_delete, VectorDeleteRequest, VectorDeleteResponse)                                 \
  X(vector_batch_put, VectorBatchPutRequest, VectorBatchPutResponse)                          \
  X(vector_search, VectorSearchRequest, VectorSearchResponse)                                 \
  X(vector_sample, VectorSampleRequest, VectorSampleResponse)                                 \
  X(vector_train, VectorTrainRequest, VectorTrainResponse)                                    \
  X(create_vector_index, CreateVectorIndexRequest, CreateVectorIndexResponse)                 \
  X(drop_vector_index, DropVectorIndexRequest, DropVectorIndexResponse)                       \
  X(create_graph_index, CreateGraphIndexRequest, CreateGraphIndexResponse)                    \
  X(graph_add_node, GraphAddNodeRequest, GraphAddNodeResponse)                                \
  X(graph_add_edge, GraphAddEdgeRequest, GraphAddEdgeResponse)                                \
  X(graph_query_edges, GraphQueryEdgesRequest, GraphQueryEdgesResponse)                       \
  X(graph_search, GraphSearchRequest, GraphSearchResponse)

namespace zududor::network::service {

class GrpcShardKvService final : public UnbuiltDataPlaneMethods {
 public:
  explicit GrpcShardKvService(std::shared_ptr<engine::shard::ShardEngine> engine) : engine_(std::move(engine)) {}

  // The ZududOr server over a new service holding the engine, without message-size limits.
  // Get, Put, Delete, Merge, BatchWrite and MultiGet are served by their *_then forms.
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
  // get, put, delete_ and merge, asynchronous like batch_write_then and multi_get_then below,
  // with the same answers as the synchronous forms.
  void get_then(CallContext& call, const GetRequest& request, grpc_service::UnaryCompletion<GetResponse> done);
  void put_then(CallContext& call, const PutRequest& request, grpc_service::UnaryCompletion<PutResponse> done);
  void delete_then(CallContext& call, const DeleteRequest& request, grpc_service::UnaryCompletion<DeleteResponse> done);
  void merge_then(CallContext& call, const MergeRequest& request, grpc_service::UnaryCompletion<MergeResponse> done);
  RpcResult<ScanResponse> scan(CallContext& call, const ScanRequest& request) override;
  // The entries routed by their keys and grouped by shard (in the order each shard first
  // comes); each shard's entries are written as one Raft entry of its group, all or nothing.
  // Shards are written one after the other: the first failure ends the call (INTERNAL), the
  // shards before it stay written. The whole request is checked first (operation codes,
  // reserved keys, routing, and the size of each shard's Raft entry: refuse_entry_size,
  // batch_entry.h), so a refused request writes nothing.
  RpcResult<BatchWriteResponse> batch_write(CallContext& call, const BatchWriteRequest& request) override;
  // Each key routed by itself and read as get reads it (ShardEngine::get_many: one read
  // barrier per group); any failure fails the whole request (INTERNAL).
  RpcResult<MultiGetResponse> multi_get(CallContext& call, const MultiGetRequest& request) override;
  // batch_write and multi_get, asynchronous (service_routes.h): no thread waits while the
  // groups propose or confirm their read index; the call is answered from the thread that
  // finishes it (a group's core; a pool thread for the reads). A request touching a shard
  // that is not open yet is served by the synchronous form on a pool thread.
  void batch_write_then(CallContext& call, const BatchWriteRequest& request,
                        grpc_service::UnaryCompletion<BatchWriteResponse> done);
  void multi_get_then(CallContext& call, const MultiGetRequest& request,
                      grpc_service::UnaryCompletion<MultiGetResponse> done);
  RpcResult<DeleteByPrefixResponse> delete_by_prefix(CallContext& call, const DeleteByPrefixRequest& request) override;
  RpcResult<PingResponse> ping(CallContext& call, const PingRequest& request) override;
  // The engine's node id and one ShardStatsProto per open shard (ShardEngine::collect_stats).
  RpcResult<GetNodeStatsResponse> get_node_stats(CallContext& call, const GetNodeStatsRequest& request) override;

#define ZUDUDOR_DECLARE_NODE_STATE_METHOD(operation, Request, Response) \
  RpcResult<Response> operation(CallContext& call, const Request& request) override;
  ZUDUDOR_NODE_STATE_METHODS(ZUDUDOR_DECLARE_NODE_STATE_METHOD)
#undef ZUDUDOR_DECLARE_NODE_STATE_METHOD
#define ZUDUDOR_DECLARE_AGENT_METHOD(operation, handler, access, Request, Response) \
  RpcResult<Response> operation(CallContext& call, const Request& request) override;
  ZUDUDOR_AGENT_METHODS(ZUDUDOR_DECLARE_AGENT_METHOD)
#undef ZUDUDOR_DECLARE_AGENT_METHOD
  RpcResult<VectorBatchDeleteResponse> vector_batch_delete(CallContext& call,
                                                           const VectorBatchDeleteRequest& request) override;
  grpc::Status agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                      grpc_service::ServerWriter<AgentWriteEventProto>& events) override;
  RpcResult<GraphTemporalJoinResponse> graph_temporal_join(CallContext& call,
                                                           const GraphTemporalJoinRequest& request) override;
  RpcResult<DropGraphIndexResponse> drop_graph_index(CallContext& call, const DropGraphIndexRequest& request) override;

 private:
  // A batch's entries grouped by shard, each shard's as one write batch, in the order the
  // shards first come.
  using BatchParts = std::vector<std::pair<std::shared_ptr<KvService>, engine::wal::WriteBatch>>;
  // The parts of a checked request, each key routed by `route`; nothing when `route` gives no
  // service (a shard not open yet, for open_route).
  template <class Route>
  RpcResult<std::optional<BatchParts>> split_batch(const BatchWriteRequest& request, Route route) const;
  // A batch of guarded deletes (only_if_value) grouped by shard, from the Redis endpoint
  // (`access` Reachable) only, every entry such a delete and every shard open here.
  using GuardedParts = std::vector<std::pair<std::shared_ptr<KvService>, std::vector<engine::shard::GuardedDelete>>>;
  RpcResult<GuardedParts> split_guarded(const BatchWriteRequest& request, engine::shard::FrontEndRecords access);

  // Proposes `batch`, one operation on `key` of client family `cf`, when the key's shard is
  // open here and answers `done` with an empty Response once it is applied; a shard still to
  // be opened (which blocks) has `write_now`, the synchronous form, run on a pool thread.
  template <class Response>
  void write_one_then(std::uint32_t cf, std::string_view key, engine::wal::WriteBatch batch,
                      std::move_only_function<RpcResult<Response>()> write_now,
                      grpc_service::UnaryCompletion<Response> done);

  // The engine's open node state, or the UNAVAILABLE status.
  grpc_service::RpcResult<std::shared_ptr<GrpcKvService>> node_state() const;
  // The engine's open member of the agent group, or the UNAVAILABLE status.
  grpc_service::RpcResult<std::shared_ptr<AgentGroup>> agent_group() const;

  std::shared_ptr<engine::shard::ShardEngine> engine_;
};

}  // namespace zududor::network::service
