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
  run(
      metric, dim, to_base.size(), [](std::span<const std::uint32_t>, const float*) {},
      [&](std::uint32_t c, float d) { return nan_last_less(to_base[c], d); },
      [](std::uint32_t, std::uint32_t, float&) { return false; }, vectors, m, choice);
}

void NeighborSelector::select_by_keys(DistanceMetric metric, std::span<const float> base,
                                      std::span<const std::uint16_t> keys, std::size_t known, float known_distance,
                                      std::span<const float* const> vectors, std::size_t m,
                                      std::vector<std::uint8_t>& choice, std::span<const std::uint32_t> shadowed_before,
                                      std::span<const float> from_known, std::span<const std::uint8_t> have_from_known) {
  const std::size_t n = keys.size();
  exact_.resize(n);
  measured_.assign(n, 0);
  exact_[known] = known_distance;
  measured_[known] = 1;
  const QueryDistance from_base(metric, base);
  // Before a round: measure, in one batch, the candidates whose keys equal the key of the
  // distance they are compared with.
  const auto measure = [&](std::span<const std::uint32_t> cands, const float* dist) {
    tie_slots_.clear();
    tie_rows_.clear();
    for (std::size_t i = 0; i < cands.size(); ++i) {
      const std::uint32_t c = cands[i];
      if (!measured_[c] && keys[c] == distance_key(dist[i])) {
        measured_[c] = 1;
        tie_slots_.push_back(c);
        tie_rows_.push_back(vectors[c]);
      }
    }
    tie_dist_.resize(tie_rows_.size());
    from_base.distances(tie_rows_.data(), tie_rows_.size(), tie_dist_.data());
    for (std::size_t i = 0; i < tie_slots_.size(); ++i) exact_[tie_slots_[i]] = tie_dist_[i];
  };
  const auto base_less = [&](std::uint32_t c, float d) {
    const std::uint16_t key = distance_key(d);
    if (keys[c] != key) return keys[c] < key;
    return nan_last_less(exact_[c], d);
  };
  const auto given = [&](std::uint32_t r, std::uint32_t c, float& d) {
    if (r != known || from_known.empty() || !have_from_known[c]) return false;
    d = from_known[c];
    return true;
  };
  run(metric, base.size(), n, measure, base_less, given, vectors, m, choice, shadowed_before, known);
}

// The rule taken nearest first decides candidate c by the kept candidates before it. Turned
// around, each newly kept candidate r (the nearest one not yet decided: it has passed every kept
// one) is compared with all undecided candidates at once, which discards those it shadows. The
// choice is the same, but every comparison round is one batch of distances (the kernels evaluate
// many rows side by side) and a discarded candidate is never compared again.
//
// With known decisions around candidate `start` (kept): the ones before it stand, and so do the
// first shadowers before `start` of the later ones (the kept ones before `start` are the same);
// a later candidate that no kept one before `start` shadows passed all of them already, and the
// rounds go on from `start`.
template <class BeforeRound, class BaseLess, class Known>
void NeighborSelector::run(DistanceMetric metric, std::size_t dim, std::size_t n, const BeforeRound& before_round,
                           const BaseLess& base_less, const Known& known, std::span<const float* const> vectors,
                           std::size_t m,
                           std::vector<std::uint8_t>& choice, std::span<const std::uint32_t> shadowed_before,
                           std::size_t start) {
  if (n <= m) {
    // Everything fits: the list takes all, but the decisions are still made for the owners.
    m = n;
  }
  choice.assign(n, kLeftOut);
  shadower_.assign(n, kNoShadower);
  std::size_t kept = 0;
  undecided_.clear();
  if (shadowed_before.empty()) {
    for (std::size_t i = 0; i < n; ++i) undecided_.push_back(static_cast<std::uint32_t>(i));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (i == start) {
        undecided_.push_back(static_cast<std::uint32_t>(i));
      } else if (shadowed_before[i] == kNoShadower) {
        if (i < start) {
          choice[i] = kKept;
          ++kept;
        } else {
          undecided_.push_back(static_cast<std::uint32_t>(i));
        }
      } else if (i < start || shadowed_before[i] < start) {
        shadower_[i] = shadowed_before[i];
      } else {
        undecided_.push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
  while (!undecided_.empty() && kept < m) {
    const std::uint32_t r = undecided_.front();
    choice[r] = kKept;
    ++kept;
    round(metric, dim, r, std::span<const std::uint32_t>(undecided_).subspan(1), before_round, base_less, known,
          vectors);
  }
  // A list left short takes the discarded candidates, nearest first. Candidates still undecided
  // when the list filled up with kept ones were never reached and stay out.
  for (std::size_t i = 0; i < n && kept < m; ++i) {
    if (shadower_[i] != kNoShadower) {
      choice[i] = kFilledIn;
      ++kept;
    }
  }
}

template <class BeforeRound, class BaseLess, class Known>
void NeighborSelector::round(DistanceMetric metric, std::size_t dim, std::uint32_t r,
                             std::span<const std::uint32_t> compared, const BeforeRound& before_round,
                             const BaseLess& base_less, const Known& known, std::span<const float* const> vectors) {
  const std::size_t rest = compared.size();
  rows_.clear();
  row_place_.clear();
  dist_.resize(rest);
  for (std::size_t i = 0; i < rest; ++i) {
    if (known(r, compared[i], dist_[i])) continue;
    rows_.push_back(vectors[compared[i]]);
    row_place_.push_back(static_cast<std::uint32_t>(i));
  }
  if (!rows_.empty()) {
    row_dist_.resize(rows_.size());
    QueryDistance(metric, {vectors[r], dim}).distances(rows_.data(), rows_.size(), row_dist_.data());
    for (std::size_t i = 0; i < rows_.size(); ++i) dist_[row_place_[i]] = row_dist_[i];
  }
  before_round(compared, dist_.data());
  next_.clear();
  for (std::size_t i = 0; i < rest; ++i) {
    const std::uint32_t c = compared[i];
    // Kept only while strictly nearer to the base than to every kept candidate.
    if (base_less(c, dist_[i])) {
      next_.push_back(c);
    } else {
      shadower_[c] = r;
    }
  }
  undecided_.swap(next_);
}

}  // namespace zududor::engine::vector
