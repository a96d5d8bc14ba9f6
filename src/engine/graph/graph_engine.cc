/*
 * Sets up a graph's column families, builds the write batches for its nodes and edges, and answers
 * edge and node reads. Creating or opening the families yields their ids, which the constructor
 * takes; for a reopened database restore_backend then fills the new backend from the stored
 * vectors. Writes go into a batch that the caller must write, while a vector also enters the
 * backend's index at once. Reads take their views first, then a sequence, then iterate at that
 * sequence.
 */
#include "engine/graph/graph_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "db/db_iter.h"
#include "engine/graph/edge_codec.h"
#include "engine/graph/edge_merge.h"
#include "engine/sst/graph_sst/flush.h"
#include "engine/vector/disk_hnsw/backend_hnsw.h"
#include "engine/vector/disk_hnsw/backend_spfresh.h"
#include "db/applied_index.h"
#include "util/coding.h"
#include "util/logging/logging.h"

namespace zududor::engine::graph {

namespace {

constexpr std::string_view kLogTarget = "zududor::engine::graph";

using sst::graph_sst::GraphRole;
using vector::DistanceMetric;
using vector::disk_hnsw::DiskHnswBackend;
using vector::disk_hnsw::DiskHnswConfig;

// The order is a contract: position i here is position i in the id arrays, and ids_from copies
// those positions into the fields of GraphCfIds. Adj comes first, so creating a graph that already
// exists fails before any family is made.
constexpr std::array<GraphRole, 6> kRoles = {GraphRole::Adj,  GraphRole::Vec,  GraphRole::Sq,
                                             GraphRole::Edge, GraphRole::Erev, GraphRole::Node};

// Big-endian makes byte order equal numeric order: 1 sorts before 256, which little-endian bytes
// would reverse. restore_backend walks two families side by side on the strength of this.
std::string id_key(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

GraphCfIds ids_from(const std::array<std::uint32_t, 6>& ids) {
  return {ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]};
}

// Creation and merge_operators both ask this, so a reopened adj family gets an operator exactly
// when the same configuration gave it one at creation.
bool uses_edge_merge(const std::optional<GraphEngineConfig>& config) { return !config || config->use_spfresh == 0; }

Status check_max_neighbors(std::uint64_t max_neighbors, const std::optional<GraphEngineConfig>& config) {
  // Either value may end up in the 16-bit flush field, where 65536 would wrap to 0, so both are
  // checked. A missing configuration contributes 0, which passes.
  for (const std::uint64_t value : {max_neighbors, config ? config->m_max0 : 0}) {
    if (value > GraphEngine::kMaxNeighborsLimit) {
      return std::unexpected(DBError::invalid_argument(
          fmt::format("max_neighbors {} exceeds {}", value, GraphEngine::kMaxNeighborsLimit)));
    }
  }
  return {};
}

// Registers the group (the ids in role order) and its flush settings. A graph without a
// configuration still gets settings: without them its group could never flush.
void register_graph(db::DB& db, std::string_view name, const std::array<std::uint32_t, 6>& ids,
                    std::uint64_t max_neighbors, const std::optional<GraphEngineConfig>& config) {
  db.register_graph_group(name, ids);
  sst::graph_sst::GraphFlushConfig flush;
  // The configuration's m_max0 wins over max_neighbors. The cast loses nothing because both
  // callers run check_max_neighbors first.
  flush.m_max0 = static_cast<std::uint16_t>(config ? config->m_max0 : max_neighbors);
  if (config) {
    flush.edge_segment_duration = config->edge_segment_duration;
    flush.dim = config->dim;
    flush.metric = config->metric;
  }
  flush.has_sq_codes = true;
  db.register_graph_config(name, flush);
}

std::unique_ptr<GraphVectorBackend> make_backend(const GraphEngineConfig& config) {
  if (config.use_spfresh == 1) return std::make_unique<vector::disk_hnsw::SpFreshBackend>(config);
  // A metric byte that from_byte does not recognise falls back to L2 instead of failing the
  // construction.
  const DiskHnswConfig hnsw{.dim = config.dim,
                            .m = config.m,
                            .m_max0 = config.m_max0,
                            .ef_construction = config.ef_construction,
                            .ef_search = config.ef_search,
                            .metric = DistanceMetric::from_byte(config.metric).value_or(DistanceMetric::L2)};
  return std::make_unique<DiskHnswBackend>(hnsw);
}

void append_ops(wal::WriteBatch& batch, std::uint32_t cf, const std::vector<vector::disk_hnsw::KeyValue>& pairs,
                bool merge) {
  for (const auto& [key, value] : pairs) {
    if (merge) {
      batch.merge_with_ttl(cf, key, value, 0);
    } else {
      batch.put_with_ttl(cf, key, value, 0);
    }
  }
}

// The family's view, or none for a family without one.
Result<db::ReadViewPtr> view_or_null(db::DBImpl& db, std::uint32_t cf_id) {
  // Just the unknown-family error becomes a null view, which query_edges answers with an empty
  // list; other errors pass through to the caller.
  auto view = db.read_view(cf_id);
  if (!view && view.error().is(DBError::Kind::UnknownColumnFamily)) return db::ReadViewPtr{};
  return view;
}

// A requested sequence ahead of the database is lowered to the current one: 50 requested at 40
// reads at 40.
std::uint64_t read_sequence(db::DBImpl& db, std::optional<std::uint64_t> requested) {
  const std::uint64_t now = db.last_sequence();  // after the views (read_view.h)
  return requested ? std::min(*requested, now) : now;
}

}  // namespace

Result<GraphCfIds> GraphEngine::create_graph_cfs_with_config(db::DB& db, std::string_view name,
                                                             std::uint64_t max_neighbors,
                                                             const std::optional<GraphEngineConfig>& config) {
  ZUDUDOR_TRY(check_max_neighbors(max_neighbors, config));
  const version::MergeOperatorPtr merge_operator =
      uses_edge_merge(config) ? std::make_shared<EdgeMergeOperator>(max_neighbors) : nullptr;
  std::array<std::uint32_t, 6> ids{};
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    auto cf = db.create_column_family_with_type(sst::graph_sst::graph_cf_name(name, kRoles[i]),
                                                kRoles[i] == GraphRole::Adj ? merge_operator : nullptr,
                                                mem::CfType::Graph);
    if (!cf) {
      // A graph with only some of its families can never be used, and would refuse the name.
      for (std::size_t created = 0; created < i; ++created) {
        // Slots below i hold real ids; a failure at i = 3 drops families 0, 1 and 2. A drop that
        // fails is logged and the loop goes on, so the caller still gets the error that stopped
        // the creation.
        if (Status dropped = db.drop_column_family(ids[created]); !dropped) {
          LOG_WARN("[GraphEngine] graph '{}': cannot drop the family {} of a failed creation: {}", name, ids[created],
                   dropped.error().to_string());
        }
      }
      return std::unexpected(std::move(cf).error());
    }
    ids[i] = (*cf)->id();
  }
  // Registration waits until all six families exist, so a failed creation leaves no group that
  // refers to dropped ids.
  register_graph(db, name, ids, max_neighbors, config);
  return ids_from(ids);
}

Result<GraphCfIds> GraphEngine::open_graph_cfs(db::DBImpl& db, std::string_view name, std::uint64_t max_neighbors,
                                               const std::optional<GraphEngineConfig>& config) {
  ZUDUDOR_TRY(check_max_neighbors(max_neighbors, config));
  const auto families = db.version_set()->get_all_cfds();
  std::array<std::uint32_t, 6> ids{};
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    const std::string cf_name = sst::graph_sst::graph_cf_name(name, kRoles[i]);
    const auto it = std::find_if(families.begin(), families.end(),
                                 [&](const version::ColumnFamilyPtr& cf) { return cf->name() == cf_name; });
    // One missing family fails the open before anything is registered, so a partly created graph
    // is not taken for a usable one.
    if (it == families.end()) return std::unexpected(DBError::unknown_column_family(cf_name));
    ids[i] = (*it)->id();
  }
  register_graph(db, name, ids, max_neighbors, config);
  return ids_from(ids);
}

Status GraphEngine::drop_graph_cfs(db::DBImpl& db, std::string_view name) {
  for (const GraphRole role : kRoles) {
    const std::string cf_name = sst::graph_sst::graph_cf_name(name, role);
    for (const version::ColumnFamilyPtr& cf : db.version_set()->get_all_cfds()) {
      // The type check spares a family of another type that happens to carry the same name.
      // Missing families are passed over, so after a failed drop the call can be repeated to
      // remove the rest.
      if (cf->name() != cf_name || cf->cf_type() != mem::CfType::Graph) continue;
      LOG_WARN("[GraphEngine] dropping the family {} of an unfinished graph creation", cf_name);
      ZUDUDOR_TRY(db.drop_column_family(cf->id()));
    }
  }
  return {};
}

version::MergeOperatorMap GraphEngine::merge_operators(std::string_view name, std::uint64_t max_neighbors,
                                                       const std::optional<GraphEngineConfig>& config) {
  version::MergeOperatorMap map;
  if (uses_edge_merge(config)) {
    // The limit should be the one used at creation: full_merge cuts lists to it, so a smaller one
    // would shorten stored lists at their next merge.
    map.emplace(sst::graph_sst::graph_cf_name(name, GraphRole::Adj), std::make_shared<EdgeMergeOperator>(max_neighbors));
  }
  return map;
}

// Members are initialised in the order the class declares them, and this relies on it: name_ is
// copied before config is moved from, and backend_ is built from the already filled config_.
// Reordering the fields would break that.
GraphEngine::GraphEngine(GraphEngineConfig config, GraphCfIds cf_ids)
    : name_(config.name), config_(std::move(config)), backend_(make_backend(config_)), cf_ids_(cf_ids) {}

GraphEngine::~GraphEngine() = default;

Status GraphEngine::restore_backend(db::DBImpl& db) const {
  ZUDUDOR_ASSIGN_OR_RETURN(const db::ReadViewPtr vec_view, db.read_view(cf_ids_.vec_cf));
  ZUDUDOR_ASSIGN_OR_RETURN(const db::ReadViewPtr adj_view, db.read_view(cf_ids_.adj_cf));
  // Both iterators read at this one sequence, so a vector and its neighbour list come from the
  // same moment.
  const std::uint64_t sequence = db.last_sequence();
  ZUDUDOR_ASSIGN_OR_RETURN(auto vectors, db::DbIterator::create(vec_view, sequence, "", ""));
  ZUDUDOR_ASSIGN_OR_RETURN(auto adjacency, db::DbIterator::create(adj_view, sequence, "", ""));
  // The adjacency iterator is positioned once and from then on moves forward only, which makes the
  // restore a single pass over both families.
  adjacency->seek("");
  // Both walks run in key order, and the keys of both are node ids (8 bytes, big-endian).
  for (vectors->seek(""); vectors->valid(); vectors->next()) {
    const std::string& key = vectors->key();
    const std::string& value = vectors->value();
    if (key == db::kAppliedIndexKey) continue;  // the Raft layer's record, no vector
    if (key.size() != 8 || value.size() != 4 * std::uint64_t{config_.dim}) {
      // Not a record the backend wrote (those are dim-checked): a plain key-value write into
      // the family put it there. It holds no node vector, and must not keep the graph, and
      // with it the node, from opening.
      LOG_WARN("[GraphEngine] graph '{}': skipping a stored vector of {} bytes under a key of {} bytes, expected {} "
               "and 8",
               name_, value.size(), key.size(), 4 * std::uint64_t{config_.dim});
      continue;
    }
    std::vector<float> vector(config_.dim);
    // The size check above makes the copy fit exactly: with dim 3 the value has 12 bytes and the
    // vector three floats.
    std::memcpy(vector.data(), value.data(), value.size());
    while (adjacency->valid() && adjacency->key() < key) adjacency->next();
    // With vectors for nodes 1 and 3 and lists for 1, 2 and 3, the walk steps over list 2 before
    // it pairs 3. A node without a list gets an empty view. The adjacency iterator must not move
    // until restore has returned, as the view refers to its value.
    const std::string_view stored_adjacency =
        adjacency->valid() && adjacency->key() == key ? std::string_view(adjacency->value()) : std::string_view{};
    if (auto restored = backend_->restore(coding::decode_fixed64_be(key.data()), std::move(vector), stored_adjacency);
        !restored) {
      return std::unexpected(DBError::corruption(restored.error()));
    }
  }
  // An iterator stops being valid at the end and on a read error alike, so the status tells them
  // apart. Without these checks an unreadable table would pass for a smaller graph. Vectors
  // restored before the error stay in the backend.
  ZUDUDOR_TRY(vectors->status());
  return adjacency->status();
}

vector::TextResult<wal::WriteBatch> GraphEngine::add_node(std::uint64_t node_id, std::string_view properties,
                                                          std::optional<std::vector<float>> vector) const {
  wal::WriteBatch batch;
  batch.put_with_ttl(cf_ids_.node_cf, id_key(node_id), properties, 0);
  // Without a vector the batch holds the properties alone, and a vector stored earlier for this
  // node stays as it is.
  if (!vector) return batch;
  // From here the backend knows the node although the database does not. If the caller then drops
  // the batch, searches can return a node that was never stored.
  auto ops = backend_->insert(node_id, std::move(*vector));
  if (!ops) return std::unexpected(std::move(ops).error());
  // Puts go in ahead of merges, so a key that has both gets its full list first and the edits
  // apply on top of it.
  append_ops(batch, cf_ids_.adj_cf, ops->adj_puts, false);
  append_ops(batch, cf_ids_.adj_cf, ops->adj_merges, true);
  append_ops(batch, cf_ids_.vec_cf, ops->vec_puts, false);
  append_ops(batch, cf_ids_.sq_cf, ops->sq_puts, false);
  return batch;
}

wal::WriteBatch GraphEngine::add_edge(const GraphEdge& edge) const {
  const std::uint16_t type = edge_type_id(edge.edge_type);
  wal::WriteBatch batch;
  // An edge 1 -> 2 is stored under (1, type, 2, valid_from) here and under (2, type, 1,
  // valid_from) in the reverse family, so either end finds it by a prefix scan. valid_to is in the
  // value, not the key, so changing it overwrites the edge.
  batch.put_with_ttl(cf_ids_.edge_cf, sst::graph_sst::encode_edge_key(edge.src, type, edge.dst, edge.valid_from),
                     encode_edge_value(edge.valid_to, edge.properties), 0);
  batch.put_with_ttl(cf_ids_.erev_cf, sst::graph_sst::encode_edge_key(edge.dst, type, edge.src, edge.valid_from), "",
                     0);
  return batch;
}

wal::WriteBatch GraphEngine::remove_edge(std::uint64_t src, std::string_view edge_type, std::uint64_t dst,
                                         std::uint64_t valid_from) const {
  // The keys must be built just as add_edge builds them. Nothing is read first, so another
  // valid_from names a different edge and leaves this one stored.
  const std::uint16_t type = edge_type_id(edge_type);
  wal::WriteBatch batch;
  batch.delete_(cf_ids_.edge_cf, sst::graph_sst::encode_edge_key(src, type, dst, valid_from));
  batch.delete_(cf_ids_.erev_cf, sst::graph_sst::encode_edge_key(dst, type, src, valid_from));
  return batch;
}

Result<std::vector<EdgeOutput>> GraphEngine::query_edges(db::DBImpl& db, const EdgeQuery& query) const {
  std::vector<EdgeOutput> edges;
  ZUDUDOR_ASSIGN_OR_RETURN(const db::ReadViewPtr view,
                           view_or_null(db, query.reverse ? cf_ids_.erev_cf : cf_ids_.edge_cf));
  db::ReadViewPtr forward_view;
  if (query.reverse) {
    ZUDUDOR_ASSIGN_OR_RETURN(forward_view, view_or_null(db, cf_ids_.edge_cf));
  }
  if (!view || (query.reverse && !forward_view)) return edges;
  const std::uint64_t sequence = read_sequence(db, query.read_sequence);

  std::string prefix = id_key(query.node_id);
  // The prefix grows from 8 to 12 bytes and must match the start of the keys encode_edge_key
  // writes, otherwise the scan finds nothing.
  if (query.edge_type) coding::put_fixed32_be(prefix, edge_type_id(*query.edge_type));
  ZUDUDOR_ASSIGN_OR_RETURN(auto it, db::DbIterator::create(view, sequence, prefix, prefix));
  // A reverse entry carries no value: its forward entry, read at the same sequence, does.
  std::unique_ptr<db::DbIterator> forward;
  if (query.reverse) {
    ZUDUDOR_ASSIGN_OR_RETURN(forward, db::DbIterator::create(forward_view, sequence, "", ""));
  }

  std::uint64_t bytes = 0;
  for (it->seek(prefix); it->valid() && it->key().starts_with(prefix); it->next()) {
    if (it->key() == db::kAppliedIndexKey) continue;  // the Raft layer's record, under a node id's prefix
    const EdgeKeyParts key = decode_edge_key(it->key());
    EdgeValueParts value;
    if (query.reverse) {
      // For edge 1 -> 2 queried in reverse at node 2, key.node is 2 and key.other is 1; swapping
      // them back gives the forward key.
      const std::string forward_key = sst::graph_sst::encode_edge_key(key.other, key.type, key.node, key.valid_from);
      forward->seek(forward_key);
      // Checked before validity, because a failed read would otherwise look like a deleted forward
      // entry and the edge would silently vanish from the result.
      ZUDUDOR_TRY(forward->status());
      // A seek lands on the first key at or after the target, so only an exact match is this edge.
      if (!forward->valid() || forward->key() != forward_key) continue;
      value = decode_edge_value(forward->value());
    } else {
      value = decode_edge_value(it->value());
    }
    // For the window [10, 20], an edge valid from 25 is dropped here and one valid from 5 to 9 by
    // the next test; one from 5 with valid_to 0 stays.
    if (query.time_end != 0 && key.valid_from > query.time_end) continue;
    if (query.time_start != 0 && value.valid_to != 0 && value.valid_to < query.time_start) continue;
    // Edges the filters dropped do not count. The total is tested before the edge is copied, and a
    // total equal to the limit still passes; beyond it the whole query fails instead of returning
    // a shortened list.
    bytes += kEdgeOutputBytes + value.properties.size();
    if (query.max_bytes != 0 && bytes > query.max_bytes) {
      return std::unexpected(DBError::invalid_argument(
          fmt::format("the edges of node {} take more than {} bytes", query.node_id, query.max_bytes)));
    }
    // The properties are copied into the result here, before either iterator moves on.
    edges.push_back({.src = query.node_id,
                     .dst = key.other,
                     .edge_type = edge_type_text(key.type),
                     .valid_from = key.valid_from,
                     .valid_to = value.valid_to,
                     .properties = std::string(value.properties)});
  }
  // The loop also ends on a read error; this turns a partial list into that error.
  ZUDUDOR_TRY(it->status());
  return edges;
}

Result<std::optional<std::string>> GraphEngine::get_node(db::DBImpl& db, std::uint64_t node_id,
                                                         std::optional<std::uint64_t> read_sequence_requested) const {
  // Unlike query_edges, an unknown family is an error here, not an empty answer.
  ZUDUDOR_ASSIGN_OR_RETURN(const db::ReadViewPtr view, db.read_view(cf_ids_.node_cf));
  const std::uint64_t sequence = read_sequence(db, read_sequence_requested);
  const std::string key = id_key(node_id);
  ZUDUDOR_ASSIGN_OR_RETURN(auto it, db::DbIterator::create(view, sequence, key, key));
  it->seek(key);
  ZUDUDOR_TRY(it->status());
  // For a node that is not stored the seek may stop at a later key, hence the comparison. A stored
  // node with empty properties returns an empty string, which differs from no value.
  if (!it->valid() || it->key() != key) return std::optional<std::string>();
  return std::optional<std::string>(it->value());
}

}  // namespace zududor::engine::graph
