/*
 * Turns the catalogue's records into two forms and back: JSON with named fields, and a compact
 * binary form that carries no names. In JSON the enums travel as words from the name tables, in
 * binary as their numbers. Position is everything in the binary form, so a record's encoder,
 * decoder and size formula describe one layout and have to change together. Small shared templates
 * handle the lists and enums.
 */
#include "metadata/shard.h"

#include <array>

namespace zududor::metadata {

namespace {

// A name's position is its enumerator's number: JSON reading casts the index found here to the
// enum, writing looks the name up by that number, and binary decoding takes the table's size as
// its bound. The order therefore has to match the enum, and a new enumerator needs its name here.
// "Merging", for example, stands for 2.
constexpr std::array<std::string_view, 5> kShardStatusNames = {"Normal", "Splitting", "Merging", "Migrating",
                                                               "Recovering"};
// Reordering the enum and this table together leaves JSON texts readable, since they hold the
// name, but changes the meaning of records already encoded in binary, which hold only the number.
constexpr std::array<std::string_view, 7> kVectorIndexTypeNames = {"Hnsw",  "PqHnsw",       "SqHnsw",      "IvfPq",
                                                                   "IvfSq", "SpfreshIvfPq", "SpfreshLsmPq"};
constexpr std::array<std::string_view, 3> kGraphIndexTypeNames = {"DiskHnsw", "Temporal", "HnswTemporal"};

// The word's index in `names` becomes the enumerator, so "Splitting" gives 1 and with it
// ShardStatus number 1. On failure the status is passed on before the cast and `out` keeps its
// former value.
template <class E, std::size_t N>
json::Status read_names(json::Deserializer& d, E& out, const std::array<std::string_view, N>& names) {
  std::size_t index = 0;
  if (auto s = json::read_unit_enum(d, names, index); !s) return s;
  out = static_cast<E>(index);
  return {};
}

// An empty list still writes its brackets, giving [].
template <class T>
void write_list(json::Writer& w, const std::vector<T>& values) {
  w.begin_array();
  for (const T& v : values) w.value(v);
  w.end_array();
}

// A reader of a byte-string field, written as an array of numbers.
auto byte_string(std::string& target) {
  // The closure holds a reference to the record's string, so it must not outlive the record; the
  // readers below use it up within one read_struct call. A key made of the letter k and a zero
  // byte arrives as [107,0].
  return [&target](json::Deserializer& d) { return json::read_byte_array(d, target); };
}

// Writes the count, then the elements. The element type picks the width, and whatever is not one
// of the two integer types goes out as f32, so a further element type needs its own branch here
// and in decode_list.
template <class T>
void encode_list(util::CompactWriter& w, const std::vector<T>& values) {
  w.count(values.size());
  for (const T& v : values) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      w.u64(v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      w.u32(v);
    } else {
      w.f32(v);
    }
  }
}

template <class T>
std::vector<T> decode_list(util::CompactReader& r) {
  // The element size goes along with the count so that the count can be held against the input
  // before memory is reserved: 24 bytes have room for three 8-byte ids. This relies on sizeof(T)
  // being the encoded width of T.
  const std::uint64_t n = r.count(sizeof(T));
  std::vector<T> out;
  out.reserve(n);  // bounded by the input's length
  for (std::uint64_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      out.push_back(r.u64());
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      out.push_back(r.u32());
    } else {
      out.push_back(r.f32());
    }
  }
  return out;
}

}  // namespace

// at() checks the range, so a value beyond the table throws std::out_of_range instead of reading
// past its end.
std::string_view name_of(ShardStatus v) { return kShardStatusNames.at(static_cast<std::size_t>(v)); }
std::string_view name_of(VectorIndexType v) { return kVectorIndexTypeNames.at(static_cast<std::size_t>(v)); }
std::string_view name_of(GraphIndexType v) { return kGraphIndexTypeNames.at(static_cast<std::size_t>(v)); }

// ---- JSON writing ----

void write_json(json::Writer& w, ShardStatus v) { w.value(name_of(v)); }
void write_json(json::Writer& w, VectorIndexType v) { w.value(name_of(v)); }
void write_json(json::Writer& w, GraphIndexType v) { w.value(name_of(v)); }

// Both range ends are written as number arrays because keys may hold arbitrary bytes, while the
// family is a name and goes out as a string.
void write_json(json::Writer& w, const ShardInfo& v) {
  w.begin_object();
  w.key("id").value(v.id);
  w.key("cf").value(v.cf);
  w.key("start_key").byte_array(v.start_key);
  w.key("end_key").byte_array(v.end_key);
  w.key("leader_node").value(v.leader_node);
  w.key("replicas");
  write_list(w, v.replicas);
  w.key("status");
  write_json(w, v.status);
  w.key("epoch").value(v.epoch);
  w.end_object();
}

void write_json(json::Writer& w, const NodeInfo& v) {
  w.begin_object();
  w.key("node_id").value(v.node_id);
  w.key("data_addr").value(v.data_addr);
  w.key("raft_addr").value(v.raft_addr);
  w.end_object();
}

// There is no option to write, so the value is the empty object {}.
void write_json(json::Writer& w, const CfOptions&) { w.begin_object().end_object(); }

void write_json(json::Writer& w, const VectorIndexMeta& v) {
  w.begin_object();
  w.key("index_name").value(v.index_name);
  w.key("node_ids");
  write_list(w, v.node_ids);
  w.key("index_type");
  write_json(w, v.index_type);
  w.key("dim").value(v.dim);
  w.key("coarse_centroids");
  write_list(w, v.coarse_centroids);
  w.key("centroid_node_assignments");
  write_list(w, v.centroid_node_assignments);
  w.key("nprobe_coarse").value(v.nprobe_coarse);
  w.end_object();
}

// The keys differ from those of a vector index: centroid_to_node and nprobe here,
// centroid_node_assignments and nprobe_coarse there.
void write_json(json::Writer& w, const GraphIndexMeta& v) {
  w.begin_object();
  w.key("index_name").value(v.index_name);
  w.key("node_ids");
  write_list(w, v.node_ids);
  w.key("index_type");
  write_json(w, v.index_type);
  w.key("dim").value(v.dim);
  w.key("m_max0").value(v.m_max0);
  w.key("coarse_centroids");
  write_list(w, v.coarse_centroids);
  w.key("centroid_to_node");
  write_list(w, v.centroid_to_node);
  w.key("nprobe").value(v.nprobe);
  w.key("cf_ids");
  write_list(w, v.cf_ids);
  w.end_object();
}

// `cf` is a number here, unlike in ShardInfo, where the same key holds the family's name.
void write_json(json::Writer& w, const WatchMeta& v) {
  w.begin_object();
  w.key("watch_id").value(v.watch_id);
  w.key("agent_id").value(v.agent_id);
  w.key("kind").value(v.kind);
  w.key("cf").value(v.cf);
  w.key("target").byte_array(v.target);
  w.key("target_shards");
  write_list(w, v.target_shards);
  w.end_object();
}

// ---- JSON reading ----

json::Status read_json(json::Deserializer& d, ShardStatus& v) { return read_names(d, v, kShardStatusNames); }
json::Status read_json(json::Deserializer& d, VectorIndexType& v) { return read_names(d, v, kVectorIndexTypeNames); }
json::Status read_json(json::Deserializer& d, GraphIndexType& v) { return read_names(d, v, kGraphIndexTypeNames); }

// The fields stand in the order in which the writer emits them. That order counts, because a
// record may also arrive as an array of values matched by position, and swapping two fields would
// swap their values there.
json::Status read_json(json::Deserializer& d, ShardInfo& v) {
  return json::read_struct(d, "struct ShardInfo", json::field("id", v.id), json::field("cf", v.cf),
                           json::field("start_key", byte_string(v.start_key)),
                           json::field("end_key", byte_string(v.end_key)), json::field("leader_node", v.leader_node),
                           json::field("replicas", v.replicas), json::field("status", v.status),
                           json::field("epoch", v.epoch));
}

json::Status read_json(json::Deserializer& d, NodeInfo& v) {
  return json::read_struct(d, "struct NodeInfo", json::field("node_id", v.node_id),
                           json::field("data_addr", v.data_addr), json::field("raft_addr", v.raft_addr));
}

json::Status read_json(json::Deserializer& d, CfOptions&) { return json::read_struct(d, "struct CfOptions"); }

// Only the name and the node list have no default. The target may still hold an earlier record,
// and without the reset its old values would survive in fields the text leaves out.
json::Status read_json(json::Deserializer& d, VectorIndexMeta& v) {
  v = VectorIndexMeta{};  // the defaults of absent fields
  return json::read_struct(d, "struct VectorIndexMeta", json::field("index_name", v.index_name),
                           json::field("node_ids", v.node_ids), json::defaulted_field("index_type", v.index_type),
                           json::defaulted_field("dim", v.dim),
                           json::defaulted_field("coarse_centroids", v.coarse_centroids),
                           json::defaulted_field("centroid_node_assignments", v.centroid_node_assignments),
                           json::defaulted_field("nprobe_coarse", v.nprobe_coarse));
}

json::Status read_json(json::Deserializer& d, GraphIndexMeta& v) {
  v = GraphIndexMeta{};  // the defaults of absent fields
  return json::read_struct(d, "struct GraphIndexMeta", json::field("index_name", v.index_name),
                           json::field("node_ids", v.node_ids), json::defaulted_field("index_type", v.index_type),
                           json::defaulted_field("dim", v.dim), json::defaulted_field("m_max0", v.m_max0),
                           json::defaulted_field("coarse_centroids", v.coarse_centroids),
                           json::defaulted_field("centroid_to_node", v.centroid_to_node),
                           json::defaulted_field("nprobe", v.nprobe), json::defaulted_field("cf_ids", v.cf_ids));
}

json::Status read_json(json::Deserializer& d, WatchMeta& v) {
  return json::read_struct(d, "struct WatchMeta", json::field("watch_id", v.watch_id),
                           json::field("agent_id", v.agent_id), json::field("kind", v.kind), json::field("cf", v.cf),
                           json::field("target", byte_string(v.target)),
                           json::field("target_shards", v.target_shards));
}

// ---- binary sizes ----

std::size_t encoded_size(const ShardInfo& v) {
  // The fixed 60 bytes are id, leader_node and epoch at 8 each (24), four length or count prefixes
  // at 8 each (32) and the status number at 4. A 7-byte family name, a 2-byte start key, an empty
  // end key and three replicas give 60 + 7 + 2 + 0 + 24 = 93.
  return 60 + v.cf.size() + v.start_key.size() + v.end_key.size() + 8 * v.replicas.size();
}
std::size_t encoded_size(const NodeInfo& v) { return 24 + v.data_addr.size() + v.raft_addr.size(); }
// 8 for the name's length, 4 for cf_id, 8 for created_at and 1 for cf_type; the options add
// nothing.
std::size_t encoded_size(const CfMetadata& v) { return 21 + v.name.size(); }
std::size_t encoded_size(const VectorIndexMeta& v) {
  // Four prefixes (32) and three 4-byte numbers (12) make 44. A 4-byte name, two nodes, six
  // centroid floats and two assignments give 44 + 4 + 16 + 24 + 16 = 104.
  return 44 + v.index_name.size() + 8 * v.node_ids.size() + 4 * v.coarse_centroids.size() +
         8 * v.centroid_node_assignments.size();
}
std::size_t encoded_size(const GraphIndexMeta& v) {
  // Five prefixes (40), three 4-byte numbers (12) and the 2-byte m_max0 make 54. The family ids
  // count 4 bytes each, the node ids 8.
  return 54 + v.index_name.size() + 8 * v.node_ids.size() + 4 * v.coarse_centroids.size() +
         8 * v.centroid_to_node.size() + 4 * v.cf_ids.size();
}
std::size_t encoded_size(const WatchMeta& v) {
  // watch_id (8), four prefixes (32) and the numeric cf (4) make 44, which is why cf has no size()
  // term.
  return 44 + v.agent_id.size() + v.kind.size() + v.target.size() + 8 * v.target_shards.size();
}

// ---- binary encoding ----

void encode(util::CompactWriter& w, const ShardInfo& v) {
  // Texts, byte strings and lists carry their own length, which is how the decoder finds where the
  // next field begins.
  w.u64(v.id);
  w.text(v.cf);
  w.bytes(v.start_key);
  w.bytes(v.end_key);
  w.u64(v.leader_node);
  encode_list(w, v.replicas);
  w.variant(static_cast<std::uint32_t>(v.status));
  w.u64(v.epoch);
}

void encode(util::CompactWriter& w, const NodeInfo& v) {
  w.u64(v.node_id);
  w.text(v.data_addr);
  w.text(v.raft_addr);
}

void encode(util::CompactWriter& w, const CfMetadata& v) {
  w.text(v.name);
  w.u32(v.cf_id);
  // options: a record without fields takes no bytes
  w.u64(v.created_at);
  w.u8(v.cf_type);
}

void encode(util::CompactWriter& w, const VectorIndexMeta& v) {
  w.text(v.index_name);
  encode_list(w, v.node_ids);
  w.variant(static_cast<std::uint32_t>(v.index_type));
  w.u32(v.dim);
  encode_list(w, v.coarse_centroids);
  encode_list(w, v.centroid_node_assignments);
  w.u32(v.nprobe_coarse);
}

void encode(util::CompactWriter& w, const GraphIndexMeta& v) {
  w.text(v.index_name);
  encode_list(w, v.node_ids);
  w.variant(static_cast<std::uint32_t>(v.index_type));
  w.u32(v.dim);
  // This field is 16 bits wide; writing it wider would shift everything after it for the decoder.
  w.u16(v.m_max0);
  encode_list(w, v.coarse_centroids);
  encode_list(w, v.centroid_to_node);
  w.u32(v.nprobe);
  encode_list(w, v.cf_ids);
}

void encode(util::CompactWriter& w, const WatchMeta& v) {
  w.u64(v.watch_id);
  w.text(v.agent_id);
  w.text(v.kind);
  w.u32(v.cf);
  w.bytes(v.target);
  encode_list(w, v.target_shards);
}

// ---- binary decoding ----

void decode(util::CompactReader& r, ShardInfo& v) {
  v.id = r.u64();
  v.cf = r.text();
  v.start_key = r.bytes();
  v.end_key = r.bytes();
  v.leader_node = r.u64();
  v.replicas = decode_list<std::uint64_t>(r);
  // The table's size, 5, gives the reader the bound for the number, so that the cast yields a
  // status that has a name.
  v.status = static_cast<ShardStatus>(r.variant(kShardStatusNames.size()));
  v.epoch = r.u64();
}

void decode(util::CompactReader& r, NodeInfo& v) {
  v.node_id = r.u64();
  v.data_addr = r.text();
  v.raft_addr = r.text();
}

void decode(util::CompactReader& r, CfMetadata& v) {
  v.name = r.text();
  v.cf_id = r.u32();
  // Nothing was encoded for the options, so they are reset rather than read; taking bytes here
  // would eat into created_at.
  v.options = CfOptions{};
  v.created_at = r.u64();
  v.cf_type = r.u8();
}

void decode(util::CompactReader& r, VectorIndexMeta& v) {
  v.index_name = r.text();
  v.node_ids = decode_list<std::uint64_t>(r);
  v.index_type = static_cast<VectorIndexType>(r.variant(kVectorIndexTypeNames.size()));
  v.dim = r.u32();
  // The bytes do not say what a list holds, so the element type is spelled out and has to match
  // the member the encoder wrote. Reading these floats as 64-bit ids would take two of them for
  // each element.
  v.coarse_centroids = decode_list<float>(r);
  v.centroid_node_assignments = decode_list<std::uint64_t>(r);
  v.nprobe_coarse = r.u32();
}

void decode(util::CompactReader& r, GraphIndexMeta& v) {
  v.index_name = r.text();
  v.node_ids = decode_list<std::uint64_t>(r);
  v.index_type = static_cast<GraphIndexType>(r.variant(kGraphIndexTypeNames.size()));
  v.dim = r.u32();
  v.m_max0 = r.u16();
  v.coarse_centroids = decode_list<float>(r);
  v.centroid_to_node = decode_list<std::uint64_t>(r);
  v.nprobe = r.u32();
  // Family ids are 32-bit, unlike the 64-bit node ids above.
  v.cf_ids = decode_list<std::uint32_t>(r);
}

void decode(util::CompactReader& r, WatchMeta& v) {
  v.watch_id = r.u64();
  v.agent_id = r.text();
  v.kind = r.text();
  v.cf = r.u32();
  v.target = r.bytes();
  v.target_shards = decode_list<std::uint64_t>(r);
}

}  // namespace zududor::metadata
