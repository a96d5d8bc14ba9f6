/*
 * Converts between wire codes or names and the enumerations the program uses, and settles index
 * creation requests into complete settings. Numeric codes are range-checked and then cast, so they
 * rely on the enumerations' values; names are looked up in tables whose positions are those
 * values. Metric, index kind and write operation codes fall back to a default when unknown, while
 * shard status codes and the step, edge and direction names are refused. The functions share no
 * mutable state and can be called in any order.
 */
#include "network/grpc_service/message_helpers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace zududor::network::grpc_service {

namespace {

// This and the next constant are the upper bounds of the range checks below. An enumerator added
// after either one is treated as unknown until its bound is moved.
constexpr auto kLastIndexType = static_cast<std::int32_t>(VectorIndexType::SpfreshLsmPq);
constexpr auto kLastShardStatus = static_cast<std::int32_t>(ShardStatus::Recovering);
// Indexed by the VectorIndexType code.
constexpr std::array kIndexTypeStatsNames{"HNSW", "PQ_HNSW", "SQ_HNSW", "IVF_PQ", "IVF_SQ", "SPFresh", "SPFresh_LSM"};
// Catches a missing or surplus name, but not names in the wrong order.
static_assert(kIndexTypeStatsNames.size() == kLastIndexType + 1);
// A position here, as in the next table, is cast straight to the enumeration, so the order must
// match CausalEdgeType and TraverseDirection.
constexpr std::array kEdgeTypeNames{"Triggers", "Informs", "Branches", "Merges"};
constexpr std::array kDirectionNames{"forward", "backward", "both"};

// The position of `name` in `names`, compared exactly.
template <std::size_t N>
std::optional<std::size_t> position_of(const std::array<const char*, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == names[i]) return i;
  }
  return std::nullopt;
}

// Zero stands for "not set", so a caller cannot ask for an actual zero in a field settled this
// way.
std::uint32_t or_default(std::uint32_t value, std::uint32_t fallback) { return value != 0 ? value : fallback; }

struct GraphParameters {
  std::uint32_t m, m_max0, ef_construction, ef_search;
};

GraphParameters settle_graph_parameters(std::uint32_t m, std::uint32_t m_max0, std::uint32_t ef_construction,
                                        std::uint32_t ef_search) {
  // Settled first because m_max0 derives from it: m = 0 gives 16 and 32, while m = 24 with m_max0
  // = 0 gives 24 and 48.
  const std::uint32_t settled_m = or_default(m, 16);
  return {settled_m, or_default(m_max0, 2 * settled_m), or_default(ef_construction, 200), or_default(ef_search, 64)};
}

}  // namespace

DistanceMetric metric_from_code(std::int32_t code) {
  // Checked before narrowing: 257 cast to a byte would become 1 and be read as Cosine.
  if (code < 0 || code > std::numeric_limits<std::uint8_t>::max()) return DistanceMetric::L2;
  return DistanceMetric::from_byte(static_cast<std::uint8_t>(code)).value_or(DistanceMetric::L2);
}

std::int32_t metric_code(DistanceMetric metric) { return metric.to_byte(); }

DistanceMetric metric_from_name(std::string_view name) {
  // Only ASCII letters can lower-case into these names, so an ASCII fold is enough.
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "cosine") return DistanceMetric::Cosine;
  if (lower == "ip" || lower == "inner_product") return DistanceMetric::InnerProduct;
  return DistanceMetric::L2;
}

VectorIndexType index_type_from_code(std::int32_t code) {
  if (code < 0 || code > kLastIndexType) return VectorIndexType::Hnsw;
  return static_cast<VectorIndexType>(code);
}

std::int32_t index_type_code(VectorIndexType type) { return static_cast<std::int32_t>(type); }

std::string_view index_type_stats_name(VectorIndexType type) {
  // at() throws std::out_of_range for a value outside the table instead of reading past it.
  return kIndexTypeStatsNames.at(static_cast<std::size_t>(type));
}

std::expected<VectorIndexSettings, std::string> settle_vector_index_config(const CreateVectorIndexRequest& request) {
  if (!request.has_config()) return std::unexpected(std::string("missing vector index config"));
  const VectorIndexConfig& config = request.config();
  if (config.dim() == 0) return std::unexpected(std::string("dim must be > 0"));
  const GraphParameters graph =
      settle_graph_parameters(config.m(), config.m_max0(), config.ef_construction(), config.ef_search());
  VectorIndexSettings settings{};
  settings.dim = config.dim();
  settings.metric = metric_from_code(config.metric());
  settings.index_type = index_type_from_code(config.index_type());
  settings.m = graph.m;
  settings.m_max0 = graph.m_max0;
  settings.ef_construction = graph.ef_construction;
  settings.ef_search = graph.ef_search;
  settings.nlist = or_default(config.nlist(), 256);
  settings.nprobe = or_default(config.nprobe(), 8);
  // For dim 128 the default is 32; for dim 3 the division gives 0, which is raised to 1. A nonzero
  // request value is kept as it is.
  settings.pq_num_sub = or_default(config.pq_num_sub(), std::max<std::uint32_t>(config.dim() / 4, 1));
  settings.pq_num_centroids = or_default(config.pq_num_centroids(), 256);
  settings.pq_max_iter = or_default(config.pq_max_iter(), 20);
  settings.ivf_max_iter = or_default(config.ivf_max_iter(), 20);
  settings.split_threshold = config.split_threshold();
  settings.merge_threshold = config.merge_threshold();
  // Any comparison with NaN is false, so testing for greater than 0 sends NaN to the default too.
  settings.compact_delete_ratio = config.compact_delete_ratio() > 0.0f ? config.compact_delete_ratio() : 0.3f;
  settings.nprobe_coarse = std::max<std::uint32_t>(config.nprobe_coarse(), 1);
  return settings;
}

std::expected<GraphIndexSettings, std::string> parse_graph_index_request(const CreateGraphIndexRequest& request) {
  if (request.name().empty()) return std::unexpected(std::string("graph index name must not be empty"));
  if (request.dim() == 0) return std::unexpected(std::string("dim must be > 0"));
  const GraphParameters graph =
      settle_graph_parameters(request.m(), request.m_max0(), request.ef_construction(), request.ef_search());
  // Initialised by position: the fields must stay in the order of the struct, and swapping two of
  // the neighbouring integers would still compile.
  return GraphIndexSettings{request.name(),         request.dim(),
                            graph.m,                graph.m_max0,
                            graph.ef_construction,  graph.ef_search,
                            metric_from_name(request.metric()), request.edge_segment_duration()};
}

std::uint16_t edge_type_hash(std::string_view name) {
  std::uint16_t hash = 0;
  // "ab" gives 97 * 31 + 98 = 3105; adding "c" gives 96354, which wraps to 30818. The unsigned
  // char cast keeps the hash of non-ASCII names the same whether char is signed or not. Different
  // names can share a hash.
  for (const char c : name) hash = static_cast<std::uint16_t>(hash * 31u + static_cast<unsigned char>(c));
  return hash;
}

// The hash cannot be turned back into a name, so "ab" reads back as "type_3105".
std::string edge_type_text(std::uint16_t hash) { return fmt::format("type_{}", hash); }

std::string expand_key_template(std::string_view key_template, std::uint64_t timestamp) {
  static constexpr std::string_view kPlaceholder = "{timestamp}";
  const std::string value = fmt::format("{}", timestamp);
  std::string key;
  key.reserve(key_template.size());
  std::size_t from = 0;
  // The search resumes after each placeholder in the template, so inserted digits are never
  // scanned. With timestamp 7, "a{timestamp}b{timestamp}" becomes "a7b7"; a template without a
  // placeholder is copied whole by the append after the loop.
  for (std::size_t at; (at = key_template.find(kPlaceholder, from)) != std::string_view::npos;) {
    key.append(key_template.substr(from, at - from));
    key.append(value);
    from = at + kPlaceholder.size();
  }
  key.append(key_template.substr(from));
  return key;
}

WriteOp write_op_from_code(std::int32_t code) {
  switch (code) {
    case 1: return WriteOp::Delete;
    case 2: return WriteOp::Merge;
    default: return WriteOp::Put;
  }
}

std::int32_t shard_status_code(ShardStatus status) { return static_cast<std::int32_t>(status); }

std::optional<ShardStatus> shard_status_from_code(std::int32_t code) {
  // No fallback here, unlike the metric and index kind codes: the caller has to handle an unknown
  // status.
  if (code < 0 || code > kLastShardStatus) return std::nullopt;
  return static_cast<ShardStatus>(code);
}

std::expected<StepType, std::string> parse_step_type(std::string_view name) {
  // The agent:: qualifier matters: without it the call would find this function itself and
  // recurse.
  if (auto type = agent::parse_step_type(name)) return *type;
  return std::unexpected(fmt::format("unknown step_type: {}", name));
}

std::expected<CausalEdgeType, std::string> parse_edge_type(std::string_view name) {
  // The condition tests whether a position was found, not its value, so position 0 (Triggers)
  // counts as a match.
  if (auto i = position_of(kEdgeTypeNames, name)) return static_cast<CausalEdgeType>(*i);
  return std::unexpected(fmt::format("unknown edge_type: {}", name));
}

std::string_view edge_type_name(CausalEdgeType type) { return kEdgeTypeNames.at(static_cast<std::size_t>(type)); }

std::expected<TraverseDirection, std::string> parse_traverse_direction(std::string_view name) {
  if (auto i = position_of(kDirectionNames, name)) return static_cast<TraverseDirection>(*i);
  return std::unexpected(fmt::format("unknown direction: {}", name));
}

std::string_view write_event_op(bool deleted) { return deleted ? "delete" : "put"; }

}  // namespace zududor::network::grpc_service
