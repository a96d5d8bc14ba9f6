// What coded message fields mean: kind codes that travel as plain integers, enumerations that
// travel as names in strings, the defaults that a new vector or graph index settles to, the
// stored form of graph edge types and the key templates of the temporal join.
//
// The metric, the index kinds, the shard status and the agent's step types and branch statuses
// are the engine's, the catalogue's and the agent records' own enumerations; their numeric
// values are also the codes on the wire, so codes convert by value. Their names are the owners'
// (DistanceMetric::name, metadata::name_of, agent::name_of); only what the wire adds lives here:
// the readings of codes and texts outside the tables, other name sets, and the refusal texts.
// The causal edge types, traversal directions and write operations exist only on the wire.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "engine/vector/distance.h"
#include "metadata/shard.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

using agent::BranchStatus;
using agent::StepType;
using engine::vector::DistanceMetric;
using metadata::ShardStatus;
using metadata::VectorIndexType;

// ---- distance metrics ----

// `metric` of VectorIndexConfig: 1 Cosine, 2 InnerProduct, any other value (negative ones
// included) L2.
DistanceMetric metric_from_code(std::int32_t code);
std::int32_t metric_code(DistanceMetric metric);
// `metric` of CreateGraphIndexRequest, compared in lower case: "cosine" Cosine, "ip" and
// "inner_product" InnerProduct, any other text (the empty one included) L2.
DistanceMetric metric_from_name(std::string_view name);

// ---- vector index kinds ----

// `index_type` of VectorIndexConfig: codes 0 to 6, any other value (negative ones included)
// Hnsw.
VectorIndexType index_type_from_code(std::int32_t code);
std::int32_t index_type_code(VectorIndexType type);
// The kind as VectorIndexStatsProto.index_type reports it: "HNSW", "PQ_HNSW", "SQ_HNSW",
// "IVF_PQ", "IVF_SQ", "SPFresh", "SPFresh_LSM".
std::string_view index_type_stats_name(VectorIndexType type);

// ---- a new vector index ----

// The parameters of CreateVectorIndexRequest.config with every zero replaced by its default.
// Each kind reads only its own parameters; the others are settled all the same.
struct VectorIndexSettings {
  std::uint32_t dim;
  DistanceMetric metric;
  VectorIndexType index_type;
  // Graph parameters (Hnsw, PqHnsw, SqHnsw).
  std::uint32_t m;                  // 0 -> 16
  std::uint32_t m_max0;             // 0 -> 2 * the settled m
  std::uint32_t ef_construction;    // 0 -> 200
  std::uint32_t ef_search;          // 0 -> 64
  // Inverted lists and product quantizer (IvfPq, IvfSq, PqHnsw, the SPFresh kinds).
  std::uint32_t nlist;              // 0 -> 256
  std::uint32_t nprobe;             // 0 -> 8
  std::uint32_t pq_num_sub;         // 0 -> dim / 4, at least 1
  std::uint32_t pq_num_centroids;   // 0 -> 256
  std::uint32_t pq_max_iter;        // 0 -> 20
  std::uint32_t ivf_max_iter;       // 0 -> 20
  // SPFresh.
  std::uint32_t split_threshold;    // passed on unchanged
  std::uint32_t merge_threshold;    // passed on unchanged
  float compact_delete_ratio;       // not greater than 0 (NaN included) -> 0.3
  // What the gateway records in the catalogue: max(nprobe_coarse, 1). Storage nodes ignore it.
  std::uint32_t nprobe_coarse;
};

// Settles the request's config, or gives the refusal text (an INVALID_ARGUMENT):
// "missing vector index config" without a config, "dim must be > 0" for dim 0.
std::expected<VectorIndexSettings, std::string> settle_vector_index_config(const CreateVectorIndexRequest& request);

// ---- a new graph index ----

struct GraphIndexSettings {
  std::string name;
  std::uint32_t dim;
  std::uint32_t m;                  // 0 -> 16
  std::uint32_t m_max0;             // 0 -> 2 * the settled m
  std::uint32_t ef_construction;    // 0 -> 200
  std::uint32_t ef_search;          // 0 -> 64
  DistanceMetric metric;            // from the metric name
  std::uint64_t edge_segment_duration;  // passed on unchanged
};

// Reads the request, or gives the refusal text (an INVALID_ARGUMENT): "graph index name must
// not be empty", then "dim must be > 0".
std::expected<GraphIndexSettings, std::string> parse_graph_index_request(const CreateGraphIndexRequest& request);

// ---- graph edges ----

// The 16-bit hash under which an edge type is stored: h = h * 31 + byte over the name's bytes,
// from 0, modulo 2^16.
std::uint16_t edge_type_hash(std::string_view name);
// The type an edge read back carries in place of its name: "type_" and the decimal hash.
std::string edge_type_text(std::uint16_t hash);

// The key of a temporal join: `key_template` with every "{timestamp}" replaced by `timestamp`
// in decimal; all other text is copied unchanged.
std::string expand_key_template(std::string_view key_template, std::uint64_t timestamp);

// ---- key-value and catalogue codes ----

enum class WriteOp : std::uint8_t { Put = 0, Delete = 1, Merge = 2 };
// `op` of WriteEntry: 1 Delete, 2 Merge, any other value (negative ones included) Put.
WriteOp write_op_from_code(std::int32_t code);

std::int32_t shard_status_code(ShardStatus status);
// `status` of ShardInfoProto; std::nullopt for a code outside 0..4.
std::optional<ShardStatus> shard_status_from_code(std::int32_t code);

// ---- agent text codes (names matched exactly, case-sensitively) ----

// "Observe", "Think", "Act", "Tool", "Result"; otherwise the refusal "unknown step_type: {}".
std::expected<StepType, std::string> parse_step_type(std::string_view name);

enum class CausalEdgeType : std::uint8_t { Triggers = 0, Informs = 1, Branches = 2, Merges = 3 };
// "Triggers", "Informs", "Branches", "Merges"; otherwise the refusal "unknown edge_type: {}".
std::expected<CausalEdgeType, std::string> parse_edge_type(std::string_view name);
std::string_view edge_type_name(CausalEdgeType type);

enum class TraverseDirection : std::uint8_t { Forward = 0, Backward = 1, Both = 2 };
// "forward", "backward", "both"; otherwise the refusal "unknown direction: {}".
std::expected<TraverseDirection, std::string> parse_traverse_direction(std::string_view name);

// `op` of AgentWriteEventProto: "delete" for a deletion, "put" for any other write.
std::string_view write_event_op(bool deleted);

}  // namespace zududor::network::grpc_service
