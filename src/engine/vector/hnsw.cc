#include "engine/vector/hnsw.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "util/float_order.h"
#include "util/random.h"

namespace zududor::engine::vector {
namespace {

constexpr std::size_t kNoPlace = ~std::size_t{0};

// Links scored per kernel call while expanding one node.
constexpr std::size_t kScoreChunk = 64;
// The leading bytes of each vector fetched before a batch is scored.
constexpr std::size_t kUpFrontBytes = 512;

// A batch scorer's look-ahead that offers nothing.
constexpr auto kNothingAhead = [](auto*, std::size_t) { return std::size_t{0}; };

// Orders of the two heaps of a layer search, by distance with NaN as the largest value.
struct NearerFirst {  // min-heap: the nearest on top
  template <class C>
  bool operator()(const C& a, const C& b) const { return nan_last_less(b.distance, a.distance); }
};
struct FartherFirst {  // max-heap: the farthest on top
  template <class C>
  bool operator()(const C& a, const C& b) const { return nan_last_less(a.distance, b.distance); }
};


template <class C>
void stable_sort_by_distance(std::vector<C>& v) {
  std::stable_sort(v.begin(), v.end(), [](const C& a, const C& b) { return nan_last_less(a.distance, b.distance); });
}

}  // namespace

// Visited marks for layer searches. Each thread keeps one table and reuses it for every search
// it runs, on any index: a lease starts a new epoch, which makes every older mark stale, so no
// search shares a table or takes a lock for one. A search nested in another on the same thread
// gets a table of its own.
class HnswIndex::VisitedTable {
 public:
  // Marks slot s visited when marks[s] equals the current epoch.
  struct Table {
    std::vector<std::uint16_t> marks;
    std::uint16_t epoch = 0;

    void reset(std::size_t slots) {
      if (marks.size() < slots) marks.resize(slots, 0);
      if (++epoch == 0) {
        std::fill(marks.begin(), marks.end(), 0);
        epoch = 1;
      }
    }
    bool seen(Slot s) const { return marks[s] == epoch; }
    // True when s was not seen yet; marks it.
    bool visit(Slot s) {
      if (marks[s] == epoch) return false;
      marks[s] = epoch;
      return true;
    }
  };

  explicit VisitedTable(std::size_t slots) : table_(std::move(cached())) {
    if (!table_) table_ = std::make_unique<Table>();
    table_->reset(slots);
  }
  ~VisitedTable() {
    if (!cached()) cached() = std::move(table_);
  }
  VisitedTable(const VisitedTable&) = delete;
  VisitedTable& operator=(const VisitedTable&) = delete;
  Table* operator->() { return table_.get(); }

 private:
  static std::unique_ptr<Table>& cached() {
    thread_local std::unique_ptr<Table> table;
    return table;
  }

  std::unique_ptr<Table> table_;
};

// Exact distances to the stored vectors.
//
// A kernel call sums its rows side by side in groups of eight, and a group costs the same however
// few of its lanes hold rows: one row's sum is a chain of dependent additions, so a call with a
// handful of rows takes as long as one with eight. The walks of insert therefore look ahead (see
// `measure`): lanes that a batch leaves free take nodes the walk is likely to score soon, and their
// distances wait in a small table until the walk asks for them. A distance depends on the query
// and the node alone, so the walk computes exactly what it would without the table.
//
// An insert's score also writes every distance it measures into the index's walk record (see
// walk_distances_), for the reverse links that follow the walks.
class HnswIndex::ExactScore {
 public:
  // `look_ahead`: fill free lanes with likely next nodes (insert); searches do not, as their
  // batches compete for memory bandwidth with other searches. `record`: the walk record to write
  // (insert), covering every slot in use, and its current mark.
  ExactScore(const HnswIndex& index, const QueryDistance& query, bool look_ahead = false,
             WalkDistance* record = nullptr, std::uint32_t mark = 0)
      : index_(index), query_(query), look_ahead_(look_ahead), record_(record), mark_(mark) {
    if (look_ahead_) std::fill(std::begin(ahead_slot_), std::end(ahead_slot_), kNoSlot);
  }

  // out[i] = distance of the query to the node in slots[i], for i < n (n <= kScoreChunk).
  // `more(extra, room)` may write up to `room` further slots (distinct, not in `slots`) into
  // `extra` and return their number; their distances are kept for later calls.
  template <class More>
  void measure(const Slot* slots, std::size_t n, float* out, const More& more) {
    if (!look_ahead_) {
      fetch(slots, n);
      query_.distances(rows_, n, out);
      remember(slots, n, out);
      return;
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t h = slots[i] % kAheadSlots;
      if (ahead_slot_[h] == slots[i]) {
        out[i] = ahead_dist_[h];
        ahead_slot_[h] = kNoSlot;  // a walk measures a node once
      } else {
        todo_[k] = slots[i];
        place_[k++] = i;
      }
    }
    if (k == 0) return;
    const std::size_t room = (kLanes - k % kLanes) % kLanes;
    const std::size_t total = k + (room > 0 ? more(todo_ + k, room) : 0);
    fetch(todo_, total);
    query_.distances(rows_, total, dist_);
    remember(todo_, total, dist_);
    for (std::size_t i = 0; i < k; ++i) out[place_[i]] = dist_[i];
    for (std::size_t i = k; i < total; ++i) {
      const std::size_t h = todo_[i] % kAheadSlots;
      ahead_slot_[h] = todo_[i];
      ahead_dist_[h] = dist_[i];
    }
  }
  // True when a distance to s waits in the table.
  bool known(Slot s) const { return look_ahead_ && ahead_slot_[s % kAheadSlots] == s; }

 private:
  static constexpr std::size_t kLanes = 8;  // rows per group of the kernels
  static constexpr std::size_t kAheadSlots = 256;
  static constexpr Slot kNoSlot = ~Slot{0};

  void remember(const Slot* slots, std::size_t n, const float* dist) {
    if (record_ == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) record_[slots[i]] = {mark_, dist[i]};
  }

  // Finds the vectors of `slots` before they are scored. The kernel reads the rows side by side,
  // which defeats the hardware's stream detection: ask for the first lines of every vector up
  // front, in the order the kernel consumes them; the kernel fetches the rest a few lines ahead
  // of its reads. (Asking for all lines of long vectors at once overflows the line fill buffers,
  // and every further request waits for a free one.)
  void fetch(const Slot* slots, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) rows_[i] = index_.vector_of(slots[i]);
    const std::size_t bytes = std::min<std::size_t>(index_.config_.dim * sizeof(float), kUpFrontBytes);
    for (std::size_t off = 0; off < bytes; off += 64) {
      for (std::size_t i = 0; i < n; ++i) __builtin_prefetch(reinterpret_cast<const char*>(rows_[i]) + off);
    }
  }

  const HnswIndex& index_;
  const QueryDistance& query_;
  const bool look_ahead_;
  WalkDistance* const record_;
  const std::uint32_t mark_;
  const float* rows_[kScoreChunk + kLanes];
  Slot todo_[kScoreChunk + kLanes];
  std::size_t place_[kScoreChunk];
  float dist_[kScoreChunk + kLanes];
  // Distances measured ahead, direct-mapped by slot; a collision forgets the older one.
  Slot ahead_slot_[kAheadSlots];
  float ahead_dist_[kAheadSlots];
};

// An owner's approximate distances.
class HnswIndex::OwnerScore {
 public:
  explicit OwnerScore(NodeScorer& scorer) : scorer_(scorer) {}
  template <class More>
  void measure(const Slot* slots, std::size_t n, float* out, const More&) const {
    scorer_.prefetch({slots, n});
    scorer_.score({slots, n}, out);
  }
  bool known(Slot) const { return false; }

 private:
  NodeScorer& scorer_;
};

TextResult<std::unique_ptr<HnswIndex>> HnswIndex::create(const HnswConfig& config) {
  if (config.m < 2) return text_error("m must be >= 2");
  if (config.m > kMaxM) return text_error(fmt::format("m must be <= {}", kMaxM));
  if (config.m_max0 > 2 * kMaxM) return text_error(fmt::format("m_max0 must be <= {}", 2 * kMaxM));
  return std::unique_ptr<HnswIndex>(new HnswIndex(config, BlockChunks::kDefaultChunkBytes));
}

HnswIndex::HnswIndex(const HnswConfig& config, std::size_t chunk_bytes)
    : config_(config),
      id_offset_(((config.dim + 2 + config.m_max0) * 4 + 7) / 8 * 8),
      keys_offset_(id_offset_ + 16),
      decided_offset_(keys_offset_ + 2 * config.m_max0),
      shadowers_offset_(decided_offset_ + 1),
      block_bytes_((shadowers_offset_ + config.m_max0 + 63) / 64 * 64),  // whole cache lines
      upper_words_(1 + config.m),
      blocks_(block_bytes_, chunk_bytes) {}

HnswIndex::~HnswIndex() {
  for (Slot s = 0; s < slot_count_; ++s) delete[] upper_word(s);
}

std::optional<HnswIndex::Slot> HnswIndex::find_slot(std::uint64_t id) const {
  return slot_of_.find(id, [this](Slot s) { return id_word(s); });
}

HnswIndex::Slot* HnswIndex::list(Slot s, std::size_t layer) {
  if (layer == 0) return reinterpret_cast<Slot*>(block(s) + (config_.dim + 1) * sizeof(float));
  return upper_word(s) + (layer - 1) * upper_words_;
}
const HnswIndex::Slot* HnswIndex::list(Slot s, std::size_t layer) const {
  return const_cast<HnswIndex*>(this)->list(s, layer);
}

std::size_t HnswIndex::level_for(double u, std::size_t m) {
  const double level = std::floor(-std::log(u) / std::log(static_cast<double>(m)));
  // u = 0 gives an infinite level: cap it, and never convert a value outside the range.
  if (!(level >= 0.0)) return 0;
  if (level >= static_cast<double>(kMaxLevel)) return kMaxLevel;
  return static_cast<std::size_t>(level);
}

std::size_t HnswIndex::draw_level() const {
  const std::uint64_t r = random::next_u64();
  return level_for(static_cast<double>(r >> 11) * 0x1.0p-53, config_.m);
}

HnswIndex::Slot HnswIndex::bind_slot(std::uint64_t id, std::size_t level, const std::vector<float>& vector) {
  Slot s;
  if (const auto bound = find_slot(id)) {
    s = *bound;  // a removed node of this id: its stale links come back to life
    --removed_bound_;
  } else {
    if (!free_slots_.empty()) {
      s = free_slots_.back();
      free_slots_.pop_back();
    } else {
      if (slot_count_ == blocks_.capacity()) blocks_.grow();
      s = static_cast<Slot>(slot_count_++);
      upper_word(s) = nullptr;
    }
    id_word(s) = id;
    slot_of_.insert(id, s, [this](Slot x) { return id_word(x); });
  }
  decided(s) = 0;
  level_word(s) = static_cast<std::int32_t>(level);
  std::memcpy(block(s), vector.data(), config_.dim * sizeof(float));
  list(s, 0)[0] = 0;
  delete[] upper_word(s);
  upper_word(s) = nullptr;
  if (level > 0) upper_word(s) = new Slot[level * upper_words_]();
  ++live_count_;
  return s;
}

template <class Score>
HnswIndex::Candidate HnswIndex::greedy_closest(Score& score, Candidate cur, std::size_t layer) const {
  Slot batch[kScoreChunk];
  float dist[kScoreChunk];
  while (true) {
    if (!has_layer(cur.slot, layer)) return cur;
    const Slot* l = list(cur.slot, layer);
    const std::size_t count = l[0];
    const Candidate start = cur;
    for (std::size_t i = 0; i < count; i += kScoreChunk) {
      std::size_t n = 0;
      for (std::size_t j = i; j < std::min(count, i + kScoreChunk); ++j) {
        if (live(l[1 + j])) batch[n++] = l[1 + j];
      }
      score.measure(batch, n, dist, kNothingAhead);
      for (std::size_t j = 0; j < n; ++j) {
        if (nan_last_less(dist[j], cur.distance)) cur = {dist[j], batch[j]};
      }
    }
    if (cur.slot == start.slot) return cur;
  }
}

template <class Score>
std::vector<HnswIndex::Candidate> HnswIndex::search_layer(Score& score, std::vector<Candidate> entry,
                                                           std::size_t ef, std::size_t layer, bool sorted) const {
  VisitedTable visited(slot_count_);
  std::vector<Candidate> candidates = entry;
  std::vector<Candidate>& results = entry;
  for (const Candidate& c : results) visited->visit(c.slot);
  std::make_heap(candidates.begin(), candidates.end(), NearerFirst{});
  std::make_heap(results.begin(), results.end(), FartherFirst{});
  Slot batch[kScoreChunk];
  float dist[kScoreChunk];
  const std::size_t dim_bytes = config_.dim * sizeof(float);
  const std::size_t list_bytes = (2 + capacity(layer)) * sizeof(Slot);  // with the level word
  // Links only ever point at live nodes or at removed nodes still bound to their ids; with none
  // of the latter, every link is live and the check can be skipped.
  const bool check_live = removed_bound_ > 0;
  // The nodes most likely scored next: the unvisited links of the candidates that the heap will
  // most likely hand out next (its top three), which are not measured yet.
  const auto look_ahead = [&](Slot* extra, std::size_t room) {
    std::size_t got = 0;
    for (std::size_t t = 0; t < std::min<std::size_t>(3, candidates.size()) && got < room; ++t) {
      const Slot next = candidates[t].slot;
      if (!has_layer(next, layer)) continue;
      const Slot* nl = list(next, layer);
      for (std::size_t i = 0; i < nl[0] && got < room; ++i) {
        const Slot x = nl[1 + i];
        if (visited->seen(x) || (check_live && !live(x)) || score.known(x) ||
            std::find(extra, extra + got, x) != extra + got) {
          continue;
        }
        extra[got++] = x;
      }
    }
    return got;
  };
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), NearerFirst{});
    const Candidate c = candidates.back();
    candidates.pop_back();
    float worst = results.empty() ? kMaxDistance : results.front().distance;
    if (nan_last_less(worst, c.distance) && results.size() >= ef) break;
    if (!has_layer(c.slot, layer)) continue;
    const Slot* l = list(c.slot, layer);
    // The next candidates to expand are likely among the top three of the heap: fetch their links
    // meanwhile. On layer 0 the list's place is known without reading the node's level, which
    // may not be cached yet either; the fetch then covers the level word as well.
    for (std::size_t t = 0; t < std::min<std::size_t>(3, candidates.size()); ++t) {
      const Slot next = candidates[t].slot;
      if (layer != 0 && !has_layer(next, layer)) continue;
      const char* p = layer == 0 ? reinterpret_cast<const char*>(block(next)) + dim_bytes
                                 : reinterpret_cast<const char*>(list(next, layer));
      for (std::size_t off = 0; off < list_bytes; off += 64) __builtin_prefetch(p + off);
    }
    const std::size_t count = l[0];
    for (std::size_t i = 0; i < count; i += kScoreChunk) {
      // Score the unvisited live links of this chunk in one batch, then take them in list order
      // exactly as one-by-one evaluation would.
      std::size_t n = 0;
      for (std::size_t j = i; j < std::min(count, i + kScoreChunk); ++j) {
        const Slot x = l[1 + j];
        if (!visited->visit(x) || (check_live && !live(x))) continue;
        batch[n++] = x;
      }
      score.measure(batch, n, dist, look_ahead);
      for (std::size_t j = 0; j < n; ++j) {
        worst = results.empty() ? kMaxDistance : results.front().distance;
        if (nan_last_less(dist[j], worst) || results.size() < ef) {
          candidates.push_back({dist[j], batch[j]});
          std::push_heap(candidates.begin(), candidates.end(), NearerFirst{});
          results.push_back({dist[j], batch[j]});
          std::push_heap(results.begin(), results.end(), FartherFirst{});
          if (results.size() > ef) {
            std::pop_heap(results.begin(), results.end(), FartherFirst{});
            results.pop_back();
          }
        }
      }
    }
  }
  std::vector<Candidate> out = std::move(results);
  if (sorted) stable_sort_by_distance(out);
  return out;
}

TextStatus HnswIndex::insert(std::uint64_t id, std::vector<float> vector) {
  auto slot = insert_node(id, std::move(vector));
  if (!slot) return std::unexpected(std::move(slot.error()));
  return {};
}

TextResult<HnswIndex::NodeSlot> HnswIndex::insert_node(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != config_.dim) return text_error("vector dimension mismatch");
  const std::size_t level = draw_level();
  std::unique_lock lock(mutex_);
  if (entry_) remove_inner(id);  // a no-op unless the id is live
  if (!entry_) {
    entry_ = bind_slot(id, level, vector);
    max_level_ = level;
    return *entry_;
  }
  const QueryDistance query(config_.metric, vector);
  begin_walk_record();
  ExactScore score(*this, query, look_ahead_in_inserts_, walk_distances_.data(), walk_mark_);
  Candidate ep{query.distance(vector_of(*entry_)), *entry_};
  for (std::size_t l = max_level_; l > level; --l) ep = greedy_closest(score, ep, l);

  const Slot slot = bind_slot(id, level, vector);
  walk_node_ = slot;
  std::vector<Candidate> entry{ep};
  for (std::size_t lc = std::min(max_level_, level) + 1; lc-- > 0;) {
    const std::size_t m = capacity(lc);
    std::vector<Candidate> w = search_layer(score, std::move(entry), config_.ef_construction, lc, true);
    std::vector<Candidate> chosen = w;
    select_neighbors(chosen, m);
    set_links(slot, lc, chosen);
    // Distances are symmetric bit for bit (the same products and sums in the same order), so a
    // link's distance serves both of its ends.
    for (const Candidate& c : chosen) {
      if (has_layer(c.slot, lc)) link_back(c.slot, lc, slot, c.distance);
    }
    entry = std::move(w);
  }
  walk_node_.reset();
  if (max_level_ < level) {
    entry_ = slot;
    max_level_ = level;
  }
  return slot;
}

void HnswIndex::begin_walk_record() {
  // Every slot in use and the one the node may take.
  if (walk_distances_.size() <= slot_count_) walk_distances_.resize(std::max(blocks_.capacity(), slot_count_ + 1));
  if (++walk_mark_ == 0) {  // the marks wrapped: forget every old entry
    std::fill(walk_distances_.begin(), walk_distances_.end(), WalkDistance{});
    walk_mark_ = 1;
  }
}

void HnswIndex::link_back(Slot s, std::size_t layer, Slot link, float dist) {
  Slot* l = list(s, layer);
  if (l[0] < capacity(layer)) {
    l[1 + l[0]] = link;
    ++l[0];
    if (layer == 0) decided(s) = 0;
    return;
  }
  if (layer == 0 && decided(s) && decide_links_incrementally_) {
    std::size_t place = kNoPlace;
    if (link_back_decided(s, link, dist, place)) return;
    if (place != kNoPlace) return reselect_decided(s, link, dist, place);
  }
  reselect(s, layer, link, dist);
}

// The layer-0 list of s is full, its decisions are known, and `link` (at `dist` from s) joins
// it. The kept links before the new one's place decide it; when they shadow it, no other decision
// changes, and the list drops its farthest link that the rule does not keep (possibly the new
// one). That is exactly what a full selection would choose. Returns false when the new link is
// kept (telling its place, where the selection can start from the recorded keys), or when the
// list holds a removed node: then a full selection decides.
bool HnswIndex::link_back_decided(Slot s, Slot link, float dist, std::size_t& place_out) {
  Slot* l = list(s, 0);
  std::uint16_t* keys = link_keys(s);
  std::uint8_t* shadow = shadowers(s);
  const std::size_t n = l[0];
  select_rows_.resize(n);
  select_dist_.resize(n);
  if (removed_bound_ > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!live(l[1 + i])) return false;
    }
  }
  // The new link's place: after every link not farther than it, as a stable sort puts it. The
  // keys place it among the links of other keys; among links of its own key, their exact distances
  // to s (the ones recorded, as distances are the same bit for bit both ways) decide.
  const std::uint16_t key = distance_key(dist);
  std::size_t place = static_cast<std::size_t>(std::lower_bound(keys, keys + n, key) - keys);
  const std::size_t same_key_end = static_cast<std::size_t>(std::upper_bound(keys + place, keys + n, key) - keys);
  if (place < same_key_end) {
    const std::size_t ties = same_key_end - place;
    for (std::size_t i = 0; i < ties; ++i) select_rows_[i] = vector_of(l[1 + place + i]);
    QueryDistance(config_.metric, {vector_of(s), config_.dim}).distances(select_rows_.data(), ties, select_dist_.data());
    for (std::size_t i = 0; i < ties && !nan_last_less(dist, select_dist_[i]); ++i) ++place;
  }
  // The first kept link before the new one that shadows it, if any. The distances the insert's
  // walk measured go first; the others are measured, in one batch, only up to the first link that
  // those shadow.
  std::size_t kept = 0;
  std::size_t first = place;
  for (std::size_t i = 0; i < place; ++i) {
    if (shadow[i] != kKeptLink) continue;
    ++kept;
    if (first != place) continue;
    if (const auto d = walk_distance(link, l[1 + i]); d && !nan_last_less(dist, *d)) first = i;
  }
  if (kept >= config_.m_max0) return true;  // with m_max0 kept links before it, it is never reached
  place_out = place;
  std::size_t unknown = 0;
  select_place_.resize(n);
  for (std::size_t i = 0; i < first; ++i) {
    if (shadow[i] != kKeptLink || walk_distance(link, l[1 + i])) continue;
    select_place_[unknown] = static_cast<std::uint32_t>(i);
    select_rows_[unknown++] = vector_of(l[1 + i]);
  }
  if (unknown > 0) {
    QueryDistance(config_.metric, {vector_of(link), config_.dim}).distances(select_rows_.data(), unknown, select_dist_.data());
    for (std::size_t i = 0; i < unknown; ++i) {
      if (!nan_last_less(dist, select_dist_[i])) {
        first = select_place_[i];
        break;
      }
    }
  }
  if (first == place) return false;
  // Drop the farthest link not kept: the last such old link when it lies behind the new one,
  // else the new one itself.
  std::size_t drop = n;
  for (std::size_t i = n; i-- > place;) {
    if (shadow[i] != kKeptLink) {
      drop = i;
      break;
    }
  }
  if (drop == n) return true;
  for (std::size_t i = drop; i > place; --i) {
    l[1 + i] = l[i];
    keys[i] = keys[i - 1];
    shadow[i] = shadow[i - 1];
  }
  // The links from the new one's place up to the dropped one moved one place back.
  for (std::size_t i = 0; i < n; ++i) {
    if (shadow[i] != kKeptLink && shadow[i] >= place && shadow[i] < drop) ++shadow[i];
  }
  l[1 + place] = link;
  keys[place] = key;
  shadow[place] = static_cast<std::uint8_t>(first);
  return true;
}

// The decided layer-0 list of s is full, holds live links only, and gains `link` (at `dist` from
// s) at `place`: a selection over the list and the new link, from the recorded keys (the exact
// distances to s are measured only where keys are equal).
void HnswIndex::reselect_decided(Slot s, Slot link, float dist, std::size_t place) {
  Slot* l = list(s, 0);
  std::uint16_t* keys = link_keys(s);
  std::uint8_t* shadow = shadowers(s);
  const std::size_t n = l[0] + 1;
  reselect_slots_.resize(n);
  reselect_keys_.resize(n);
  reselect_shadowers_.resize(n);
  reselect_from_link_.resize(n);
  reselect_have_.resize(n);
  select_rows_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = i < place ? i : i - 1;
    reselect_slots_[i] = i == place ? link : l[1 + from];
    reselect_keys_[i] = i == place ? distance_key(dist) : keys[from];
    // The recorded shadowers, as places among the candidates (the new link counts).
    const std::uint8_t sh = i == place ? kKeptLink : shadow[from];
    reselect_shadowers_[i] = sh == kKeptLink ? NeighborSelector::kNoShadower : sh < place ? sh : sh + 1u;
    select_rows_[i] = vector_of(reselect_slots_[i]);
    const auto d = i == place ? std::nullopt : walk_distance(link, reselect_slots_[i]);
    reselect_have_[i] = d.has_value();
    reselect_from_link_[i] = d.value_or(0.0f);
  }
  // The list's recorded decisions are the rule's over the list, and link_back_decided found the
  // new link kept. Its distances to the others mostly come from the insert's walk.
  selector_.select_by_keys(config_.metric, {vector_of(s), config_.dim}, reselect_keys_, place, dist, select_rows_,
                           config_.m_max0, select_choice_, reselect_shadowers_, reselect_from_link_, reselect_have_);
  record_shadowers(selector_.shadowers());
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (select_choice_[i] == NeighborSelector::kLeftOut) continue;
    l[1 + out] = reselect_slots_[i];
    keys[out] = reselect_keys_[i];
    shadow[out] = select_shadowers_[i];
    ++out;
  }
  l[0] = static_cast<Slot>(out);
}

// select_shadowers_[i] = the shadower entry of candidate i, by the candidates' places in the list
// that takes the chosen ones (select_choice_) in order.
void HnswIndex::record_shadowers(std::span<const std::uint32_t> shadowers) {
  const std::size_t n = select_choice_.size();
  select_place_.resize(n);
  select_shadowers_.resize(n);
  std::uint32_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    select_place_[i] = out;
    if (select_choice_[i] != NeighborSelector::kLeftOut) ++out;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A chosen candidate that is not kept was filled in: its shadower is kept, hence chosen.
    select_shadowers_[i] = select_choice_[i] == NeighborSelector::kFilledIn
                               ? static_cast<std::uint8_t>(select_place_[shadowers[i]])
                               : kKeptLink;
  }
}

// The list of s at `layer` is full and gains `link` (at `dist` from s): choose capacity() of its
// live links and the new one by the selection rule, from their distances to s.
void HnswIndex::reselect(Slot s, std::size_t layer, Slot link, float dist) {
  Slot* l = list(s, layer);
  std::vector<Candidate>& cands = reselect_;
  cands.clear();
  for (std::size_t i = 0; i < l[0]; ++i) {
    if (live(l[1 + i])) cands.push_back({0.0f, l[1 + i]});
  }
  select_rows_.resize(cands.size());
  select_dist_.resize(cands.size());
  for (std::size_t i = 0; i < cands.size(); ++i) select_rows_[i] = vector_of(cands[i].slot);
  QueryDistance(config_.metric, {vector_of(s), config_.dim}).distances(select_rows_.data(), cands.size(), select_dist_.data());
  for (std::size_t i = 0; i < cands.size(); ++i) cands[i].distance = select_dist_[i];
  cands.push_back({dist, link});
  stable_sort_by_distance(cands);
  select_neighbors(cands, capacity(layer));
  set_links(s, layer, cands);
}

void HnswIndex::select_neighbors(std::vector<Candidate>& cands, std::size_t m) {
  select_dist_.resize(cands.size());
  select_rows_.resize(cands.size());
  for (std::size_t i = 0; i < cands.size(); ++i) {
    select_dist_[i] = cands[i].distance;
    select_rows_[i] = vector_of(cands[i].slot);
  }
  selector_.select(config_.metric, config_.dim, select_dist_, select_rows_, m, select_choice_);
  record_shadowers(selector_.shadowers());
  std::size_t out = 0;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (select_choice_[i] == NeighborSelector::kLeftOut) continue;
    select_choice_[out] = select_choice_[i];
    select_shadowers_[out] = select_shadowers_[i];
    cands[out++] = cands[i];
  }
  cands.resize(out);
  select_choice_.resize(out);
  select_shadowers_.resize(out);
}

void HnswIndex::set_links(Slot s, std::size_t layer, const std::vector<Candidate>& chosen) {
  Slot* l = list(s, layer);
  l[0] = static_cast<Slot>(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) l[1 + i] = chosen[i].slot;
  if (layer != 0) return;
  if (config_.m_max0 >= kKeptLink) return;  // places would not fit a shadower entry
  std::uint16_t* keys = link_keys(s);
  std::uint8_t* shadow = shadowers(s);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    keys[i] = distance_key(chosen[i].distance);
    shadow[i] = select_shadowers_[i];
  }
  decided(s) = 1;
}

bool HnswIndex::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  const bool removed = remove_inner(id);
  if (removed) sweep_if_due();
  return removed;
}

bool HnswIndex::remove_inner(std::uint64_t id) {
  const auto found = find_slot(id);
  if (!found || !live(*found)) return false;
  const Slot r = *found;
  const std::size_t level = this->level(r);
  std::vector<std::vector<Slot>> lists(level + 1);
  for (std::size_t i = 0; i <= level; ++i) {
    const Slot* l = list(r, i);
    lists[i].assign(l + 1, l + 1 + l[0]);
  }
  level_word(r) = -1;
  --live_count_;
  ++removed_bound_;

  // Scrub: the removed node's neighbours forget it.
  for (std::size_t i = 0; i <= level; ++i) {
    for (const Slot y : lists[i]) {
      if (!has_layer(y, i)) continue;
      Slot* l = list(y, i);
      const Slot* end = std::remove(l + 1, l + 1 + l[0], r);
      l[0] = static_cast<Slot>(end - (l + 1));
      if (i == 0) decided(y) = 0;
    }
  }
  // Repair: a neighbour left below half capacity takes the nearest of the removed node's other
  // neighbours, and links back to it when that one has room.
  for (std::size_t j = 0; j <= level; ++j) {
    const std::size_t m = capacity(j);
    for (const Slot y : lists[j]) {
      if (!has_layer(y, j)) continue;
      Slot* l = list(y, j);
      if (l[0] >= m / 2) continue;
      std::vector<Candidate> cands;
      const QueryDistance from(config_.metric, {vector_of(y), config_.dim});
      for (const Slot c : lists[j]) {
        if (c == y || !live(c) || std::find(l + 1, l + 1 + l[0], c) != l + 1 + l[0]) continue;
        cands.push_back({from.distance(vector_of(c)), c});
      }
      stable_sort_by_distance(cands);
      const std::size_t take = std::min(cands.size(), m - l[0]);
      for (std::size_t t = 0; t < take; ++t) {
        const Slot c = cands[t].slot;
        l[1 + l[0]] = c;
        ++l[0];
        if (j == 0) decided(y) = 0;
        if (has_layer(c, j)) {
          Slot* cl = list(c, j);
          if (cl[0] < m) {
            cl[1 + cl[0]] = y;
            ++cl[0];
            if (j == 0) decided(c) = 0;
          }
        }
      }
    }
  }
  if (entry_ == r) {
    entry_.reset();
    max_level_ = 0;
    for (Slot s = 0; s < slot_count_; ++s) {
      if (live(s) && (!entry_ || this->level(s) >= max_level_)) {
        entry_ = s;
        max_level_ = this->level(s);
      }
    }
  }
  return true;
}

// Once removed nodes still bound to their ids are many (at least 64 and half the live count), drop
// every link to them and free their slots. The cost, one pass over all links, is spread over the
// removals that made it due.
void HnswIndex::sweep_if_due() {
  if (removed_bound_ < std::max<std::size_t>(64, live_count_ / 2)) return;
  for (Slot s = 0; s < slot_count_; ++s) {
    if (!live(s)) continue;
    for (std::size_t layer = 0; layer <= level(s); ++layer) {
      Slot* l = list(s, layer);
      const Slot* end = std::remove_if(l + 1, l + 1 + l[0], [&](Slot x) { return !live(x); });
      if (layer == 0 && end != l + 1 + l[0]) decided(s) = 0;
      l[0] = static_cast<Slot>(end - (l + 1));
    }
  }
  SlotTable bound;
  slot_of_.for_each([&](Slot s) {
    if (live(s)) {
      bound.insert(id_word(s), s, [this](Slot x) { return id_word(x); });
    } else {
      delete[] upper_word(s);
      upper_word(s) = nullptr;
      free_slots_.push_back(s);
    }
  });
  slot_of_ = std::move(bound);
  removed_bound_ = 0;
}

TextResult<std::vector<Neighbor>> HnswIndex::search(std::span<const float> query, std::size_t k,
                                                    std::optional<std::size_t> ef) const {
  if (query.size() != config_.dim) return text_error("query dimension mismatch");
  const std::size_t e = std::max(ef.value_or(config_.ef_search), k);
  std::shared_lock lock(mutex_);
  if (!entry_) return std::vector<Neighbor>{};
  const QueryDistance qd(config_.metric, query);
  ExactScore score(*this, qd);
  Candidate ep{qd.distance(vector_of(*entry_)), *entry_};
  for (std::size_t l = max_level_; l >= 1; --l) ep = greedy_closest(score, ep, l);
  std::vector<Candidate> w = search_layer(score, {ep}, e, 0, true);
  std::vector<Neighbor> out;
  out.reserve(std::min(k, w.size()));
  for (std::size_t i = 0; i < w.size() && i < k; ++i) out.push_back({id_word(w[i].slot), w[i].distance});
  return out;
}

std::vector<Neighbor> HnswIndex::search_rescored(std::span<const float> query, std::size_t pool_size,
                                                 NodeScorer& scorer, PoolOrder order) const {
  std::shared_lock lock(mutex_);
  if (!entry_) return {};
  OwnerScore score(scorer);
  Candidate ep{0.0f, *entry_};
  score.measure(&ep.slot, 1, &ep.distance, kNothingAhead);
  for (std::size_t l = max_level_; l >= 1; --l) ep = greedy_closest(score, ep, l);
  std::vector<Candidate> pool = search_layer(score, {ep}, pool_size, 0, order == PoolOrder::ByApproximateDistance);

  const QueryDistance qd(config_.metric, query);
  ExactScore exact(*this, qd);
  std::vector<Neighbor> out(pool.size());
  std::vector<float> dist(pool.size());
  for (std::size_t i = 0; i < pool.size(); i += kScoreChunk) {
    Slot batch[kScoreChunk];
    const std::size_t n = std::min(kScoreChunk, pool.size() - i);
    for (std::size_t j = 0; j < n; ++j) batch[j] = pool[i + j].slot;
    exact.measure(batch, n, dist.data() + i, kNothingAhead);
  }
  for (std::size_t i = 0; i < pool.size(); ++i) out[i] = {id_word(pool[i].slot), dist[i]};
  std::stable_sort(out.begin(), out.end(),
                   [](const Neighbor& a, const Neighbor& b) { return nan_last_less(a.distance, b.distance); });
  return out;
}

std::optional<std::vector<float>> HnswIndex::get_vector(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  const auto found = find_slot(id);
  if (!found || !live(*found)) return std::nullopt;
  const float* v = vector_of(*found);
  return std::vector<float>(v, v + config_.dim);
}

std::size_t HnswIndex::len() const {
  std::shared_lock lock(mutex_);
  return live_count_;
}

void HnswIndex::for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const {
  std::shared_lock lock(mutex_);
  for (Slot s = 0; s < slot_count_; ++s) {
    if (live(s)) fn(id_word(s), {vector_of(s), config_.dim});
  }
}

void HnswIndex::for_each_node(const std::function<void(NodeSlot, std::uint64_t, std::span<const float>)>& fn) const {
  std::shared_lock lock(mutex_);
  for (Slot s = 0; s < slot_count_; ++s) {
    if (live(s)) fn(s, id_word(s), {vector_of(s), config_.dim});
  }
}

std::optional<std::vector<float>> HnswIndex::vector_in(NodeSlot slot) const {
  std::shared_lock lock(mutex_);
  if (slot >= slot_count_ || !live(slot)) return std::nullopt;
  const float* v = vector_of(slot);
  return std::vector<float>(v, v + config_.dim);
}

std::size_t HnswIndex::slot_count() const {
  std::shared_lock lock(mutex_);
  return slot_count_;
}

std::optional<std::uint64_t> HnswIndex::entry_point() const {
  std::shared_lock lock(mutex_);
  if (!entry_) return std::nullopt;
  return id_word(*entry_);
}

std::size_t HnswIndex::max_level() const {
  std::shared_lock lock(mutex_);
  return max_level_;
}

std::optional<std::size_t> HnswIndex::level_of(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  const auto found = find_slot(id);
  if (!found || !live(*found)) return std::nullopt;
  return level(*found);
}

TextStatus HnswIndex::check_invariants() const {
  std::shared_lock lock(mutex_);
  std::size_t live_seen = 0;
  for (Slot s = 0; s < slot_count_; ++s) {
    if (!live(s)) continue;
    ++live_seen;
    const std::size_t level = this->level(s);
    if (level > max_level_) return text_error("a node lies above the entry point's level");
    for (std::size_t layer = 0; layer <= level; ++layer) {
      const Slot* l = list(s, layer);
      if (l[0] > capacity(layer)) return text_error("a neighbour list exceeds its capacity");
      for (std::size_t i = 0; i < l[0]; ++i) {
        if (l[1 + i] >= slot_count_) return text_error("a link points outside the slots");
      }
    }
    if (decided(s)) {
      if (auto ok = check_decided_links(s); !ok) return ok;
    }
  }
  if (live_seen != live_count_) return text_error("live count differs from the live nodes");
  if (entry_.has_value() != (live_count_ > 0)) return text_error("entry point presence differs from emptiness");
  if (entry_ && level(*entry_) != max_level_) {
    return text_error("the entry point is not at the top level");
  }
  return {};
}

// A decided list must be what a fresh selection over it decides, with the distances it would
// measure.
TextStatus HnswIndex::check_decided_links(Slot s) const {
  const Slot* l = list(s, 0);
  const std::size_t n = l[0];
  const std::uint16_t* keys = link_keys(s);
  const std::uint8_t* shadow = shadowers(s);
  std::vector<const float*> rows(n);
  std::vector<float> dist(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = vector_of(l[1 + i]);
  QueryDistance(config_.metric, {vector_of(s), config_.dim}).distances(rows.data(), n, dist.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] != distance_key(dist[i])) return text_error("a kept link distance is stale");
    if (i > 0 && nan_last_less(dist[i], dist[i - 1])) return text_error("a decided list is not sorted by distance");
  }
  NeighborSelector selector;
  std::vector<std::uint8_t> choice;
  selector.select(config_.metric, config_.dim, dist, rows, n, choice);
  for (std::size_t i = 0; i < n; ++i) {
    if ((choice[i] == NeighborSelector::kKept) != (shadow[i] == kKeptLink)) {
      return text_error("a kept link decision is stale");
    }
    if (choice[i] != NeighborSelector::kKept && shadow[i] != selector.shadowers()[i]) {
      return text_error("a recorded shadower is stale");
    }
  }
  return {};
}

}  // namespace zududor::engine::vector
