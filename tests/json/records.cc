/*
 * Reads and writes a set of test records as JSON through overloads of read_json and write_json
 * that call one another for nested types. Struct readers hand read_struct a list of named fields,
 * whose order fixes both the array form and which missing field is named first. Enums go through
 * the name tables below, and both directions share the same table. MetadataOp is read by choosing
 * a payload from the position of its name in kOpNames and written by looking up the alternative's
 * index there, so table, switch and variant must keep one order.
 */
#include "records.h"

#include <array>
#include <string_view>

namespace zududor::json::testing {

namespace {

// The order must follow the BranchStatus enumerators: reading turns a position into the enumerator
// and writing does the reverse, so "Merged" at position 1 is kMerged. Swapping two names would
// still round-trip but would change the JSON text.
constexpr std::array<std::string_view, 3> kBranchStatusNames = {"Active", "Merged", "Discarded"};
constexpr std::array<std::string_view, 5> kStepTypeNames = {"Observe", "Think", "Act", "Tool", "Result"};
constexpr std::array<std::string_view, 5> kShardStatusNames = {"Normal", "Splitting", "Merging", "Migrating",
                                                               "Recovering"};
constexpr std::array<std::string_view, 7> kVectorIndexTypeNames = {"Hnsw",  "PqHnsw",       "SqHnsw",      "IvfPq",
                                                                   "IvfSq", "SpfreshIvfPq", "SpfreshLsmPq"};
// Positions here are also the case labels in the MetadataOp reader and the alternative indices of
// the variant; "SplitShard" is 4 in all three. A new operation has to go in at the same place in
// each.
constexpr std::array<std::string_view, 8> kOpNames = {"CreateBranch", "DeleteShard",    "UpdateShardLeader",
                                                       "BatchUpdateShardStatus", "SplitShard", "MergeShard",
                                                       "UnregisterNode", "CreateColumnFamily"};

// E must be an enum whose values run from 0 in the order of names, since the position is cast
// without any mapping.
template <class E, std::size_t N>
Status read_names(Deserializer& d, E& out, const std::array<std::string_view, N>& names) {
  std::size_t index = 0;
  // A failed read returns before the cast, so out keeps the value it had.
  if (auto s = read_unit_enum(d, names, index); !s) return s;
  out = static_cast<E>(index);
  return {};
}

// Bytes become a JSON array of numbers and not a string, so {0x6b, 0x00} comes out as [107,0].
void write_bytes(Writer& w, const std::vector<std::uint8_t>& bytes) { w.byte_array(bytes); }

template <class T>
void write_list(Writer& w, const std::vector<T>& values) {
  w.begin_array();
  for (const T& v : values) w.value(v);
  w.end_array();
}

}  // namespace

Status read_json(Deserializer& d, BranchStatus& out) { return read_names(d, out, kBranchStatusNames); }
Status read_json(Deserializer& d, StepType& out) { return read_names(d, out, kStepTypeNames); }
Status read_json(Deserializer& d, ShardStatus& out) { return read_names(d, out, kShardStatusNames); }
Status read_json(Deserializer& d, VectorIndexType& out) { return read_names(d, out, kVectorIndexTypeNames); }

Status read_json(Deserializer& d, BranchMeta& m) {
  // All six fields are required. In array form the values stand in this order, so
  // [1,0,5,99,"Merged","lbl"] sets id to 1 and label to "lbl". The name "struct BranchMeta"
  // appears in error texts that the tests compare word for word.
  return read_struct(d, "struct BranchMeta", field("id", m.id), field("parent_id", m.parent_id),
                     field("parent_snapshot_seq", m.parent_snapshot_seq), field("created_at", m.created_at),
                     field("status", m.status), field("label", m.label));
}

Status read_json(Deserializer& d, CausalStep& s) {
  // The object form may leave out embedding_id or give null. The array form still needs an element
  // for it: five values stop with "invalid length 5".
  return read_struct(d, "struct CausalStep", field("id", s.id), field("agent_id", s.agent_id),
                     field("step_type", s.step_type), field("timestamp", s.timestamp),
                     field("branch_id", s.branch_id), optional_field("embedding_id", s.embedding_id),
                     field("metadata", s.metadata));
}

// With no fields listed, {} and [] are both accepted and members of an object are skipped, while
// an element in the array is an error.
Status read_json(Deserializer& d, CfOptions&) { return read_struct(d, "struct CfOptions"); }

Status read_json(Deserializer& d, VectorIndexMeta& m) {
  // An absent defaulted field ends with the value of its member initialiser, such as 1 for
  // nprobe_coarse. The five defaulted fields come last, so the array form may stop after node_ids.
  return read_struct(d, "struct VectorIndexMeta", field("index_name", m.index_name), field("node_ids", m.node_ids),
                     defaulted_field("index_type", m.index_type), defaulted_field("dim", m.dim),
                     defaulted_field("coarse_centroids", m.coarse_centroids),
                     defaulted_field("centroid_node_assignments", m.centroid_node_assignments),
                     defaulted_field("nprobe_coarse", m.nprobe_coarse));
}

Status read_json(Deserializer& d, Single& v) { return read_struct(d, "struct Single", field("x", v.x)); }

Status read_json(Deserializer& d, Pair& v) {
  // b sits between two required fields, so the array form can reach c only by giving b as well;
  // the object form may leave b out.
  return read_struct(d, "struct Pair", field("a", v.a), defaulted_field("b", v.b), field("c", v.c));
}

Status read_json(Deserializer& d, MetadataOp& op) {
  // The lambda gets the position of the matched name and reads the payload through access. Each
  // case fills a local v and assigns op only once the payload has been read, so a failing payload
  // leaves op as it was.
  return read_enum(d, kOpNames, [&](std::size_t variant, VariantAccess& access) -> Status {
    switch (variant) {
      case 0: {
        CreateBranch v;
        if (auto s = access.newtype([&](Deserializer& p) { return read_json(p, v.meta); }); !s) return s;
        op = std::move(v);
        return {};
      }
      case 1: {
        DeleteShard v;
        // The payload is the bare number, as in {"DeleteShard":7}, and not an object with a
        // shard_id member.
        if (auto s = access.newtype([&](Deserializer& p) { return read_json(p, v.shard_id); }); !s) return s;
        op = v;
        return {};
      }
      case 2: {
        UpdateShardLeader v;
        // The payload may be an object or an array in field order: [3,2] means shard_id 3 and
        // leader 2.
        if (auto s = read_struct_variant(access, "struct variant MetadataOp::UpdateShardLeader",
                                         field("shard_id", v.shard_id), field("leader", v.leader));
            !s) {
          return s;
        }
        op = v;
        return {};
      }
      case 3: {
        BatchUpdateShardStatus v;
        if (auto s = read_struct_variant(access, "struct variant MetadataOp::BatchUpdateShardStatus",
                                         field("updates", v.updates));
            !s) {
          return s;
        }
        op = std::move(v);
        return {};
      }
      case 4: {
        SplitShard v;
        if (auto s = read_struct_variant(access, "struct variant MetadataOp::SplitShard",
                                         field("shard_id", v.shard_id), field("split_key", v.split_key),
                                         field("new_shard_id", v.new_shard_id));
            !s) {
          return s;
        }
        op = std::move(v);
        return {};
      }
      case 5: {
        MergeShard v;
        if (auto s = read_struct_variant(access, "struct variant MetadataOp::MergeShard", field("left_id", v.left_id),
                                         field("right_id", v.right_id), field("new_shard_id", v.new_shard_id));
            !s) {
          return s;
        }
        op = v;
        return {};
      }
      case 6: {
        UnregisterNode v;
        if (auto s = read_struct_variant(access, "struct variant MetadataOp::UnregisterNode",
                                         field("node_id", v.node_id));
            !s) {
          return s;
        }
        op = v;
        return {};
      }
      // Position 7, CreateColumnFamily, is the default, so every path through the switch returns.
      // Another name added to kOpNames without its own case would be read as this operation.
      default: {
        CreateColumnFamily v;
        if (auto s = read_struct_variant(access, "struct variant MetadataOp::CreateColumnFamily",
                                         field("name", v.name), field("cf_id", v.cf_id),
                                         field("options", v.options), defaulted_field("cf_type", v.cf_type));
            !s) {
          return s;
        }
        op = std::move(v);
        return {};
      }
    }
  });
}

// v must be a declared enumerator, as its value is used directly as the table index.
void write_json(Writer& w, BranchStatus v) { w.value(kBranchStatusNames[static_cast<std::size_t>(v)]); }
void write_json(Writer& w, StepType v) { w.value(kStepTypeNames[static_cast<std::size_t>(v)]); }
void write_json(Writer& w, ShardStatus v) { w.value(kShardStatusNames[static_cast<std::size_t>(v)]); }
void write_json(Writer& w, VectorIndexType v) { w.value(kVectorIndexTypeNames[static_cast<std::size_t>(v)]); }

void write_json(Writer& w, const BranchMeta& m) {
  w.begin_object().key("id").value(m.id).key("parent_id").value(m.parent_id);
  w.key("parent_snapshot_seq").value(m.parent_snapshot_seq).key("created_at").value(m.created_at);
  w.key("status");
  write_json(w, m.status);
  w.key("label").value(m.label).end_object();
}

void write_json(Writer& w, const CausalStep& s) {
  w.begin_object().key("id").value(s.id).key("agent_id").value(s.agent_id).key("step_type");
  write_json(w, s.step_type);
  w.key("timestamp").value(s.timestamp).key("branch_id").value(s.branch_id).key("embedding_id");
  // The key is already written, so an empty optional must still produce a value; null reads back
  // as empty.
  if (s.embedding_id) {
    w.value(*s.embedding_id);
  } else {
    w.null();
  }
  w.key("metadata");
  write_bytes(w, s.metadata);
  w.end_object();
}

void write_json(Writer& w, const CfOptions&) { w.begin_object().end_object(); }

// Writes the tuple form, for example [2,"Merging"], used for the elements of
// BatchUpdateShardStatus::updates.
void write_json(Writer& w, const std::pair<std::uint64_t, ShardStatus>& v) {
  w.begin_array().value(v.first);
  write_json(w, v.second);
  w.end_array();
}

void write_json(Writer& w, const MetadataOp& op) {
  // An operation is an object with a single member: the key is the alternative's name, and the
  // visitor writes that member's value.
  w.begin_object().key(kOpNames[op.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // T has const and the reference stripped; without that none of these type comparisons
        // would match.
        if constexpr (std::is_same_v<T, CreateBranch>) {
          write_json(w, v.meta);
        } else if constexpr (std::is_same_v<T, DeleteShard>) {
          w.value(v.shard_id);
        } else if constexpr (std::is_same_v<T, UpdateShardLeader>) {
          w.begin_object().key("shard_id").value(v.shard_id).key("leader").value(v.leader).end_object();
        } else if constexpr (std::is_same_v<T, BatchUpdateShardStatus>) {
          w.begin_object().key("updates").begin_array();
          for (const auto& u : v.updates) write_json(w, u);
          w.end_array().end_object();
        } else if constexpr (std::is_same_v<T, SplitShard>) {
          w.begin_object().key("shard_id").value(v.shard_id).key("split_key");
          write_bytes(w, v.split_key);
          w.key("new_shard_id").value(v.new_shard_id).end_object();
        } else if constexpr (std::is_same_v<T, MergeShard>) {
          w.begin_object().key("left_id").value(v.left_id).key("right_id").value(v.right_id);
          w.key("new_shard_id").value(v.new_shard_id).end_object();
        } else if constexpr (std::is_same_v<T, UnregisterNode>) {
          w.begin_object().key("node_id").value(v.node_id).end_object();
        } else {
          // The remaining alternative is CreateColumnFamily. A further type in the variant would
          // also land here and compile only if it had the same members. cf_type is written even
          // when it holds its default.
          w.begin_object().key("name").value(v.name).key("cf_id").value(v.cf_id).key("options");
          write_json(w, v.options);
          w.key("cf_type").value(v.cf_type).end_object();
        }
      },
      op);
  w.end_object();
}

void write_json(Writer& w, const VectorIndexMeta& m) {
  w.begin_object().key("index_name").value(m.index_name).key("node_ids");
  write_list(w, m.node_ids);
  w.key("index_type");
  write_json(w, m.index_type);
  w.key("dim").value(m.dim).key("coarse_centroids");
  write_list(w, m.coarse_centroids);
  w.key("centroid_node_assignments");
  write_list(w, m.centroid_node_assignments);
  w.key("nprobe_coarse").value(m.nprobe_coarse).end_object();
}

void write_json(Writer& w, const Single& v) { w.begin_object().key("x").value(v.x).end_object(); }

void write_json(Writer& w, const Pair& v) {
  w.begin_object().key("a").value(v.a).key("b").value(v.b).key("c").value(v.c).end_object();
}

}  // namespace zududor::json::testing
