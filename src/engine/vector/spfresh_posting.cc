/*
 * Stores the entries of a posting list in parallel arrays, scores them against a query through
 * lookup tables, and supplies the list upkeep that the rebalancer's pass uses. An entry's index
 * ties its id, norm, deleted flag and code_size bytes of code together, so a change of one array
 * has to be matched in the others. Deletion sets a flag and leaves the entry in place until
 * compact() drops it. In a search, score_postings appends unsorted candidates from the probed
 * lists and best_candidates then picks the nearest distinct ids. Nothing here takes a lock, so
 * callers must keep writers away from a list that is being read.
 */
#include "engine/vector/spfresh_posting.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/vector/ivf_lists.h"
#include "engine/vector/utils.h"
#include "util/float_order.h"

namespace zududor::engine::vector {

// The code must be code_size bytes long, because entry i is found at i * code_size and a wrong
// length would shift every later code. The id is not checked against entries already present.
void PostingList::append(std::uint64_t id, std::span<const std::uint8_t> code, float norm) {
  ids.push_back(id);
  codes.insert(codes.end(), code.begin(), code.end());
  norms.push_back(norm);
  deleted.push_back(0);
  ++live_count;
}

// Linear in the list's size. Entries already flagged are passed over, so an id that was deleted
// and filed again has its live entry marked, and a repeated delete returns false with the counters
// unchanged.
bool PostingList::mark_deleted(std::uint64_t id) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id && !deleted[i]) {
      deleted[i] = 1;
      --live_count;
      ++deleted_count;
      return true;
    }
  }
  return false;
}

// Moves the live entries forward in place and keeps their order. With flags {0, 1, 0}, entry 2
// moves to slot 1 and the arrays shrink to 2. Indexes into the list taken earlier no longer hold
// afterwards.
void PostingList::compact() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (deleted[i]) continue;
    // kept never exceeds i; when they differ, source and target codes lie at least code_size bytes
    // apart, so copy_n sees no overlap.
    if (kept != i) {
      ids[kept] = ids[i];
      norms[kept] = norms[i];
      std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(i * code_size), code_size,
                  codes.begin() + static_cast<std::ptrdiff_t>(kept * code_size));
    }
    ++kept;
  }
  ids.resize(kept);
  norms.resize(kept);
  codes.resize(kept * code_size);
  deleted.assign(kept, 0);
  live_count = kept;
  deleted_count = 0;
}

std::vector<std::uint64_t> PostingList::live_ids() const {
  std::vector<std::uint64_t> out;
  out.reserve(live_count);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!deleted[i]) out.push_back(ids[i]);
  }
  return out;
}

// The limit is inclusive: 25 deleted of 100 is due at ratio 0.25. An empty list has share 0, so it
// is due just when the ratio is zero or below.
bool compaction_due(std::uint64_t deleted, std::uint64_t entries, float ratio) {
  const float share = entries == 0 ? 0.0f : static_cast<float>(deleted) / static_cast<float>(entries);
  return share >= ratio;
}

// A configured value of 0 means four times the average list size, with a floor of 32. For 1000
// vectors in 10 lists that is 400; for 50 in 10 it is 4 * 5 = 20, raised to 32.
std::uint64_t effective_split_threshold(std::uint64_t configured, std::uint64_t count, std::uint64_t lists) {
  if (configured != 0) return configured;
  if (lists == 0) return 32;
  return std::max<std::uint64_t>(32, 4 * (count / lists));
}

float vector_norm(std::span<const float> v) { return euclidean_norm(v); }

void residual_to(const float* v, const float* row, std::size_t dim, float* out) {
  for (std::size_t j = 0; j < dim; ++j) out[j] = v[j] - row[j];
}

namespace {

// Appends (finish(Σ_s table[s·k + code[s]], i), id) for every live entry i; four codes at a
// time, each summed on its own accumulator in subspace order. The codes of a list were made by
// the quantizer that built the table, so every byte is below k.
template <class Finish>
void scan_list(const PostingList& list, const float* table, std::size_t k, std::size_t num_sub, Finish finish,
               std::vector<Candidate>& out) {
  const std::size_t n = list.size();
  const std::uint8_t* codes = list.codes.data();
  const std::uint8_t* deleted = list.deleted.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint8_t* c0 = codes + i * num_sub;
    const std::uint8_t* c1 = c0 + num_sub;
    const std::uint8_t* c2 = c1 + num_sub;
    const std::uint8_t* c3 = c2 + num_sub;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t s = 0; s < num_sub; ++s) {
      const float* row = table + s * k;
      s0 = s0 + row[c0[s]];
      s1 = s1 + row[c1[s]];
      s2 = s2 + row[c2[s]];
      s3 = s3 + row[c3[s]];
    }
    // Deleted entries are summed along with their group and dropped here. finish also gets the
    // index, which lets the caller look up the entry's norm.
    if (!deleted[i]) out.push_back({finish(s0, i), list.ids[i]});
    if (!deleted[i + 1]) out.push_back({finish(s1, i + 1), list.ids[i + 1]});
    if (!deleted[i + 2]) out.push_back({finish(s2, i + 2), list.ids[i + 2]});
    if (!deleted[i + 3]) out.push_back({finish(s3, i + 3), list.ids[i + 3]});
  }
  // Takes the up to three entries left over: with n = 10 the loop above covers 0 to 7 and this one
  // 8 and 9.
  for (; i < n; ++i) {
    if (deleted[i]) continue;
    const std::uint8_t* c = codes + i * num_sub;
    float sum = 0.0f;
    for (std::size_t s = 0; s < num_sub; ++s) sum = sum + table[s * k + c[s]];
    out.push_back({finish(sum, i), list.ids[i]});
  }
}

// Where neither distance is less, the smaller id wins, so ties do not depend on the order in which
// lists were scanned.
bool candidate_less(const Candidate& a, const Candidate& b) {
  if (nan_last_less(a.distance, b.distance)) return true;
  if (nan_last_less(b.distance, a.distance)) return false;
  return a.id < b.id;
}

}  // namespace

// Codes describe residuals. For L2 the query's residual differs per centroid, so each probed list
// needs its own table. The other metrics build one table from the query itself, since q·v = q·c +
// q·(v - c), and the scorer must be given the centroid before its list is scanned. Results are
// added to what out already holds.
void score_postings(const ProductQuantizer& pq, DistanceMetric metric, std::span<const float> query,
                    std::span<const float> centroids, std::size_t dim, std::span<const PostingList> postings,
                    std::span<const std::size_t> probed, std::vector<Candidate>& out) {
  const std::size_t k = pq.k();
  const std::size_t num_sub = pq.code_size();
  std::size_t total = 0;
  for (const std::size_t u : probed) {
    // Probed numbers beyond the lists are ignored, here and in the scans below.
    if (u < postings.size()) total += postings[u].live_count;
  }
  out.reserve(out.size() + total);
  if (metric == DistanceMetric::L2) {
    std::vector<float> r(dim);
    for (const std::size_t u : probed) {
      if (u >= postings.size() || postings[u].live_count == 0) continue;
      residual_to(query.data(), centroid_row(centroids, dim, u), dim, r.data());
      const std::vector<float> table = *pq.build_squared_l2_table(r);
      scan_list(postings[u], table.data(), k, num_sub, [](float sum, std::size_t) { return sum; }, out);
    }
    return;
  }
  const std::vector<float> table = *pq.build_dot_table(query);
  DotScorer score(metric, query);
  for (const std::size_t u : probed) {
    if (u >= postings.size() || postings[u].live_count == 0) continue;
    const PostingList& list = postings[u];
    score.enter_centroid(centroid_row(centroids, dim, u));
    scan_list(list, table.data(), k, num_sub, [&](float dot, std::size_t i) { return score(dot, list.norms[i]); }, out);
  }
}

// Reorders candidates in place and returns ids nearest first, fewer than want if there are not
// enough distinct ones.
std::vector<std::uint64_t> best_candidates(std::vector<Candidate>& candidates, std::size_t want) {
  std::vector<std::uint64_t> ids;
  if (want == 0) return ids;
  // Select in growing slices: normally the first `want` are distinct (an id has one live
  // entry), so one partial sort does.
  std::unordered_set<std::uint64_t> seen;
  std::size_t sorted_upto = 0;
  std::size_t next = 0;
  while (ids.size() < want && next < candidates.size()) {
    if (next == sorted_upto) {
      // If want is 100 and the first 100 hold 3 repeats, 97 ids are found and the next slice is
      // max(3, 16) = 16. Sorting just the rest keeps the whole prefix in order, as nothing left
      // over is smaller than what was already selected.
      const std::size_t end = std::min(candidates.size(), sorted_upto + std::max<std::size_t>(want - ids.size(), 16));
      std::partial_sort(candidates.begin() + static_cast<std::ptrdiff_t>(sorted_upto),
                        candidates.begin() + static_cast<std::ptrdiff_t>(end), candidates.end(), candidate_less);
      sorted_upto = end;
    }
    const std::uint64_t id = candidates[next++].id;
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// Needs at least two rows, so that both halves of the cut by count have a member to divide by.
TwoWaySplit split_two_ways(std::span<const std::span<const float>> rows, std::size_t dim, std::size_t max_iter) {
  const std::size_t n = rows.size();
  TwoWaySplit split;
  const std::vector<float> c = kmeans(rows, 2, dim, max_iter);
  split.to_second.assign(n, 0);
  std::size_t second = 0;
  if (c.size() == 2 * dim) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t len = std::min(dim, rows[i].size());
      const float d0 = squared_l2(rows[i].data(), c.data(), len);
      const float d1 = squared_l2(rows[i].data(), c.data() + dim, len);
      // A tie stays in the first half, so two equal centroids leave the second half empty and lead
      // to the cut below.
      if (d1 < d0) {
        split.to_second[i] = 1;
        ++second;
      }
    }
  }
  if (second != 0 && second != n) {
    split.first.assign(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(dim));
    split.second.assign(c.begin() + static_cast<std::ptrdiff_t>(dim), c.end());
    return split;
  }
  // 2-means left one side empty: cut by count, each half around its own mean.
  const std::size_t cut = (n + 1) / 2;
  split.first.assign(dim, 0.0f);
  split.second.assign(dim, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    split.to_second[i] = i >= cut ? 1 : 0;
    float* sum = i >= cut ? split.second.data() : split.first.data();
    // A row shorter than dim adds nothing to the missing coordinates but still counts in the
    // divisor.
    const std::size_t len = std::min(dim, rows[i].size());
    for (std::size_t j = 0; j < len; ++j) sum[j] = sum[j] + rows[i][j];
  }
  const float first_count = static_cast<float>(cut);
  const float second_count = static_cast<float>(n - cut);
  for (std::size_t j = 0; j < dim; ++j) {
    split.first[j] = split.first[j] / first_count;
    split.second[j] = split.second[j] / second_count;
  }
  return split;
}

}  // namespace zududor::engine::vector
