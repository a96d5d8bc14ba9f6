/*
 * Builds fixed catalogue records and feeds them into the operations that carry them. Each sample
 * function returns fresh values, and its first record is default-constructed, so the all-defaults
 * case sits next to one with extreme values. sample_ops calls the record functions, so a record
 * added to one of them also adds operations to its result. vector_index and graph_index stand
 * apart and build one record from the caller's name and nodes.
 */
#include "test_records.h"

#include <limits>

namespace zududor::metadata::fixtures {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The length 6 counts q, quote, backslash, newline, tab and 0x01. Two UTF-8 characters of two and
// four bytes follow, which makes 12 bytes of valid UTF-8.
const std::string kText = std::string("q\"\\\n\t\x01", 6) + "\xc3\xa9\xf0\x9f\x98\x80";
// The explicit length is needed because the first byte is NUL: built from the bare literal, the
// string would be empty. 0xff and 0x80 keep it from being valid UTF-8.
const std::string kBytes = std::string("\0\xff\x7f\x80", 4);
}  // namespace

std::vector<ShardInfo> sample_shards() {
  return {
      ShardInfo{},
      ShardInfo{kMax, kText, kBytes, "z", kMax, {0, 1, kMax}, ShardStatus::Recovering, kMax},
      ShardInfo{3, "cf_user", "a", "", 2, {2}, ShardStatus::Splitting, 4},
  };
}

std::vector<VectorIndexMeta> sample_vector_indexes() {
  VectorIndexMeta full;
  full.index_name = kText;
  full.node_ids = {1, kMax};
  full.index_type = VectorIndexType::SpfreshLsmPq;
  full.dim = 2;
  // Four floats at dim 2 are two centroids' worth, matching the two node assignments below; keep
  // the three in step when changing one. 3.0e38f is close to the largest finite float.
  full.coarse_centroids = {0.1f, -2.5f, 1e-7f, 3.0e38f};
  full.centroid_node_assignments = {1, kMax};
  full.nprobe_coarse = 0;
  return {VectorIndexMeta{}, full};
}

std::vector<GraphIndexMeta> sample_graph_indexes() {
  GraphIndexMeta full;
  full.index_name = "g";
  full.node_ids = {4};
  full.index_type = GraphIndexType::DiskHnsw;
  full.dim = 3;
  full.m_max0 = 65535;
  // Three floats at dim 3 are one centroid, matched by the single entry in centroid_to_node.
  full.coarse_centroids = {1.0f, 2.0f, 3.0f};
  full.centroid_to_node = {4};
  full.nprobe = 4294967295u;
  full.cf_ids = {0, 7, 4294967295u};
  return {GraphIndexMeta{}, full};
}

std::vector<WatchMeta> sample_watches() {
  return {WatchMeta{}, WatchMeta{kMax, kText, "prefix", 4294967295u, kBytes, {1, 2, kMax}}};
}

std::vector<agent::BranchMeta> sample_branches() {
  return {agent::BranchMeta{}, agent::BranchMeta{77, 3, kMax, 1700000000123, agent::BranchStatus::Discarded, kText}};
}

std::vector<MetadataOp> sample_ops() {
  std::vector<MetadataOp> ops;
  for (const ShardInfo& s : sample_shards()) ops.emplace_back(ops::CreateShard{s});
  ops.emplace_back(ops::DeleteShard{0});
  ops.emplace_back(ops::DeleteShard{kMax});
  // The last member is left at its default here and set in the next operation, so both forms are
  // covered. CreateColumnFamily and AddColumnFamily below do the same.
  ops.emplace_back(ops::UpdateShardLeader{3, kMax});
  ops.emplace_back(ops::UpdateShardLeader{3, 1, kMax});
  ops.emplace_back(ops::UpdateShardReplicas{0, {}});
  ops.emplace_back(ops::UpdateShardReplicas{kMax, {1, 2, kMax}});
  ops.emplace_back(ops::UpdateShardStatus{1, ShardStatus::Migrating});
  ops.emplace_back(ops::BatchUpdateShardStatus{});
  ops.emplace_back(ops::BatchUpdateShardStatus{{{1, ShardStatus::Merging}, {kMax, ShardStatus::Normal}}});
  ops.emplace_back(ops::SplitShard{1, "", 2});
  ops.emplace_back(ops::SplitShard{kMax, kBytes, 0});
  ops.emplace_back(ops::MergeShard{1, 2, kMax});
  ops.emplace_back(ops::RegisterNode{NodeInfo{}});
  ops.emplace_back(ops::RegisterNode{NodeInfo{kMax, kText, "127.0.0.1:7379"}});
  ops.emplace_back(ops::UnregisterNode{kMax});
  ops.emplace_back(ops::CreateColumnFamily{"", 0, {}, 0});
  ops.emplace_back(ops::CreateColumnFamily{kText, 4294967295u, {}, 255});
  ops.emplace_back(ops::CreateColumnFamily{"c", 3, {}, 1, kMax});
  ops.emplace_back(ops::DropColumnFamily{kText});
  ops.emplace_back(ops::AddColumnFamily{kText, 1});
  ops.emplace_back(ops::AddColumnFamily{"", 255, kMax});
  ops.emplace_back(ops::AddFamilyShard{kText});
  ops.emplace_back(ops::SplitShardAt{kMax, kBytes});
  ops.emplace_back(ops::SplitShardAt{1, ""});
  // Each index record goes into both a create and an update, so two records give four operations.
  for (const VectorIndexMeta& v : sample_vector_indexes()) {
    ops.emplace_back(ops::CreateVectorIndex{v});
    ops.emplace_back(ops::UpdateVectorIndex{v});
  }
  ops.emplace_back(ops::DropVectorIndex{""});
  for (const GraphIndexMeta& g : sample_graph_indexes()) {
    ops.emplace_back(ops::CreateGraphIndex{g});
    ops.emplace_back(ops::UpdateGraphIndex{g});
  }
  ops.emplace_back(ops::DropGraphIndex{kText});
  for (const agent::BranchMeta& b : sample_branches()) ops.emplace_back(ops::CreateBranch{b});
  ops.emplace_back(ops::UpdateBranchStatus{kMax, agent::BranchStatus::Merged});
  ops.emplace_back(ops::DeleteBranch{0});
  for (const WatchMeta& w : sample_watches()) ops.emplace_back(ops::RegisterWatch{w});
  ops.emplace_back(ops::UnregisterWatch{kMax});
  ops.emplace_back(ops::CreateFirstShard{0});
  ops.emplace_back(ops::CreateFirstShard{kMax});
  return ops;
}

VectorIndexMeta vector_index(std::string name, std::vector<std::uint64_t> node_ids) {
  VectorIndexMeta meta;
  // Both arguments are taken by value and moved on, so a caller that passes temporaries pays for
  // no copy of the node list.
  meta.index_name = std::move(name);
  meta.node_ids = std::move(node_ids);
  return meta;
}

GraphIndexMeta graph_index(std::string name, std::vector<std::uint64_t> node_ids) {
  GraphIndexMeta meta;
  meta.index_name = std::move(name);
  meta.node_ids = std::move(node_ids);
  return meta;
}

}  // namespace zududor::metadata::fixtures
