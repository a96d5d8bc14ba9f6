// The catalogue records: shards (ShardInfo, ShardStatus), storage nodes (NodeInfo), column
// families (CfMetadata, CfOptions), vector and graph indexes (VectorIndexMeta,
// GraphIndexMeta with their index types) and agent watches (WatchMeta). Agent branches
// (agent::BranchMeta) are defined with the agent state.
//
// Each record's field order is fixed: it is the key order of its JSON object and the byte
// order of its compact binary form (util/compact_binary.h), which snapshot files depend on.
// Byte strings (shard keys, watch targets) are held in std::string and compare bytewise.
//
// JSON (every record but CfMetadata): written compact, every field always present, byte
// strings as arrays of numbers 0-255, a non-finite f32 as null, enumerations as their names.
// Read with the catalogue's reader rules (util/json/read.h): keys in any order, unknown keys
// skipped, duplicate and missing fields refused, the array form accepted; fields documented
// with a default below take it when absent. Defaults apply only to JSON reading.
//
// Binary: encode() appends a record, decode() reads one through a CompactReader (check the
// reader's ok() afterwards), encoded_size() is the exact number of bytes encode() writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/compact_binary.h"
#include "util/json/read.h"
#include "util/json/writer.h"

namespace zududor::metadata {

// Only Normal shards are routed to; the others mark a shard being split, merged, moved or
// brought back after a failure.
enum class ShardStatus : std::uint8_t { Normal = 0, Splitting = 1, Merging = 2, Migrating = 3, Recovering = 4 };

enum class VectorIndexType : std::uint8_t {
  Hnsw = 0,
  PqHnsw = 1,
  SqHnsw = 2,
  IvfPq = 3,
  IvfSq = 4,
  SpfreshIvfPq = 5,
  SpfreshLsmPq = 6,
};

enum class GraphIndexType : std::uint8_t { DiskHnsw = 0, Temporal = 1, HnswTemporal = 2 };

// The variant names, also the text form in log lines ("Normal", "IvfPq", ...).
std::string_view name_of(ShardStatus status);
std::string_view name_of(VectorIndexType type);
std::string_view name_of(GraphIndexType type);

// One key range [start_key, end_key) of one column family, replicated by one Raft group. An
// empty start_key is unbounded below, an empty end_key unbounded above.
// Encoded size: 60 + |cf| + |start_key| + |end_key| + 8 * |replicas|.
struct ShardInfo {
  std::uint64_t id = 0;
  std::string cf;  // column-family name
  std::string start_key;
  std::string end_key;
  std::uint64_t leader_node = 0;
  std::vector<std::uint64_t> replicas;
  ShardStatus status = ShardStatus::Normal;
  std::uint64_t epoch = 0;  // placement version, checked by data nodes against requests

  friend bool operator==(const ShardInfo&, const ShardInfo&) = default;
};

// Encoded size: 24 + |data_addr| + |raft_addr|.
struct NodeInfo {
  std::uint64_t node_id = 0;
  std::string data_addr;
  std::string raft_addr;

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// Column-family options: no fields. JSON {}; read from any object (keys skipped) or [].
struct CfOptions {
  friend bool operator==(const CfOptions&, const CfOptions&) = default;
};

// One column family; no JSON form. Encoded size: 21 + |name|.
struct CfMetadata {
  std::string name;
  std::uint32_t cf_id = 0;
  CfOptions options;
  std::uint64_t created_at = 0;  // seconds since the Unix epoch; 0 for the built-in families
  std::uint8_t cf_type = 0;      // 0 system, 1 user; kept as any byte

  friend bool operator==(const CfMetadata&, const CfMetadata&) = default;
};

// Encoded size: 44 + |index_name| + 8 * |node_ids| + 4 * |coarse_centroids|
//   + 8 * |centroid_node_assignments|.
struct VectorIndexMeta {
  std::string index_name;
  std::vector<std::uint64_t> node_ids;
  VectorIndexType index_type = VectorIndexType::Hnsw;  // JSON default Hnsw
  std::uint32_t dim = 0;                               // JSON default 0
  // Centroid c is values [c * dim, (c + 1) * dim); empty: no coarse routing. JSON default [].
  std::vector<float> coarse_centroids;
  std::vector<std::uint64_t> centroid_node_assignments;  // node per centroid; JSON default []
  std::uint32_t nprobe_coarse = 1;                       // JSON default 1

  friend bool operator==(const VectorIndexMeta&, const VectorIndexMeta&) = default;
};

// Encoded size: 54 + |index_name| + 8 * |node_ids| + 4 * |coarse_centroids|
//   + 8 * |centroid_to_node| + 4 * |cf_ids|.
struct GraphIndexMeta {
  std::string index_name;
  std::vector<std::uint64_t> node_ids;
  GraphIndexType index_type = GraphIndexType::HnswTemporal;  // JSON default HnswTemporal
  std::uint32_t dim = 0;                                     // JSON default 0
  std::uint16_t m_max0 = 32;                                 // JSON default 32
  std::vector<float> coarse_centroids;                       // JSON default []
  std::vector<std::uint64_t> centroid_to_node;               // JSON default []
  std::uint32_t nprobe = 2;                                  // JSON default 2
  std::vector<std::uint32_t> cf_ids;                         // JSON default []

  friend bool operator==(const GraphIndexMeta&, const GraphIndexMeta&) = default;
};

// Encoded size: 44 + |agent_id| + |kind| + |target| + 8 * |target_shards|.
struct WatchMeta {
  std::uint64_t watch_id = 0;  // assigned by the catalogue when it registers the watch
  std::string agent_id;
  std::string kind;  // free text
  std::uint32_t cf = 0;  // column-family id (not its name)
  std::string target;    // watched key bytes
  std::vector<std::uint64_t> target_shards;

  friend bool operator==(const WatchMeta&, const WatchMeta&) = default;
};

// ---- JSON ----

void write_json(json::Writer& w, ShardStatus v);
void write_json(json::Writer& w, VectorIndexType v);
void write_json(json::Writer& w, GraphIndexType v);
void write_json(json::Writer& w, const ShardInfo& v);
void write_json(json::Writer& w, const NodeInfo& v);
void write_json(json::Writer& w, const CfOptions& v);
void write_json(json::Writer& w, const VectorIndexMeta& v);
void write_json(json::Writer& w, const GraphIndexMeta& v);
void write_json(json::Writer& w, const WatchMeta& v);

json::Status read_json(json::Deserializer& d, ShardStatus& v);
json::Status read_json(json::Deserializer& d, VectorIndexType& v);
json::Status read_json(json::Deserializer& d, GraphIndexType& v);
json::Status read_json(json::Deserializer& d, ShardInfo& v);
json::Status read_json(json::Deserializer& d, NodeInfo& v);
json::Status read_json(json::Deserializer& d, CfOptions& v);
json::Status read_json(json::Deserializer& d, VectorIndexMeta& v);
json::Status read_json(json::Deserializer& d, GraphIndexMeta& v);
json::Status read_json(json::Deserializer& d, WatchMeta& v);

// A record's JSON text.
template <class T>
std::string to_json(const T& record) {
  json::Writer w;
  write_json(w, record);
  return std::move(w).take();
}

// ---- compact binary form ----

std::size_t encoded_size(const ShardInfo& v);
std::size_t encoded_size(const NodeInfo& v);
std::size_t encoded_size(const CfMetadata& v);
std::size_t encoded_size(const VectorIndexMeta& v);
std::size_t encoded_size(const GraphIndexMeta& v);
std::size_t encoded_size(const WatchMeta& v);

void encode(util::CompactWriter& w, const ShardInfo& v);
void encode(util::CompactWriter& w, const NodeInfo& v);
void encode(util::CompactWriter& w, const CfMetadata& v);
void encode(util::CompactWriter& w, const VectorIndexMeta& v);
void encode(util::CompactWriter& w, const GraphIndexMeta& v);
void encode(util::CompactWriter& w, const WatchMeta& v);

void decode(util::CompactReader& r, ShardInfo& v);
void decode(util::CompactReader& r, NodeInfo& v);
void decode(util::CompactReader& r, CfMetadata& v);
void decode(util::CompactReader& r, VectorIndexMeta& v);
void decode(util::CompactReader& r, GraphIndexMeta& v);
void decode(util::CompactReader& r, WatchMeta& v);

}  // namespace zududor::metadata
