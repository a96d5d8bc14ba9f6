/*
 * Folds a stack of layers into one by replaying them from oldest to newest into sorted maps, which
 * also yields the ascending order a layer has to keep.
 */
#include "engine/vector/lsm_layer.h"

#include <map>
#include <set>

namespace zududor::engine::vector {

LayerContents merge_layers(std::vector<LayerContents> newest_first, bool drop_deletions) {
  std::map<std::uint64_t, LayerVector> vectors;
  std::map<std::uint64_t, LayerCode> codes;
  std::map<std::string, std::string> metadata;
  std::set<std::uint64_t> deleted;
  // Oldest first: each layer's deletions hide what came before it, then its own entries land.
  for (auto layer = newest_first.rbegin(); layer != newest_first.rend(); ++layer) {
    for (const std::uint64_t id : layer->deleted) {
      vectors.erase(id);
      codes.erase(id);
      // Stays listed even when a newer layer writes the id again: an id deleted in one layer and
      // rewritten in the next ends up with both a vector and a deletion, and the deletion still
      // hides older layers.
      deleted.insert(id);
    }
    for (LayerVector& v : layer->vectors) vectors.insert_or_assign(v.id, std::move(v));
    for (LayerCode& c : layer->codes) codes.insert_or_assign(c.id, std::move(c));
    for (auto& [key, value] : layer->metadata) metadata.insert_or_assign(std::move(key), std::move(value));
  }

  LayerContents out;
  out.vectors.reserve(vectors.size());
  for (auto& [id, v] : vectors) {
    // The code may come from a newer layer than the vector, so the cluster id stored with the
    // vector can be out of date.
    if (const auto code = codes.find(id); code != codes.end()) v.cluster_id = code->second.cluster_id;
    out.vectors.push_back(std::move(v));
  }
  out.codes.reserve(codes.size());
  for (auto& [id, c] : codes) out.codes.push_back(std::move(c));
  out.metadata.assign(std::make_move_iterator(metadata.begin()), std::make_move_iterator(metadata.end()));
  if (!drop_deletions) out.deleted.assign(deleted.begin(), deleted.end());
  return out;
}

}  // namespace zududor::engine::vector
