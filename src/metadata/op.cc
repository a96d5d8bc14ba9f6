#include "metadata/op.h"

#include <array>

#include "util/json/reader.h"

namespace zududor::metadata {

namespace {

constexpr std::array<std::string_view, 27> kOpNames = {
    "CreateShard",       "DeleteShard",       "UpdateShardLeader", "UpdateShardReplicas", "UpdateShardStatus",
    "BatchUpdateShardStatus", "SplitShard",   "MergeShard",        "RegisterNode",        "UnregisterNode",
    "CreateColumnFamily", "DropColumnFamily", "CreateVectorIndex", "UpdateVectorIndex",   "DropVectorIndex",
    "CreateGraphIndex",  "UpdateGraphIndex",  "DropGraphIndex",    "CreateBranch",        "UpdateBranchStatus",
    "DeleteBranch",      "RegisterWatch",     "UnregisterWatch",   "CreateFirstShard",
    "AddColumnFamily",   "AddFamilyShard",    "SplitShardAt",
};
static_assert(kOpNames.size() == std::variant_size_v<MetadataOp::Payload>);

using json::field;

// ---- writing the payload of each alternative ----

template <class T>
void write_u64_list(json::Writer& w, const std::vector<T>& values) {
  w.begin_array();
  for (const T& v : values) w.value(v);
  w.end_array();
}

void write_body(json::Writer& w, const ops::CreateShard& v) { write_json(w, v.shard); }
void write_body(json::Writer& w, const ops::DeleteShard& v) { w.value(v.shard_id); }
void write_body(json::Writer& w, const ops::RegisterNode& v) { write_json(w, v.node); }
void write_body(json::Writer& w, const ops::CreateVectorIndex& v) { write_json(w, v.index); }
void write_body(json::Writer& w, const ops::UpdateVectorIndex& v) { write_json(w, v.index); }
void write_body(json::Writer& w, const ops::CreateGraphIndex& v) { write_json(w, v.index); }
void write_body(json::Writer& w, const ops::UpdateGraphIndex& v) { write_json(w, v.index); }
void write_body(json::Writer& w, const ops::CreateBranch& v) { agent::write_json(w, v.branch); }
void write_body(json::Writer& w, const ops::RegisterWatch& v) { write_json(w, v.watch); }

void write_body(json::Writer& w, const ops::UpdateShardLeader& v) {
  w.begin_object().key("shard_id").value(v.shard_id).key("leader").value(v.leader);
  if (v.term) w.key("term").value(*v.term);
  w.end_object();
}
void write_body(json::Writer& w, const ops::UpdateShardReplicas& v) {
  w.begin_object().key("shard_id").value(v.shard_id).key("replicas");
  write_u64_list(w, v.replicas);
  w.end_object();
}
void write_body(json::Writer& w, const ops::UpdateShardStatus& v) {
  w.begin_object().key("shard_id").value(v.shard_id).key("status");
  write_json(w, v.status);
  w.end_object();
}
void write_body(json::Writer& w, const ops::BatchUpdateShardStatus& v) {
  w.begin_object().key("updates").begin_array();
  for (const auto& [id, status] : v.updates) {
    w.begin_array().value(id);
    write_json(w, status);
    w.end_array();
  }
  w.end_array().end_object();
}
void write_body(json::Writer& w, const ops::SplitShard& v) {
  w.begin_object().key("shard_id").value(v.shard_id);
  w.key("split_key").byte_array(v.split_key);
  w.key("new_shard_id").value(v.new_shard_id).end_object();
}
void write_body(json::Writer& w, const ops::MergeShard& v) {
  w.begin_object().key("left_id").value(v.left_id).key("right_id").value(v.right_id);
  w.key("new_shard_id").value(v.new_shard_id).end_object();
}
void write_body(json::Writer& w, const ops::UnregisterNode& v) {
  w.begin_object().key("node_id").value(v.node_id).end_object();
}
void write_body(json::Writer& w, const ops::CreateColumnFamily& v) {
  w.begin_object().key("name").value(v.name).key("cf_id").value(v.cf_id).key("options");
  write_json(w, v.options);
  w.key("cf_type").value(v.cf_type);
  if (v.created_at) w.key("created_at").value(*v.created_at);
  w.end_object();
}
void write_body(json::Writer& w, const ops::DropColumnFamily& v) {
  w.begin_object().key("name").value(v.name).end_object();
}
void write_body(json::Writer& w, const ops::DropVectorIndex& v) {
  w.begin_object().key("index_name").value(v.index_name).end_object();
}
void write_body(json::Writer& w, const ops::DropGraphIndex& v) {
  w.begin_object().key("index_name").value(v.index_name).end_object();
}
void write_body(json::Writer& w, const ops::UpdateBranchStatus& v) {
  w.begin_object().key("branch_id").value(v.branch_id).key("status");
  agent::write_json(w, v.status);
  w.end_object();
}
void write_body(json::Writer& w, const ops::DeleteBranch& v) {
  w.begin_object().key("branch_id").value(v.branch_id).end_object();
}
void write_body(json::Writer& w, const ops::UnregisterWatch& v) {
  w.begin_object().key("watch_id").value(v.watch_id).end_object();
}
void write_body(json::Writer& w, const ops::CreateFirstShard& v) {
  w.begin_object().key("leader_node").value(v.leader_node).end_object();
}
void write_body(json::Writer& w, const ops::AddColumnFamily& v) {
  w.begin_object().key("name").value(v.name).key("cf_type").value(v.cf_type);
  if (v.created_at) w.key("created_at").value(*v.created_at);
  w.end_object();
}
void write_body(json::Writer& w, const ops::AddFamilyShard& v) { w.begin_object().key("cf").value(v.cf).end_object(); }
void write_body(json::Writer& w, const ops::SplitShardAt& v) {
  w.begin_object().key("shard_id").value(v.shard_id);
  w.key("split_key").byte_array(v.split_key).end_object();
}

// ---- reading the payload of each alternative ----

using Access = const json::VariantAccess&;

template <class R>
json::Status newtype(Access a, R& record) {
  return a.newtype([&](json::Deserializer& d) { return read_json(d, record); });
}

json::Status read_body(Access a, ops::CreateShard& v) { return newtype(a, v.shard); }
json::Status read_body(Access a, ops::DeleteShard& v) { return newtype(a, v.shard_id); }
json::Status read_body(Access a, ops::RegisterNode& v) { return newtype(a, v.node); }
json::Status read_body(Access a, ops::CreateVectorIndex& v) { return newtype(a, v.index); }
json::Status read_body(Access a, ops::UpdateVectorIndex& v) { return newtype(a, v.index); }
json::Status read_body(Access a, ops::CreateGraphIndex& v) { return newtype(a, v.index); }
json::Status read_body(Access a, ops::UpdateGraphIndex& v) { return newtype(a, v.index); }
json::Status read_body(Access a, ops::CreateBranch& v) { return newtype(a, v.branch); }
json::Status read_body(Access a, ops::RegisterWatch& v) { return newtype(a, v.watch); }

json::Status read_body(Access a, ops::UpdateShardLeader& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::UpdateShardLeader", field("shard_id", v.shard_id),
                                   field("leader", v.leader), json::defaulted_field("term", v.term));
}
json::Status read_body(Access a, ops::UpdateShardReplicas& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::UpdateShardReplicas",
                                   field("shard_id", v.shard_id), field("replicas", v.replicas));
}
json::Status read_body(Access a, ops::UpdateShardStatus& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::UpdateShardStatus", field("shard_id", v.shard_id),
                                   field("status", v.status));
}
json::Status read_body(Access a, ops::BatchUpdateShardStatus& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::BatchUpdateShardStatus",
                                   field("updates", v.updates));
}
json::Status read_body(Access a, ops::SplitShard& v) {
  return json::read_struct_variant(
      a, "struct variant MetadataOp::SplitShard", field("shard_id", v.shard_id),
      field("split_key", [&](json::Deserializer& d) { return json::read_byte_array(d, v.split_key); }),
      field("new_shard_id", v.new_shard_id));
}
json::Status read_body(Access a, ops::MergeShard& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::MergeShard", field("left_id", v.left_id),
                                   field("right_id", v.right_id), field("new_shard_id", v.new_shard_id));
}
json::Status read_body(Access a, ops::UnregisterNode& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::UnregisterNode", field("node_id", v.node_id));
}
json::Status read_body(Access a, ops::CreateColumnFamily& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::CreateColumnFamily", field("name", v.name),
                                   field("cf_id", v.cf_id), field("options", v.options),
                                   json::defaulted_field("cf_type", v.cf_type),
                                   json::defaulted_field("created_at", v.created_at));
}
json::Status read_body(Access a, ops::DropColumnFamily& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::DropColumnFamily", field("name", v.name));
}
json::Status read_body(Access a, ops::DropVectorIndex& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::DropVectorIndex",
                                   field("index_name", v.index_name));
}
json::Status read_body(Access a, ops::DropGraphIndex& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::DropGraphIndex", field("index_name", v.index_name));
}
json::Status read_body(Access a, ops::UpdateBranchStatus& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::UpdateBranchStatus",
                                   field("branch_id", v.branch_id), field("status", v.status));
}
json::Status read_body(Access a, ops::DeleteBranch& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::DeleteBranch", field("branch_id", v.branch_id));
}
json::Status read_body(Access a, ops::UnregisterWatch& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::UnregisterWatch", field("watch_id", v.watch_id));
}
json::Status read_body(Access a, ops::CreateFirstShard& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::CreateFirstShard",
                                   field("leader_node", v.leader_node));
}
json::Status read_body(Access a, ops::AddColumnFamily& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::AddColumnFamily", field("name", v.name),
                                   json::defaulted_field("cf_type", v.cf_type),
                                   json::defaulted_field("created_at", v.created_at));
}
json::Status read_body(Access a, ops::AddFamilyShard& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::AddFamilyShard", field("cf", v.cf));
}
json::Status read_body(Access a, ops::SplitShardAt& v) {
  return json::read_struct_variant(a, "struct variant MetadataOp::SplitShardAt", field("shard_id", v.shard_id),
                                   field("split_key", [&](json::Deserializer& d) {
                                     return json::read_byte_array(d, v.split_key);
                                   }));
}

// Reads alternative I into `op`.
template <std::size_t I>
json::Status read_alternative(Access access, MetadataOp& op) {
  std::variant_alternative_t<I, MetadataOp::Payload> value{};
  if (auto s = read_body(access, value); !s) return s;
  op.payload.emplace<I>(std::move(value));
  return {};
}

using AlternativeReader = json::Status (*)(Access, MetadataOp&);

template <std::size_t... I>
constexpr std::array<AlternativeReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_alternative<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kOpNames.size()>());

}  // namespace

std::span<const std::string_view> metadata_op_names() { return kOpNames; }

std::string_view MetadataOp::name() const { return kOpNames[payload.index()]; }

void write_json(json::Writer& w, const MetadataOp& op) {
  w.begin_object().key(op.name());
  std::visit([&](const auto& alternative) { write_body(w, alternative); }, op.payload);
  w.end_object();
}

json::Status read_json(json::Deserializer& d, MetadataOp& op) {
  return json::read_enum(d, kOpNames, [&](std::size_t variant, json::VariantAccess& access) {
    return kReaders[variant](access, op);
  });
}

std::string MetadataOp::serialize() const {
  json::Writer w;
  write_json(w, *this);
  return std::move(w).take();
}

std::expected<MetadataOp, std::string> MetadataOp::deserialize(std::string_view text) {
  json::Reader reader(text);
  MetadataOp op;
  json::Status read = read_json(reader, op);
  if (read) read = reader.finish();
  // The one error without a position (a bare name of an operation that carries data) is
  // placed where reading stopped, so that every message ends with its position.
  if (!read) return std::unexpected(reader.fix_position(std::move(read).error()).to_string());
  return op;
}

}  // namespace zududor::metadata
