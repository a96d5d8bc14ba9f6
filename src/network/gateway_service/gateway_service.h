// GatewayService: the gateway's data-plane service "zududor.ZududOr". Clients send it the
// requests a storage node serves; it finds the nodes that must answer in its local catalogue
// replica (MetadataClient), calls them through pooled clients (node_client_pool.h) and
// answers with their result. It also serves the Redis front end as its KvOps.
//
// Node access, by operation:
// - get, put, merge, delete_ and batch_write: the leader of the key's shard, through
//   with_retry (route_calls), four attempts in all. An attempt goes to the first registered
//   node among the shard's leader as the gateway learned it from the nodes (leader_hints.h),
//   the leader the catalogue names, and the shard's replicas in the record's order, passing
//   over the nodes this call found not leading the shard or could not reach (when that
//   passes over every one, it starts again: an election may have ended meanwhile). With no
//   registered node among them the call ends at once with UNAVAILABLE "leader node {} not
//   yet registered". After an attempt, with pauses of 50, 100, 150 ms before attempts 1, 2, 3:
//   - an answer whose message holds "not leader", "shard moved", "shard split", "shard
//     recovering" or "shard migrating" (any case) evicts that node's client and the call goes
//     again. A "not leader" refusal that names a registered node by its Raft address teaches
//     the gateway that node as the shard's leader (unless this call could not reach it: the
//     refusing replica has not noticed the loss yet); one that names none passes over the
//     node that refused; the other texts (the placement changed) drop what was learned;
//   - a read (get, multi_get, scan) whose node gave it up ("leadership lost", "raft node closed":
//     its read barrier failed, so it read nothing) goes again like a "not leader" refusal
//     that names no leader;
//   - a call that reached no node (grpc_service::never_sent: its connection could not be
//     made), and a read answered UNAVAILABLE (its connection lost under it, say), goes again
//     to another replica, without eviction;
//   - every other failure is the answer at once, unchanged, a connection lost under a call
//     included: the node may have done it, and doing it twice is not harmless.
//   A node that takes a call is learned as the shard's leader when the catalogue names
//   another, so later calls go straight to it while the catalogue cannot be told (it has no
//   quorum) or has not been yet; a catalogue record of the shard with a higher epoch
//   replaces what was learned.
//   A client's get, and put of up to kMaxGroupedPutBytes, goes to its shard's leader in a
//   MultiGet or BatchWrite, with the gets or puts of other clients to that shard that are
//   waiting at the same time (shard_groups.h, write_put_group, read_get_group).
// - scan of a family of one shard: its leader, through with_retry like a get (scan.cc).
// - scan of other families, and delete_by_prefix: every shard of the family at once (scan.cc,
//   prefix_delete.cc).
// - graph writes and reads: the nodes of the graph index one after another; graph index
//   creation: every registered node at once (graph_ops.cc, graph_admin.cc).
// Node requests are built anew from the client's message: the client's metadata (its bearer
// token included) never reaches a node, and no node call has a deadline of the gateway's own.
// The shard id and epoch of every node request are the gateway's, never the client's.
//
// Checks of the data-plane methods, before anything else: the bearer token when a JwtAuth is
// attached (auth/jwt_auth.h, the tokens it verified remembered until they expire:
// auth/verified_tokens.h; ping and get_node_stats never check), then writes of keys under
// the reserved prefixes (engine/shard/reserved_keys.h) are refused with INVALID_ARGUMENT
// "key {} is under the reserved prefix \"{}\"". The KvOps operations pass the token check with
// empty metadata (so a service with a JwtAuth refuses them all) and skip the reserved-key
// refusal: their node requests for keys under kFrontEndReservedPrefix carry
// kReservedPrefixGrantHeader (service/kv_ops.h).
//
// The catalogue replica starts empty: until the first catalogue from a catalogue member has
// arrived, a call that routes by column family (the key-value methods and KvOps) waits for it
// for at most kCatalogueWait, and then answers UNAVAILABLE "the gateway has not received the
// catalogue yet; try again" rather than calling a family or shard that exists unknown.
//
// Statuses of the gateway's own: NOT_FOUND "unknown column family id {}", "no shard for cf={}
// key={}"; UNAVAILABLE "leader node {} not yet registered", "no data nodes registered",
// "cannot connect to {}: {}", the catalogue's absence above; INVALID_ARGUMENT for an empty
// batch, a batch too large for one Raft entry of a shard (a vector batch: of a node), and a
// broken scan cursor; INTERNAL "shard {} scan: {}" for the failed scan of a single-shard
// family; UNIMPLEMENTED for the agent-state methods (clients reach agent state through
// AgentStateService), the graph index removal, the temporal join and multi_get (a node request
// of the gateway's own front ends, see get_many). Every other status is a node's or the node
// client's, unchanged.
//
// Any number of calls run at once on one service; the catalogue replica and the pool are
// locked only for single lookups, never across a node call or a retry pause. Handlers block
// their (pool) thread; fan-outs run their node calls at once (on threads of their own, or
// driven together from the calling thread by route_calls) and wait for all of them before
// they answer, so nothing of a call outlives it. The served get, put, delete_ and merge, and
// the KvOps start_write_batch_and_get_many, block nobody: their node calls are driven by the
// service's own CallDriver threads, which then answer (run the caller's callback). A pool
// thread taking each call over from gRPC's thread, and waiting for its node call, costs the
// point methods two thread switches per call, a large part of the gateway's hop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "metadata/shard.h"
#include "network/auth/jwt_auth.h"
#include "network/auth/verified_tokens.h"
#include "network/gateway_service/leader_hints.h"
#include "network/gateway_service/node_client_pool.h"
#include "network/gateway_service/shard_groups.h"
#include "network/grpc_service/zududor_server.h"
#include "network/metadata_client/metadata_client.h"
#include "network/service/kv_ops.h"
#include "util/logging/logging.h"

namespace zududor::network::gateway_service {

// True when the status message, with ASCII capitals made small, holds one of the five texts
// that mean the shard's placement changed under the request. The code is not consulted.
bool is_retriable(const grpc::Status& status);
// True when the status message, with ASCII capitals made small, holds "not leader": the node
// does not lead the shard's group, and did nothing.
bool is_not_leader(const grpc::Status& status);
// True when the status message holds "leadership lost" or "raft node closed": the node's group
// gave up a request under it. A read then did nothing (its read barrier failed) and may go to
// the shard's next leader; a write may still be committed by that leader.
bool is_leadership_gone(const grpc::Status& status);

// A node's status as the gateway quotes it in its own texts:
// "status: {Code}, message: \"{}\", details: [], metadata: {}".
std::string display_status(const grpc::Status& status);

// The leader of a key: its node's normalized data address, the shard's id and epoch.
struct LeaderRoute {
  std::string addr;
  std::uint64_t shard_id = 0;
  std::uint64_t shard_epoch = 0;
};

class GatewayService final : public grpc_service::ZududOrHandler, public service::KvOps {
 public:
  static constexpr std::uint64_t kMaxRetries = 3;
  static constexpr std::uint32_t kDefaultScanLimit = 100;
  // Keys of one shard that get_many puts in one request; more go in several requests at once,
  // as a node reads a request's keys one after another.
  static constexpr std::size_t kMaxKeysPerRead = 64;
  // Threads that read the answers of route_calls_async and run what follows them.
  static constexpr std::size_t kCallDriverThreads = 4;
  // How long a call waits for the gateway's first catalogue (see above).
  static constexpr std::chrono::milliseconds kCatalogueWait{5000};
  // A put of more key and value bytes goes alone, never grouped, so that a group stays far
  // below the size of one Raft entry.
  static constexpr std::size_t kMaxGroupedPutBytes = 16 * 1024;

  using CallContext = grpc_service::CallContext;
  using Metadata = grpc_service::Metadata;
  template <class M>
  using RpcResult = grpc_service::RpcResult<M>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // An empty pool, no token checker.
  explicit GatewayService(std::shared_ptr<metadata_client::MetadataClient> metadata);

  // Checks bearer tokens from now on; call before the service is shared.
  GatewayService& with_auth(auth::JwtAuth auth);

  // The ZududOr server over the service, without message-size limits.
  static grpc_service::ZududOrServer into_server(std::shared_ptr<GatewayService> service);

  // ---- shared steps ----
  grpc_service::RpcResult<grpc_service::ZududOrClient> client_for(const std::string& address) {
    return pool_.client_for(address);
  }
  // The Normal shard of the family that holds the key: NOT_FOUND "unknown column family id
  // {}", "no shard for cf={} key={}".
  RpcResult<metadata::ShardInfo> resolve_shard(std::uint32_t cf, std::string_view key) const;
  // The key's shard and the leader the catalogue names for it.
  RpcResult<LeaderRoute> resolve_leader(std::uint32_t cf, std::string_view key) const;
  RpcResult<std::string> leader_addr_for_shard(std::uint64_t node_id) const;
  // The address of the shard's leader: the one learned from the nodes, else the catalogue's.
  RpcResult<std::string> leader_addr_of(const metadata::ShardInfo& shard);
  // The registered node that a "not leader" refusal names as the leader, or nothing.
  std::optional<LearnedLeader> hinted_leader(const grpc::Status& refusal) const;
  // Every registered node's (id, normalized data address), by id.
  RpcResult<std::vector<std::pair<std::uint64_t, std::string>>> all_node_addrs() const;
  // The nodes of graph index `graph_name`, in the order of its catalogue record. Every node the
  // record lists must be registered: a write that skipped one would leave that node's copy of
  // the graph without it, so an unregistered node is UNAVAILABLE "node {} for graph index {}
  // not registered", and a record without nodes UNAVAILABLE "graph index {} lists no nodes".
  // A graph the catalogue does not know (yet: the replica learns of a creation through the
  // change stream) is looked for on every registered node (all_node_addrs); a node without it
  // answers NOT_FOUND.
  RpcResult<std::vector<std::pair<std::uint64_t, std::string>>> graph_node_addrs(std::string_view graph_name) const;

  // A leader-routed node call (route_calls): routed by (cf, key) to the leader of the key's
  // shard and sent to the method at `path` (ZududOrClient::path) with `request`, which
  // `address` points at the shard of each attempt (its shard id and epoch). On success
  // `response` holds the answer and `response_metadata` (when given) the node's response
  // metadata. `label` names the operation in the log.
  struct RoutedCall {
    std::string_view label;
    const std::string* path = nullptr;
    std::uint32_t cf = 0;
    std::string_view key;
    Metadata node_metadata;
    google::protobuf::Message* request = nullptr;
    google::protobuf::Message* response = nullptr;
    std::function<void(std::uint64_t shard_id, std::uint64_t shard_epoch)> address;
    Metadata* response_metadata = nullptr;
    bool reads_only = false;  // a read: safe to send again when its node gave it up
  };
  // The RoutedCall of `request`, a message with shard_id and shard_epoch fields.
  template <class Request>
  static RoutedCall routed_call(std::string_view label, const std::string& path, std::uint32_t cf,
                                std::string_view key, Metadata node_metadata, Request& request,
                                google::protobuf::Message& response, Metadata* response_metadata = nullptr) {
    return RoutedCall{label, &path, cf, key, std::move(node_metadata), &request, &response,
                      [&request](std::uint64_t shard_id, std::uint64_t shard_epoch) {
                        request.set_shard_id(shard_id);
                        request.set_shard_epoch(shard_epoch);
                      },
                      response_metadata,
                      std::is_same_v<Request, GetRequest> || std::is_same_v<Request, MultiGetRequest> ||
                          std::is_same_v<Request, ScanRequest>};
  }

  // Sends every call with the retries described at the top of this file, all at once: the
  // calls of one attempt go out together from the calling thread (grpc_service::UnaryCalls),
  // and the calls to try again wait out one pause together. Returns the status of each call,
  // in order (each the catalogue's absence when the first catalogue does not come). The
  // calls' messages must stay alive until it returns.
  std::vector<grpc::Status> route_calls(std::span<RoutedCall> calls);

  // route_calls without blocking: the calls of each attempt go out over the service's
  // CallDriver, and `done` gets the statuses on a driver thread (the pause before an attempt
  // again is slept on a thread of util::BlockingPool). `done` must not block. The calls'
  // messages must stay alive until it has run. It does not wait for the first catalogue: its
  // caller has (start_write_batch_and_get_many).
  using RoutedDone = std::move_only_function<void(std::vector<grpc::Status>)>;
  void route_calls_async(std::span<RoutedCall> calls, RoutedDone done);

  // route_calls of one call: `request` to the leader of the shard of (cf, key).
  template <class Response, class Request>
  RpcResult<Response> with_retry(std::string_view label, const std::string& path, std::uint32_t cf,
                                 std::string_view key, Metadata node_metadata, Request request,
                                 Metadata* response_metadata = nullptr) {
    Response response;
    RoutedCall call = routed_call(label, path, cf, key, std::move(node_metadata), request, response, response_metadata);
    grpc::Status status = std::move(route_calls(std::span<RoutedCall>(&call, 1)).front());
    if (!status.ok()) return std::unexpected(std::move(status));
    return response;
  }

  // ---- ZududOr: key-value ----
  // The server serves these four asynchronously (the *_then forms below); called directly,
  // each waits for the answer of its *_then form.
  RpcResult<GetResponse> get(CallContext& call, const GetRequest& request) override;
  RpcResult<PutResponse> put(CallContext& call, const PutRequest& request) override;
  RpcResult<DeleteResponse> delete_(CallContext& call, const DeleteRequest& request) override;
  RpcResult<MergeResponse> merge(CallContext& call, const MergeRequest& request) override;
  // The same checks and routing without holding a thread while the node answers: they run on
  // the gRPC thread that read the request, send the node call over the service's CallDriver
  // (route_calls_async) and answer from the driver thread that reads the node's answer. Until
  // the first catalogue has arrived, the wait for it and the routing run on a pool thread.
  template <class Response>
  using Completion = grpc_service::UnaryCompletion<Response>;
  void get_then(CallContext& call, const GetRequest& request, Completion<GetResponse> done);
  void put_then(CallContext& call, const PutRequest& request, Completion<PutResponse> done);
  void delete_then(CallContext& call, const DeleteRequest& request, Completion<DeleteResponse> done);
  void merge_then(CallContext& call, const MergeRequest& request, Completion<MergeResponse> done);
  // A batch whose entries all belong to one shard goes whole to its leader. A batch spread
  // over several shards is split: one part per shard, each holding that shard's entries in
  // the client's order, sent one after another (in the order of each part's first entry)
  // through with_retry. Each part is as atomic as its node makes it; across parts there is no
  // atomicity: when a part fails, the parts before it stay written, the parts after it are
  // not sent, and the status names how many parts were written. Every entry is routed before
  // any part is sent, so an unknown family or a key without a shard writes nothing; so does a
  // part too large for one Raft entry of its shard (raft::kMaxEntryBytes), refused with its
  // node's INVALID_ARGUMENT (service::refuse_entry_size). The server calls batch_write_owned,
  // which moves the client's entries into the parts it sends; batch_write copies the request
  // for it.
  RpcResult<BatchWriteResponse> batch_write(CallContext& call, const BatchWriteRequest& request) override;
  RpcResult<BatchWriteResponse> batch_write_owned(CallContext& call, BatchWriteRequest& request) override;
  RpcResult<MultiGetResponse> multi_get(CallContext& call, const MultiGetRequest& request) override;
  RpcResult<ScanResponse> scan(CallContext& call, const ScanRequest& request) override;
  RpcResult<DeleteByPrefixResponse> delete_by_prefix(CallContext& call, const DeleteByPrefixRequest& request) override;
  // "PONG (gateway)", without a token check.
  RpcResult<PingResponse> ping(CallContext& call, const PingRequest& request) override;
  // UNIMPLEMENTED "use /api/v1/admin/stats on the management API", without a token check.
  RpcResult<GetNodeStatsResponse> get_node_stats(CallContext& call, const GetNodeStatsRequest& request) override;

  // ---- ZududOr: vectors (vector_*.cc; the contracts are in vector_placement.h) ----
  using NodeList = std::vector<std::pair<std::uint64_t, std::string>>;
  RpcResult<std::pair<std::uint64_t, std::string>> node_for_vector(std::string_view index_name, std::uint64_t vector_id,
                                                                   std::optional<std::span<const float>> vector) const;
  RpcResult<NodeList> nodes_for_index(std::string_view index_name) const;
  const metadata_client::MetadataClient& metadata() const { return *metadata_; }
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


  // ---- ZududOr: graphs (graph_admin.cc, graph_ops.cc) ----
  // Creates the graph on every registered node at once, then records it in the catalogue
  // (CreateGraphIndex, its node_ids the nodes in id order, its cf_ids those of the last node's
  // answer, which is also the client's). Refused before any node is asked: an m_max0 (or, when
  // it is 0, twice m, or 32 when m is 0 too) above 65535 with INVALID_ARGUMENT "m_max0 {} does
  // not fit in 16 bits (at most 65535)", since the catalogue keeps 16 bits of it. The first
  // failing node in id order decides the answer, and nothing is recorded then (the nodes that
  // succeeded keep the graph). A catalogue that refuses the record answers UNAVAILABLE "graph
  // index '{}' was created on its nodes but the catalogue did not record it: {}" with the
  // proposal's error; a proposal whose outcome is unknown (proposal_outcome.h) succeeds when the
  // replica shows the record with these nodes, and otherwise answers UNAVAILABLE "graph index
  // '{}' was created on its nodes; whether the catalogue recorded it is unknown: {}".
  RpcResult<CreateGraphIndexResponse> create_graph_index(CallContext& call,
                                                         const CreateGraphIndexRequest& request) override;
  // UNIMPLEMENTED "graph: drop_graph_index not yet wired", without a token check.
  RpcResult<DropGraphIndexResponse> drop_graph_index(CallContext& call, const DropGraphIndexRequest& request) override;
  // UNIMPLEMENTED "graph: temporal_join via gateway not yet wired", without a token check.
  RpcResult<GraphTemporalJoinResponse> graph_temporal_join(CallContext& call,
                                                           const GraphTemporalJoinRequest& request) override;
  // Writes and reads go to the graph's nodes (graph_node_addrs) strictly one after another,
  // each asked only once the one before answered; the first failure is the answer and no
  // further node is asked (the nodes before it keep a write): a node not reached as
  // UNAVAILABLE "{operation}: node {id} did not answer: {message}" (fan_out.h), a node's
  // refusal unchanged. Writes answer once every
  // node took the write. Edge queries answer every node's edges, node after node, each edge
  // once (copies equal in every field are one edge). Searches keep one hit per graph node (its
  // nearest distance, at its first place), sort them by distance (stable, those without a
  // distance last) and keep the client's k.
  RpcResult<GraphAddNodeResponse> graph_add_node(CallContext& call, const GraphAddNodeRequest& request) override;
  RpcResult<GraphAddEdgeResponse> graph_add_edge(CallContext& call, const GraphAddEdgeRequest& request) override;
  RpcResult<GraphQueryEdgesResponse> graph_query_edges(CallContext& call,
                                                       const GraphQueryEdgesRequest& request) override;
  RpcResult<GraphSearchResponse> graph_search(CallContext& call, const GraphSearchRequest& request) override;

  // ---- ZududOr: agent-state methods, refused (agent_refusals.cc) ----
#define ZUDUDOR_GATEWAY_AGENT_REFUSAL(Method, operation, Request, Response) \
  RpcResult<Response> operation(CallContext& call, const Request& request) override;
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentFork, agent_fork, AgentForkRequest, AgentForkResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentMergeBranch, agent_merge_branch, AgentMergeBranchRequest, AgentMergeBranchResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentDiscardBranch, agent_discard_branch, AgentDiscardBranchRequest, AgentDiscardBranchResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentListBranches, agent_list_branches, AgentListBranchesRequest, AgentListBranchesResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentBranchGet, agent_branch_get, AgentBranchGetRequest, AgentBranchGetResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentBranchPut, agent_branch_put, AgentBranchPutRequest, AgentBranchPutResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentCasPut, agent_cas_put, AgentCasPutRequest, AgentCasPutResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentAddStep, agent_add_step, AgentAddStepRequest, AgentAddStepResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentGetStep, agent_get_step, AgentGetStepRequest, AgentGetStepResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentAddEdge, agent_add_edge, AgentAddEdgeRequest, AgentAddEdgeResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentGetEdges, agent_get_edges, AgentGetEdgesRequest, AgentGetEdgesResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentEdgeHistory, agent_edge_history, AgentEdgeHistoryRequest, AgentEdgeHistoryResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentExpireEdge, agent_expire_edge, AgentExpireEdgeRequest, AgentExpireEdgeResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentGetContent, agent_get_content, AgentGetContentRequest, AgentGetContentResponse)
  ZUDUDOR_GATEWAY_AGENT_REFUSAL(AgentLocalTraverse, agent_local_traverse, AgentLocalTraverseRequest, AgentLocalTraverseResponse)
#undef ZUDUDOR_GATEWAY_AGENT_REFUSAL
  grpc::Status agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                      grpc_service::ServerWriter<AgentWriteEventProto>& events) override;

  // ---- KvOps ----
  service::KvResult<void> put(std::uint32_t cf, std::string key, std::string value) override;
  // Refused: a PutRequest cannot carry a time to live, and a value meant to expire must not be
  // stored as one that never does. The text: "put_with_ttl: the data plane cannot carry a
  // time to live; nothing was stored".
  service::KvResult<void> put_with_ttl(std::uint32_t cf, std::string key, std::string value, std::uint64_t ttl) override;
  service::KvResult<std::optional<std::string>> get(std::uint32_t cf, std::string key) override;
  // Split by shard as write_batch splits its writes: one multi_get per shard (per
  // kMaxKeysPerRead keys of it), to the shard's leader, the parts sent at once through
  // route_calls. Every key of a failed part gets the part's failure. One request per shard
  // rather than a get per key: the node passes one read barrier for all of a part's keys, and
  // on a busy machine each call costs the gateway and the node far more than a key's read.
  std::vector<service::KvResult<std::optional<std::string>>> get_many(std::vector<service::KvKey> keys) override;
  // Split by shard as batch_write splits a client's batch, the parts sent at once (their order
  // does not matter: a key's writes all belong to one part). A shard's part whose Raft entry
  // would pass raft::kMaxEntryBytes goes as several parts within it, each key's writes whole in
  // one of them; only a key whose own writes pass the limit fails (its node refuses them, with
  // service::refuse_entry_size's text). Every write of a failed part gets the part's failure
  // (the node may have applied the part's writes before the one that failed); when the batch
  // cannot be routed, every write gets that failure. One request per shard rather than a
  // single write per key: on a busy machine the calls cost more than the node's
  // one-after-another replication of a part's writes.
  std::vector<service::KvResult<void>> write_batch(std::vector<service::KvWrite> writes) override;
  // The parts of both go out together in one route_calls.
  service::KvBatchResults write_batch_and_get_many(std::vector<service::KvWrite> writes,
                                                   std::vector<service::KvKey> keys) override;
  // The same through route_calls_async: `done` runs on a driver thread. Before the first
  // catalogue has arrived, the whole call (its wait included) runs on a thread of
  // util::BlockingPool instead, which then runs `done`.
  bool starts_without_blocking() const override { return true; }
  void start_write_batch_and_get_many(std::vector<service::KvWrite> writes, std::vector<service::KvKey> keys,
                                      service::KvBatchDone done) override;
  service::KvResult<void> delete_(std::uint32_t cf, std::string key) override;
  service::KvResult<void> merge(std::uint32_t cf, std::string key, std::string operand) override;
  // A partial page (a shard that could not be read) fails: "scan: a shard of the column family
  // could not be read (its node failed, or the shard is moving); try again".
  service::KvResult<service::KvScanPage> scan(std::uint32_t cf, std::string prefix, std::string cursor,
                                              std::uint64_t limit) override;
  service::KvResult<std::uint32_t> delete_by_prefix(std::uint32_t cf, std::string prefix) override;

  // ---- inspection and tests ----
  NodeClientPool& pool() { return pool_; }
  // Clients' puts and gets handed to their groups and not answered yet.
  std::size_t grouped_calls_waiting() { return put_groups_.waiting() + get_groups_.waiting(); }
  // Replaces the pause between attempts of with_retry (a sleep by default).
  void set_sleep_for_testing(Sleep sleep) { sleep_ = std::move(sleep); }
  // Replaces kCatalogueWait.
  void set_catalogue_wait_for_testing(std::chrono::milliseconds wait) { catalogue_wait_ = wait; }

 private:
  // Who a request comes from: a client of the data plane, or one of the gateway's own front
  // ends through KvOps.
  enum class Caller { Client, FrontEnd };

  std::optional<grpc::Status> check_token(const Metadata& metadata) const;
  // Nothing once the replica holds a catalogue (waiting for the first for at most
  // catalogue_wait_), else the UNAVAILABLE status of its absence.
  std::optional<grpc::Status> await_catalogue() const;
  // The request metadata of a node request that touches `key_or_prefix` for `caller`.
  static Metadata node_metadata(Caller caller, std::string_view key_or_prefix);
  std::optional<std::string> cf_name(std::uint32_t cf) const;

  // A client's point request to the leader of its key's shard, after the token check and the
  // write's refusal (point_ops.cc).
  template <class Request, class Response>
  void route_point_then(std::string_view label, const std::string& path, CallContext& call, const Request& request,
                        std::optional<grpc::Status> write_refusal, Completion<Response> done);

  // Hands a client's point call (its token checked, then routed by the catalogue) to `groups`,
  // and its output, made a response by `to_response`, to `done`; false (with `done` untouched)
  // when it must go alone: no catalogue yet, or a key the catalogue cannot route.
  template <class Groups, class In, class ToResponse, class Response>
  bool submit_grouped(CallContext& call, Groups& groups, In input, ToResponse to_response, Completion<Response>& done);
  // The node calls of groups of clients' puts and gets routed to one shard (grouped_calls.cc):
  // one BatchWrite of the puts, one MultiGet of the gets, to the shard's leader through
  // route_calls_async. Each put gets the write's status; each get its value, or the read's
  // failure. A group refused before anything of it was done because one of its keys is placed
  // elsewhere by now ("shard split", "shard moved", a node's routing refusal) is sent again one
  // call at a time, each routed by its own key as a call sent alone would be.
  void write_put_group(std::span<const GroupedPut> puts, PutGroups::CallDone done);
  void read_get_group(std::span<const GroupedGet> gets, GetGroups::CallDone done);

  RpcResult<GetResponse> route_get(const GetRequest& request, Caller caller);
  RpcResult<PutResponse> route_put(const PutRequest& request, Caller caller);
  RpcResult<DeleteResponse> route_delete(const DeleteRequest& request, Caller caller);
  RpcResult<MergeResponse> route_merge(const MergeRequest& request, Caller caller);
  RpcResult<ScanResponse> route_scan(const ScanRequest& request, Caller caller);
  RpcResult<DeleteByPrefixResponse> route_delete_by_prefix(const DeleteByPrefixRequest& request, Caller caller);

  // The entries of one shard, as indices into a batch in the batch's order (batch_write.cc).
  struct BatchPart {
    std::uint64_t shard_id = 0;
    std::uint64_t leader_node = 0;
    std::vector<int> entries;

    // The key whose grant goes with the part's node call: a front end's reserved key when the
    // part holds one (the node refuses those without it), otherwise the part's first key.
    template <class Entry>
    std::string_view granted_key(const google::protobuf::RepeatedPtrField<Entry>& all) const {
      std::string_view key = all.Get(entries.front()).key();
      for (const int i : entries) {
        if (all.Get(i).key().starts_with(service::kFrontEndReservedPrefix)) key = all.Get(i).key();
      }
      return key;
    }
  };
  // A batch's entries by shard: one part per shard, in the order of each part's first entry,
  // and the entries that cannot be sent with why: those of an unknown column family or without
  // a shard (in entry order), then those of parts whose leader is unknown.
  struct RoutedBatch {
    std::vector<BatchPart> parts;
    std::vector<std::pair<int, grpc::Status>> failed;
  };
  // Entry: WriteEntry or KeyRef (anything with cf() and key()).
  template <class Entry>
  RoutedBatch route_batch(const google::protobuf::RepeatedPtrField<Entry>& entries) const;
  // route_batch, failing the whole batch with the first failure when there is one.
  RpcResult<std::vector<BatchPart>> split_batch(const google::protobuf::RepeatedPtrField<WriteEntry>& entries) const;
  // Sends one part to its shard's leader through with_retry, its entries moved out of `entries`.
  RpcResult<BatchWriteResponse> send_batch_part(google::protobuf::RepeatedPtrField<WriteEntry>& entries,
                                                const BatchPart& part, Caller caller, Metadata* response_metadata);

  // The node calls of a KvOps write_batch and get_many, readied to go out in one route_calls
  // with others (kv_ops.cc).
  struct WriteFanOut;
  struct ReadFanOut;
  struct WritesAndReads;
  WriteFanOut prepare_writes(std::vector<service::KvWrite> writes);
  ReadFanOut prepare_reads(std::vector<service::KvKey> keys);

  // The steps of route_calls (routed_calls.cc): sends the calls due, then takes their answers
  // and returns the pause before the next attempt, or nothing once every call has its status.
  struct Routing;
  struct RoutingAttempt;
  // Where call `i` goes next, or why it cannot go.
  RpcResult<RoutingAttempt> aim(Routing& routing, std::size_t i);
  void start_attempt(Routing& routing, grpc_service::UnaryCalls& sent);
  std::optional<std::chrono::milliseconds> settle(Routing& routing, std::vector<grpc::Status> answers);
  void next_attempt(std::unique_ptr<Routing> routing, RoutedDone done);

  std::shared_ptr<metadata_client::MetadataClient> metadata_;
  NodeClientPool pool_;
  LeaderHints hints_;
  std::uint64_t max_retries_ = kMaxRetries;
  std::shared_ptr<const auth::VerifiedTokens> auth_;
  Sleep sleep_;
  std::chrono::milliseconds catalogue_wait_ = kCatalogueWait;
  // Drives the calls of route_calls_async, made at its first call: an idle driver's threads
  // would still take part in gRPC's polling and hand answers on to the threads waiting for
  // them. Destroyed first, once no call is out.
  std::once_flag driver_made_;
  std::unique_ptr<grpc_service::CallDriver> driver_;
  // Clients' puts and gets, sent together per shard (put_then, get_then); destroyed before the
  // driver, once the node calls under way have been answered.
  PutGroups put_groups_{
      [this](std::span<const GroupedPut> puts, PutGroups::CallDone done) { write_put_group(puts, std::move(done)); }};
  GetGroups get_groups_{
      [this](std::span<const GroupedGet> gets, GetGroups::CallDone done) { read_get_group(gets, std::move(done)); }};
};

namespace detail {
inline constexpr std::string_view kLogTarget = "zududor::network::gateway_service";
}  // namespace detail

}  // namespace zududor::network::gateway_service
