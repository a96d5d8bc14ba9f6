// What both data-plane services share for creating indexes: the settings a creation request
// stands for, and the statuses of its refusals.
//
// Vector indexes (create_index_on_manager), from a VectorIndexConfig where 0 means the default:
//   metric 1 Cosine, 2 InnerProduct, anything else L2; m 16; m_max0 2 x m; ef_construction
//   200; ef_search 64; index_type 0 or outside 1..6 HNSW; for the quantized and IVF kinds
//   nlist 256, nprobe 8, pq_num_sub dim/4 (at least 1), pq_num_centroids 256, pq_max_iter 20,
//   ivf_max_iter 20, compact_delete_ratio 0.3 unless positive; the split and merge thresholds
//   as given; quantized-HNSW searches examine at least 20 candidates.
// Refusals: INVALID_ARGUMENT "missing vector index config", "dim must be > 0", or the name's
// fault (a name becomes a file name: not empty, at most 200 bytes, no '/', '\' or NUL, not
// starting with '.'); FAILED_PRECONDITION "SpFreshLsm requires a data directory"; and the
// manager's own refusal: ALREADY_EXISTS for an existing name, INVALID_ARGUMENT for settings the
// kind refuses; INTERNAL with the manager's text when an SpFreshLsm store cannot be made.
//
// Graph indexes (parse_graph_index_request): metric "cosine" Cosine, "ip" or "inner_product"
// InnerProduct (any case), anything else L2; m 16, m_max0 2 x m, ef_construction 200,
// ef_search 64 when 0; the HNSW backend. Refusals: INVALID_ARGUMENT "graph index name must not
// be empty", "dim must be > 0", or the name's fault (the rule above: it names column families
// and files).
#pragma once

#include <filesystem>
#include <optional>

#include <grpcpp/support/status.h>

#include "engine/graph/graph_engine.h"
#include "engine/vector/manager.h"
#include "network/grpc_service/rpc_common.h"
#include "zududor.pb.h"

namespace zududor::network::service {

// Creates the index the request describes on `manager`; nothing on success. `data_dir` is where
// an SpFreshLsm index keeps its store (none: SpFreshLsm is refused).
std::optional<grpc::Status> create_index_on_manager(engine::vector::VectorIndexManager& manager,
                                                    const CreateVectorIndexRequest& request,
                                                    const std::optional<std::filesystem::path>& data_dir);

grpc_service::RpcResult<engine::graph::GraphEngineConfig> parse_graph_index_request(
    const CreateGraphIndexRequest& request);

}  // namespace zududor::network::service
