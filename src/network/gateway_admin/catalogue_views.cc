// Read-only views of the gateway's catalogue replica. What they show is what the replica holds
// at the moment of the call; the arrays follow the replica's map order.
#include <fmt/format.h>

#include "metadata/state.h"
#include "network/gateway_admin/guards.h"
#include "network/gateway_admin/handlers.h"
#include "util/hex.h"
#include "util/json/writer.h"

namespace zududor::network::gateway_admin {

namespace {

constexpr std::string_view kVersion = "0.1.0";

// Shared by the vector and graph listings, so both give entries of one shape; Meta needs the
// fields dim, index_name, index_type and node_ids. The caller must have an array open in `w`.
template <class Meta>
void write_index_entry(json::Writer& w, const Meta& index) {
  // Keys in alphabetical order.
  w.begin_object().key("dim").value(index.dim).key("index_name").value(index.index_name);
  w.key("index_type").value(metadata::name_of(index.index_type)).key("node_ids").begin_array();
  for (std::uint64_t id : index.node_ids) w.value(id);
  w.end_array().end_object();
}

}  // namespace

// One recovering shard is enough to report "recovering"; a catalogue without shards reports "ok".
// Both cases are ordinary JSON replies, so a client has to read the status field to tell them
// apart.
HttpReply admin_status(const MgmtState& state, const Headers& headers) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  bool recovering = false;
  for (const metadata::ShardInfo& shard : state.metadata->get_all_shards()) {
    if (shard.status == metadata::ShardStatus::Recovering) {
      recovering = true;
      // Further shards cannot change the answer.
      break;
    }
  }
  json::Writer w;
  w.begin_object().key("status").value(recovering ? "recovering" : "ok").key("version").value(kVersion);
  w.key("meta_addr").value(state.meta_addr).end_object();
  return HttpReply::json(std::move(w).take());
}

HttpReply admin_list_shards(const MgmtState& state, const Headers& headers) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  json::Writer w;
  w.begin_array();
  for (const metadata::ShardInfo& shard : state.metadata->get_all_shards()) {
    w.begin_object().key("id").value(shard.id).key("cf").value(shard.cf);
    // Keys are arbitrary bytes, which a JSON string cannot carry as they are, hence the
    // hexadecimal: the bytes 0x61 0x62 become "6162". An empty bound means the range is open on
    // that side and comes out as an empty string.
    w.key("start_key").value(util::to_hex(shard.start_key)).key("end_key").value(util::to_hex(shard.end_key));
    w.key("leader_node").value(shard.leader_node).key("replicas").begin_array();
    for (std::uint64_t id : shard.replicas) w.value(id);
    w.end_array().key("status").value(metadata::name_of(shard.status)).key("epoch").value(shard.epoch);
    w.end_object();
  }
  w.end_array();
  return HttpReply::json(std::move(w).take());
}

HttpReply admin_list_nodes(const MgmtState& state, const Headers& headers) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  // Read once, ahead of the node loop, so that all counts rest on the same shard list and no shard
  // is counted for two nodes.
  const std::vector<metadata::ShardInfo> shards = state.metadata->get_all_shards();
  json::Writer w;
  w.begin_array();
  for (const metadata::NodeInfo& node : state.metadata->get_all_nodes()) {
    std::uint64_t led = 0;
    // Only leadership counts, not replicas: with three shards led by nodes 1, 1 and 2, node 1
    // shows 2, node 2 shows 1 and a node 3 that merely holds replicas shows 0. A shard whose
    // leader is not among the listed nodes appears in no count.
    for (const metadata::ShardInfo& shard : shards) led += shard.leader_node == node.node_id ? 1 : 0;
    w.begin_object().key("node_id").value(node.node_id).key("data_addr").value(node.data_addr);
    w.key("raft_addr").value(node.raft_addr).key("leader_shard_count").value(led).end_object();
  }
  w.end_array();
  return HttpReply::json(std::move(w).take());
}

HttpReply admin_list_cfs(const MgmtState& state, const Headers& headers) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  // The callback returns copies, so nothing refers to the replica's state once read has returned
  // and the JSON is written outside it. A reference or iterator into `s` must not leave the
  // callback.
  std::vector<metadata::CfMetadata> families = state.metadata->replica()->read([](const metadata::MetadataState& s) {
    std::vector<metadata::CfMetadata> out;
    for (const auto& [name, cf] : s.column_families) out.push_back(cf);
    return out;
  });
  json::Writer w;
  w.begin_array();
  for (const metadata::CfMetadata& cf : families) {
    w.begin_object().key("name").value(cf.name).key("cf_id").value(cf.cf_id).key("created_at").value(cf.created_at);
    // Written as the stored value, unlike index types and shard statuses, which go out by name.
    w.key("cf_type").value(cf.cf_type).end_object();
  }
  w.end_array();
  return HttpReply::json(std::move(w).take());
}

HttpReply admin_list_vector_indexes(const MgmtState& state, const Headers& headers) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  json::Writer w;
  w.begin_array();
  // An empty catalogue skips the loop and yields an empty array, not an error; the other listings
  // behave alike.
  for (const metadata::VectorIndexMeta& index : state.metadata->get_all_vector_indexes()) write_index_entry(w, index);
  w.end_array();
  return HttpReply::json(std::move(w).take());
}

HttpReply admin_list_graph_indexes(const MgmtState& state, const Headers& headers) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  // Copies the entries out inside the callback for the same reason as the column family listing:
  // the writer below works on its own data while the replica may move on.
  std::vector<metadata::GraphIndexMeta> indexes = state.metadata->replica()->read([](const metadata::MetadataState& s) {
    std::vector<metadata::GraphIndexMeta> out;
    for (const auto& [name, index] : s.graph_indexes) out.push_back(index);
    return out;
  });
  json::Writer w;
  w.begin_array();
  for (const metadata::GraphIndexMeta& index : indexes) write_index_entry(w, index);
  w.end_array();
  return HttpReply::json(std::move(w).take());
}

}  // namespace zududor::network::gateway_admin
