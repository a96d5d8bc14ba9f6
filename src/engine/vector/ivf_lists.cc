/*
 * Drops, files and searches the entries of an IvfState. An entry's id, norm and code bytes stand
 * at the same position of three arrays, so a removal has to move and shorten all three alike.
 */
#include "engine/vector/ivf_lists.h"

#include <algorithm>

namespace zududor::engine::vector {

void IvfState::unlink(std::uint64_t id, std::size_t code_size) {
  const auto it = id_to_list.find(id);
  if (it == id_to_list.end()) return;
  const std::size_t index = it->second;
  id_to_list.erase(it);
  if (index >= lists.size()) return;
  InvertedList& list = lists[index];
  std::size_t kept = 0;
  // Kept entries slide left in order: with ids 7, 8, 9 and 8 unlinked, kept is 1 when i reaches 2,
  // so entry 2 moves to place 1 and two entries remain.
  for (std::size_t i = 0; i < list.ids.size(); ++i) {
    if (list.ids[i] == id) continue;
    if (kept != i) {
      list.ids[kept] = list.ids[i];
      list.norms[kept] = list.norms[i];
      std::copy_n(list.codes.begin() + static_cast<std::ptrdiff_t>(i * code_size), code_size,
                  list.codes.begin() + static_cast<std::ptrdiff_t>(kept * code_size));
    }
    ++kept;
  }
  list.ids.resize(kept);
  list.norms.resize(kept);
  list.codes.resize(kept * code_size);
}

std::vector<float> IvfState::train_centroids(std::size_t nlist, std::size_t dim, std::size_t max_iter) const {
  std::vector<std::span<const float>> rows;
  rows.reserve(vectors.size());
  for (const auto& [id, v] : vectors) rows.emplace_back(v);
  return kmeans(rows, nlist, dim, max_iter);
}

std::vector<Neighbor> IvfState::exact_nearest(std::span<const float> query, DistanceMetric metric,
                                              std::uint64_t k) const {
  std::vector<Neighbor> all = brute_force_distances(vectors, query, metric);
  sort_by_distance(all);
  if (all.size() > k) all.resize(k);
  return all;
}

// An id filed earlier must be unlinked first, since the map would then name the new list while the
// old entry stayed in its own.
void IvfState::append(std::size_t list, std::uint64_t id, std::span<const std::uint8_t> code,
                      std::span<const float> vector) {
  lists[list].push(id, code, euclidean_norm(vector));
  id_to_list[id] = list;
}

}  // namespace zududor::engine::vector
