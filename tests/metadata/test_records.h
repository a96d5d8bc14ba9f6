// Sample catalogue records and operations for the metadata tests: edge values (empty and
// non-empty strings, byte strings and lists, 0 and the largest integers, text that needs
// escapes, bytes that are not text).
#pragma once

#include <vector>

#include "metadata/op.h"

namespace zududor::metadata::fixtures {

std::vector<ShardInfo> sample_shards();
std::vector<VectorIndexMeta> sample_vector_indexes();
std::vector<GraphIndexMeta> sample_graph_indexes();
std::vector<WatchMeta> sample_watches();
std::vector<agent::BranchMeta> sample_branches();
// Every operation, most of them twice with different edge values.
std::vector<MetadataOp> sample_ops();

// Index records with the given name and nodes, every other field at its default.
VectorIndexMeta vector_index(std::string name, std::vector<std::uint64_t> node_ids);
GraphIndexMeta graph_index(std::string name, std::vector<std::uint64_t> node_ids);

}  // namespace zududor::metadata::fixtures
