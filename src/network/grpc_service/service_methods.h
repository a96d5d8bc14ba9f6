// The method tables of the services of package zududor, one row per unary method:
//   X(Method, operation, RequestMessage, ResponseMessage)
// Method is the name in the gRPC path ("/zududor.ZududOr/Get"), operation the name of the
// handler operation and of the client method that carry it. The one server-streaming method
// of a service is not in its table; each frame adds it by hand.
//
// The service frames, the handler interfaces and the clients are generated from these
// tables, so a method is added in one place.
#pragma once

#include "zududor.pb.h"

// ZududOr, the data-plane service: 42 unary methods and AgentSubscribeWrites
// (AgentSubscribeWritesRequest -> stream of AgentWriteEventProto). The operation of Delete is
// delete_, the keyword being taken.
#define ZUDUDOR_DATA_PLANE_UNARY_METHODS(X)                                                 \
  X(Get, get, GetRequest, GetResponse)                                                     \
  X(Put, put, PutRequest, PutResponse)                                                     \
  X(Delete, delete_, DeleteRequest, DeleteResponse)                                        \
  X(Merge, merge, MergeRequest, MergeResponse)                                             \
  X(Scan, scan, ScanRequest, ScanResponse)                                                 \
  X(BatchWrite, batch_write, BatchWriteRequest, BatchWriteResponse)                        \
  X(MultiGet, multi_get, MultiGetRequest, MultiGetResponse)                                \
  X(DeleteByPrefix, delete_by_prefix, DeleteByPrefixRequest, DeleteByPrefixResponse)       \
  X(Ping, ping, PingRequest, PingResponse)                                                 \
  X(GetNodeStats, get_node_stats, GetNodeStatsRequest, GetNodeStatsResponse)               \
  X(VectorPut, vector_put, VectorPutRequest, VectorPutResponse)                            \
  X(VectorGet, vector_get, VectorGetRequest, VectorGetResponse)                            \
  X(VectorDelete, vector_delete, VectorDeleteRequest, VectorDeleteResponse)                \
  X(VectorBatchPut, vector_batch_put, VectorBatchPutRequest, VectorBatchPutResponse)       \
  X(VectorBatchDelete, vector_batch_delete, VectorBatchDeleteRequest, VectorBatchDeleteResponse) \
  X(VectorSearch, vector_search, VectorSearchRequest, VectorSearchResponse)                \
  X(VectorSample, vector_sample, VectorSampleRequest, VectorSampleResponse)                \
  X(VectorTrain, vector_train, VectorTrainRequest, VectorTrainResponse)                    \
  X(CreateVectorIndex, create_vector_index, CreateVectorIndexRequest, CreateVectorIndexResponse) \
  X(DropVectorIndex, drop_vector_index, DropVectorIndexRequest, DropVectorIndexResponse)   \
  X(GraphAddNode, graph_add_node, GraphAddNodeRequest, GraphAddNodeResponse)               \
  X(GraphAddEdge, graph_add_edge, GraphAddEdgeRequest, GraphAddEdgeResponse)               \
  X(GraphQueryEdges, graph_query_edges, GraphQueryEdgesRequest, GraphQueryEdgesResponse)   \
  X(GraphSearch, graph_search, GraphSearchRequest, GraphSearchResponse)                    \
  X(GraphTemporalJoin, graph_temporal_join, GraphTemporalJoinRequest, GraphTemporalJoinResponse) \
  X(CreateGraphIndex, create_graph_index, CreateGraphIndexRequest, CreateGraphIndexResponse) \
  X(DropGraphIndex, drop_graph_index, DropGraphIndexRequest, DropGraphIndexResponse)       \
  X(AgentFork, agent_fork, AgentForkRequest, AgentForkResponse)                            \
  X(AgentMergeBranch, agent_merge_branch, AgentMergeBranchRequest, AgentMergeBranchResponse) \
  X(AgentDiscardBranch, agent_discard_branch, AgentDiscardBranchRequest, AgentDiscardBranchResponse) \
  X(AgentListBranches, agent_list_branches, AgentListBranchesRequest, AgentListBranchesResponse) \
  X(AgentBranchGet, agent_branch_get, AgentBranchGetRequest, AgentBranchGetResponse)       \
  X(AgentBranchPut, agent_branch_put, AgentBranchPutRequest, AgentBranchPutResponse)       \
  X(AgentCasPut, agent_cas_put, AgentCasPutRequest, AgentCasPutResponse)                   \
  X(AgentAddStep, agent_add_step, AgentAddStepRequest, AgentAddStepResponse)               \
  X(AgentGetStep, agent_get_step, AgentGetStepRequest, AgentGetStepResponse)               \
  X(AgentAddEdge, agent_add_edge, AgentAddEdgeRequest, AgentAddEdgeResponse)               \
  X(AgentGetEdges, agent_get_edges, AgentGetEdgesRequest, AgentGetEdgesResponse)           \
  X(AgentEdgeHistory, agent_edge_history, AgentEdgeHistoryRequest, AgentEdgeHistoryResponse) \
  X(AgentExpireEdge, agent_expire_edge, AgentExpireEdgeRequest, AgentExpireEdgeResponse)   \
  X(AgentGetContent, agent_get_content, AgentGetContentRequest, AgentGetContentResponse)   \
  X(AgentLocalTraverse, agent_local_traverse, AgentLocalTraverseRequest, AgentLocalTraverseResponse)

// RaftService and MetadataRaftService: the same three unary methods.
#define ZUDUDOR_RAFT_METHODS(X)                                                             \
  X(RequestVote, request_vote, RequestVoteRequest, RequestVoteResponse)                    \
  X(AppendEntries, append_entries, AppendEntriesRequest, AppendEntriesResponse)            \
  X(InstallSnapshot, install_snapshot, InstallSnapshotRequest, InstallSnapshotResponse)

// Cartograph, the catalogue service: eight unary methods and SubscribeShardEvents
// (SubscribeShardEventsRequest -> stream of ShardEventProto).
#define ZUDUDOR_CARTOGRAPH_UNARY_METHODS(X)                                                 \
  X(GetShards, get_shards, GetShardsRequest, GetShardsResponse)                            \
  X(GetColumnFamilies, get_column_families, GetColumnFamiliesRequest, GetColumnFamiliesResponse) \
  X(ProposeOp, propose_op, ProposeMetadataOpRequest, ProposeMetadataOpResponse)            \
  X(GetShardForKey, get_shard_for_key, GetShardForKeyRequest, GetShardForKeyResponse)      \
  X(RegisterNode, register_node, RegisterNodeRequest, RegisterNodeResponse)                \
  X(ReportNodeStats, report_node_stats, ReportNodeStatsRequest, ReportNodeStatsResponse)   \
  X(TrainVectorIndex, train_vector_index, TrainVectorIndexRequest, TrainVectorIndexResponse) \
  X(TrainCoarseRouting, train_coarse_routing, TrainCoarseRoutingRequest, TrainCoarseRoutingResponse)

// AgentStateService, the gateway's agent-state service: sixteen unary methods and
// WatchPrefix (AgentWatchPrefixRequest -> stream of AgentWatchEventProto).
#define ZUDUDOR_AGENT_STATE_UNARY_METHODS(X)                                                \
  X(Fork, fork, AgentForkRequest, AgentForkResponse)                                       \
  X(MergeBranch, merge_branch, AgentMergeBranchRequest, AgentMergeBranchResponse)          \
  X(DiscardBranch, discard_branch, AgentDiscardBranchRequest, AgentDiscardBranchResponse)  \
  X(ListBranches, list_branches, AgentListBranchesRequest, AgentListBranchesResponse)      \
  X(BranchPut, branch_put, AgentBranchPutRequest, AgentBranchPutResponse)                  \
  X(BranchGet, branch_get, AgentBranchGetRequest, AgentBranchGetResponse)                  \
  X(AddStep, add_step, AgentAddStepRequest, AgentAddStepResponse)                          \
  X(AddEdge, add_edge, AgentAddEdgeRequest, AgentAddEdgeResponse)                          \
  X(GetStep, get_step, AgentGetStepRequest, AgentGetStepResponse)                          \
  X(GetContent, get_content, AgentGetContentRequest, AgentGetContentResponse)              \
  X(GetEdges, get_edges, AgentGetEdgesRequest, AgentGetEdgesResponse)                      \
  X(Traverse, traverse, AgentTraverseRequest, AgentTraverseResponse)                       \
  X(FindSimilarChains, find_similar_chains, AgentFindSimilarChainsRequest, AgentFindSimilarChainsResponse) \
  X(CasPut, cas_put, AgentCasPutRequest, AgentCasPutResponse)                              \
  X(ExpireEdge, expire_edge, AgentExpireEdgeRequest, AgentExpireEdgeResponse)              \
  X(EdgeHistory, edge_history, AgentEdgeHistoryRequest, AgentEdgeHistoryResponse)

// Declares the handler operation of one row of a table:
//   virtual RpcResult<Response> operation(CallContext& call, const Request& request) = 0;
#define ZUDUDOR_DECLARE_HANDLER_OPERATION(Method, operation, Request, Response)                    \
  virtual ::zududor::network::grpc_service::RpcResult<::zududor::Response> operation(              \
      ::zududor::network::grpc_service::CallContext& call, const ::zududor::Request& request) = 0;

// Declares the asynchronous handler operation of one row of a table (service_routes.h):
//   virtual void operation(CallContext& call, const Request& request,
//                          UnaryCompletion<Response> done) = 0;
#define ZUDUDOR_DECLARE_ASYNC_HANDLER_OPERATION(Method, operation, Request, Response)              \
  virtual void operation(::zududor::network::grpc_service::CallContext& call, const ::zududor::Request& request, \
                         ::zududor::network::grpc_service::UnaryCompletion<::zududor::Response> done) = 0;
