#include "engine/vector/hnsw_select.h"

#include "util/float_order.h"

namespace zududor::engine::vector {

// The rule taken nearest first decides candidate c by the kept candidates before it. Turned
// around, each newly kept candidate r (the nearest one not yet decided: it has passed every kept
// one) is compared with all undecided candidates at once, which discards those it shadows. The
// choice is the same, but every comparison round is one batch of distances (the kernels evaluate
// many rows side by side) and a discarded candidate is never compared again.
void NeighborSelector::select(DistanceMetric metric, std::size_t dim, std::span<const float> to_base,
                              std::span<const float* const> vectors, std::size_t m,
                              std::vector<std::uint8_t>& choice) {
  const std::size_t n = to_base.size();
  if (n <= m) {
    // Everything fits: the list takes all, but the decisions are still made for the owners.
    m = n;
  }
  choice.assign(n, kLeftOut);
  shadowed_.assign(n, 0);
  undecided_.resize(n);
  for (std::size_t i = 0; i < n; ++i) undecided_[i] = static_cast<std::uint32_t>(i);
  std::size_t kept = 0;
  while (!undecided_.empty() && kept < m) {
    const std::uint32_t r = undecided_.front();
    choice[r] = kKept;
    ++kept;
    const std::size_t rest = undecided_.size() - 1;
    rows_.resize(rest);
    dist_.resize(rest);
    for (std::size_t i = 0; i < rest; ++i) rows_[i] = vectors[undecided_[1 + i]];
    if (rest > 0) QueryDistance(metric, {vectors[r], dim}).distances(rows_.data(), rest, dist_.data());
    next_.clear();
    for (std::size_t i = 0; i < rest; ++i) {
      const std::uint32_t c = undecided_[1 + i];
      // Kept only while strictly nearer to the base than to every kept candidate.
      if (nan_last_less(to_base[c], dist_[i])) {
        next_.push_back(c);
      } else {
        shadowed_[c] = 1;
      }
    }
    undecided_.swap(next_);
  }
  // A list left short takes the discarded candidates, nearest first. Candidates still undecided
  // when the list filled up with kept ones were never reached and stay out.
  for (std::size_t i = 0; i < n && kept < m; ++i) {
    if (shadowed_[i]) {
      choice[i] = kFilledIn;
      ++kept;
    }
  }
}

}  // namespace zududor::engine::vector
