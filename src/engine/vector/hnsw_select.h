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
#include <cstring>
#include <span>
#include <vector>

#include "engine/vector/distance.h"

namespace zududor::engine::vector {

// A monotone 16-bit summary of a distance: the top half of the float's order-preserving integer
// form (zeros of either sign alike, NaN largest). When nan_last_less(a, b), key(a) <= key(b); so
// differing keys order two distances, equal ones do not.
inline std::uint16_t distance_key(float d) {
  if (d != d) return 0xFFFF;  // NaN
  if (d == 0.0f) d = 0.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  bits = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return static_cast<std::uint16_t>(bits >> 16);
}

class NeighborSelector {
 public:
  // What became of a candidate.
  enum Choice : std::uint8_t { kLeftOut = 0, kKept = 1, kFilledIn = 2 };
  // The shadower of a candidate that no kept candidate shadows.
  static constexpr std::uint32_t kNoShadower = ~std::uint32_t{0};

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

  // As select, with the distances to the base known by their keys (distance_key) only, except
  // for candidate `known`, whose distance is `known_distance`. Where a key cannot decide a
  // comparison, the selector measures the exact distance from `base` (as the metric's kernels do
  // both ways, bit for bit); the choice is the one that select makes with all exact distances.
  //
  // `shadowed_before`, when not empty, holds for every candidate but `known` what the rule decides
  // among all candidates but `known` (every one of them reached): kNoShadower when it keeps the
  // candidate, else the index (counting `known`) of the first kept candidate that shadows it. The
  // caller guarantees that the rule keeps `known`. The candidates before `known` then keep their
  // decisions, the ones after it shadowed by a kept one before it stay shadowed, and the others
  // are not compared again with the kept ones before it.
  //
  // `from_known`, when not empty, holds distances from candidate `known` to the others that the
  // caller has measured already (the metric's own, bit for bit), where `have_from_known` is set;
  // the selector measures only the others.
  void select_by_keys(DistanceMetric metric, std::span<const float> base, std::span<const std::uint16_t> keys,
                      std::size_t known, float known_distance, std::span<const float* const> vectors,
                      std::size_t m, std::vector<std::uint8_t>& choice,
                      std::span<const std::uint32_t> shadowed_before = {}, std::span<const float> from_known = {},
                      std::span<const std::uint8_t> have_from_known = {});

  // After a selection: for each candidate, the index of the first kept candidate (in order) that
  // shadows it, or kNoShadower (kept candidates, and ones never reached).
  std::span<const std::uint32_t> shadowers() const { return shadower_; }

 private:
  std::vector<std::uint32_t> undecided_;
  std::vector<std::uint32_t> next_;
  std::vector<const float*> rows_;
  std::vector<std::uint32_t> row_place_;
  std::vector<float> row_dist_;
  std::vector<float> dist_;
  std::vector<std::uint32_t> shadower_;
  std::vector<float> exact_;
  std::vector<std::uint8_t> measured_;

  std::vector<std::uint32_t> tie_slots_;
  std::vector<const float*> tie_rows_;
  std::vector<float> tie_dist_;

  // The rule, with base_less(c, d) telling whether candidate c is strictly nearer to the base than
  // distance d (NaN last). Each round first calls before_round(candidates, distances) with the
  // candidates about to be compared and their distances to the newly kept one; a round takes
  // the distance between candidates r and c from known(r, c, d) when that returns true, and
  // measures it otherwise. With `shadowed_before` (see select_by_keys), candidate `start` is the
  // kept one whose decisions around it are known.
  template <class BeforeRound, class BaseLess, class Known>
  void run(DistanceMetric metric, std::size_t dim, std::size_t n, const BeforeRound& before_round,
           const BaseLess& base_less, const Known& known, std::span<const float* const> vectors, std::size_t m,
           std::vector<std::uint8_t>& choice, std::span<const std::uint32_t> shadowed_before = {},
           std::size_t start = 0);
  // One round: `r` is compared with the candidates of undecided_ (distances in dist_); those it
  // shadows are marked and dropped.
  template <class BeforeRound, class BaseLess, class Known>
  void round(DistanceMetric metric, std::size_t dim, std::uint32_t r, std::span<const std::uint32_t> compared,
             const BeforeRound& before_round, const BaseLess& base_less, const Known& known,
             std::span<const float* const> vectors);
};

}  // namespace zududor::engine::vector
