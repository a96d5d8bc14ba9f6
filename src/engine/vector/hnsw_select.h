// Neighbour selection of the HNSW graph: which candidates become a node's links.
//
// The diversity rule keeps a candidate only when it is nearer to the base node than to every
// candidate already kept (taken nearest first): a candidate that lies behind a kept one is reached
// through it anyway, so the links go out in other directions. Lists of nearest candidates only
// all point into the node's own cluster on clustered data, and whole clusters then end up linked
// among themselves, out of reach of any search. When the rule keeps fewer than the list holds, the
// discarded candidates, nearest first, fill it up, which keeps the degree and the connectivity high.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/vector/distance.h"

namespace zududor::engine::vector {

class NeighborSelector {
 public:
  // What became of a candidate.
  enum Choice : std::uint8_t { kLeftOut = 0, kKept = 1, kFilledIn = 2 };

  // `to_base[i]`: distance of candidate i to the base node, ascending (NaN last); `vectors[i]`:
  // its vector of `dim` floats. Sets `choice` to one Choice per candidate; at most `m` are not
  // kLeftOut. Distances between candidates are the metric's own, so the choice is the same in
  // every program. Reuses its buffers: one selector serves one thread at a time.
  //
  // The rule decides a candidate by the kept candidates before it only. So dropping a candidate
  // that is not kept changes no other decision, and a new candidate that the kept ones before it
  // shadow changes none either: owners may keep the decisions and update them incrementally.
  void select(DistanceMetric metric, std::size_t dim, std::span<const float> to_base,
              std::span<const float* const> vectors, std::size_t m, std::vector<std::uint8_t>& choice);

 private:
  std::vector<std::uint32_t> undecided_;
  std::vector<std::uint32_t> next_;
  std::vector<const float*> rows_;
  std::vector<float> dist_;
  std::vector<std::uint8_t> shadowed_;
};

}  // namespace zududor::engine::vector
