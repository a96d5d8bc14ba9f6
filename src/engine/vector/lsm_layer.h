// The contents of one layer of a vector LSM store: a memory buffer on its way into a file, a
// file, or the merge of several files.
//
// Within a layer an id has at most one vector and at most one code, and may be in `deleted`. A
// deletion hides the id's vector and code in every older layer; the layer's own vector and code
// are newer than its deletion (the id was deleted and then written again).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zududor::engine::vector {

struct LayerVector {
  std::uint64_t id = 0;
  std::uint32_t cluster_id = 0;  // the cluster of the vector's code, 0 without one
  std::vector<float> vector;
};

struct LayerCode {
  std::uint64_t id = 0;
  std::uint32_t cluster_id = 0;
  std::vector<std::uint8_t> code;
};

struct LayerContents {
  std::vector<LayerVector> vectors;                          // ascending id
  std::vector<LayerCode> codes;                              // ascending id
  std::vector<std::pair<std::string, std::string>> metadata;  // ascending key, one value per key
  std::vector<std::uint64_t> deleted;                        // ascending

  bool empty() const { return vectors.empty() && codes.empty() && metadata.empty() && deleted.empty(); }
};

// One layer that reads like `newest_first` read together. Each vector keeps the cluster id of
// the id's surviving code when the merged layers hold one, else the one it had. The deletions
// of all layers are kept, since they must go on hiding older layers, unless `drop_deletions`
// says that nothing older exists.
LayerContents merge_layers(std::vector<LayerContents> newest_first, bool drop_deletions);

}  // namespace zududor::engine::vector
