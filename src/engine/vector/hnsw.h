// HnswIndex: an in-memory hierarchical navigable small-world graph over full-precision vectors
// keyed by u64 ids. It is the "Hnsw" index kind and the graph inside PQ-HNSW and SQ-HNSW.
//
// Design: one reader-writer lock around the whole graph (searches share it, insert and remove
// hold it alone); node levels drawn from the thread-local generator, floor(-ln u / ln m) capped
// at kMaxLevel; neighbours chosen by the diversity rule (a candidate is kept only when it is nearer
// to the node than to every neighbour already kept; discarded candidates, nearest first, fill up a
// list left short), both for a new node's links and for pruning a list that overflows with a
// reverse link; removal scrubs the removed node's reverse links, refills neighbours
// that fell below half capacity from the removed node's other neighbours, and re-elects the entry
// point. Layer 0 holds at most m_max0 links per node, higher layers at most m.
//
// Links are directed, so a removed node may stay listed by nodes it did not point to; every reader
// skips such stale links. Internally nodes live in dense slots (one block of whole cache lines per
// slot holds the node: its vector, layer-0 links, id and recorded link decisions; links are slot
// numbers; blocks live in chunks that never move once full, and an id finds its slot through a
// table of 4-byte slot numbers); a removed node's slot stays bound to its id (re-inserting the id
// revives the stale links, as links by id would) until enough removals have accumulated, when one
// sweep drops every stale link and frees the slots for reuse, so memory follows the live node
// count.
//
// Searches are bound by memory latency: a layer search asks for the leading lines of the vectors
// of a whole batch of links before scoring them (the distance kernel asks for the rest a few lines
// ahead of its reads), and meanwhile for the links of the likely next candidates. (Fetching the
// vectors of the next candidate's neighbours as well floods the line fill buffers and costs more
// than it saves.) Prefetching never changes what is computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/hnsw_blocks.h"
#include "engine/vector/hnsw_select.h"
#include "engine/vector/hnsw_slot_table.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

struct HnswConfig {
  std::size_t dim = 0;
  std::size_t m = 0;                // links per node on layers >= 1, and the level base; >= 2
  std::size_t m_max0 = 0;           // links per node on layer 0
  std::size_t ef_construction = 0;  // result-set size of the searches made by insert
  std::size_t ef_search = 0;        // default result-set size of search
  DistanceMetric metric = DistanceMetric::L2;
};

// Approximate distances for a walk that an owner steers (PQ-HNSW, SQ-HNSW), by node slot (see
// HnswIndex::insert_node).
class NodeScorer {
 public:
  virtual ~NodeScorer() = default;
  // Asks for the memory that score() will read for these slots; called just before it.
  virtual void prefetch(std::span<const std::uint32_t> slots) = 0;
  // out[i] = distance of the query to the node in slots[i].
  virtual void score(std::span<const std::uint32_t> slots, float* out) = 0;
};

// How a quantized search orders its candidate pool before the exact re-scoring (which decides
// the order of equal exact distances).
enum class PoolOrder { ByApproximateDistance, AsCollected };

class HnswIndex {
 public:
  static constexpr std::size_t kMaxLevel = 32;

  // The level of a node for a uniform draw u in [0, 1): floor(-ln u / ln m), NaN as 0, at most
  // kMaxLevel (u = 0 would be infinite).
  static std::size_t level_for(double u, std::size_t m);

  // Links per node on layers >= 1 at most; layer 0 holds at most twice as many. Far beyond any
  // useful graph, while a node's storage grows with them (a request can ask for billions).
  static constexpr std::size_t kMaxM = 10000;

  // Refuses m below 2 ("m must be >= 2"): the level distribution needs ln(m) > 0; and link
  // counts above the bound ("m must be <= 10000", "m_max0 must be <= 20000").
  static TextResult<std::unique_ptr<HnswIndex>> create(const HnswConfig& config);
  ~HnswIndex();

  // Adds the vector, replacing (remove, then insert with a new level) an existing id. Fails with
  // "vector dimension mismatch" before changing anything.
  TextStatus insert(std::uint64_t id, std::vector<float> vector);
  // True when the id was present and is now removed.
  bool remove(std::uint64_t id);
  // At most k (id, distance) pairs, ascending by distance (NaN last); the walk keeps
  // max(ef or ef_search, k) candidates. Fails with "query dimension mismatch".
  TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::size_t k,
                                           std::optional<std::size_t> ef) const;
  std::optional<std::vector<float>> get_vector(std::uint64_t id) const;
  std::size_t len() const;
  const HnswConfig& config() const { return config_; }

  // For owners: fn(id, vector) for every stored vector, under the shared lock.
  void for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const;

  // For owners that keep data by node (PQ-HNSW and SQ-HNSW keep codes): a node lives in a slot, a
  // small dense number, from its insert until its removal; an insert that replaces an id keeps its
  // slot, and the slots of removed nodes are reused. An owner that stores data by slot must keep
  // its own inserts and removes apart from what it reads by slot.
  using NodeSlot = std::uint32_t;
  // As insert, and tells the slot of the node.
  TextResult<NodeSlot> insert_node(std::uint64_t id, std::vector<float> vector);
  // fn(slot, id, vector) for every stored vector, under the shared lock.
  void for_each_node(const std::function<void(NodeSlot, std::uint64_t, std::span<const float>)>& fn) const;
  // A copy of the vector of the node in `slot`; absent when no node lives there.
  std::optional<std::vector<float>> vector_in(NodeSlot slot) const;
  // Every slot in use is below this bound.
  std::size_t slot_count() const;

  // For owners: the search walk of a quantized index, under the shared lock. It descends and
  // walks layer 0 keeping `pool_size` candidates, measuring nodes with `scorer`; orders the pool
  // as `order` says; re-scores every pool entry with the exact distance to `query`; and returns the
  // pool sorted stably by exact distance. Empty when the index is empty. `query` must have `dim`
  // components.
  std::vector<Neighbor> search_rescored(std::span<const float> query, std::size_t pool_size,
                                        NodeScorer& scorer, PoolOrder order) const;

  // Introspection for tests and diagnostics.
  std::optional<std::uint64_t> entry_point() const;
  std::size_t max_level() const;
  std::optional<std::size_t> level_of(std::uint64_t id) const;
  // Checks the structural invariants: list sizes within m_max0 / m, the entry point at the top
  // level, and the recorded selection decisions of layer-0 lists. Returns the first violation.
  TextStatus check_invariants() const;

 private:
  class VisitedTable;
  class ExactScore;
  class OwnerScore;
  using Slot = NodeSlot;
  struct Candidate {
    float distance;
    Slot slot;
  };

  HnswIndex(const HnswConfig& config, std::size_t chunk_bytes);

  // ---- all below run under mutex_ (shared or exclusive as their callers hold it) ----
  // A slot's block: [dim floats: vector][i32: level, -1 when no live node][u32: layer-0 link
  // count][u32 × m_max0: layer-0 links] (what searches read), then [u64: id][pointer: the upper
  // layers' lists, or null][u16 × m_max0: decision keys][u8: decided][u8 × m_max0: shadowers], padded
  // to whole cache lines so that a vector spans as few lines as its size allows. Blocks start on
  // cache-line boundaries.
  std::byte* block(Slot s) const { return blocks_.block(s); }
  std::int32_t& level_word(Slot s) const {
    return *reinterpret_cast<std::int32_t*>(block(s) + config_.dim * sizeof(float));
  }
  std::uint64_t& id_word(Slot s) const { return *reinterpret_cast<std::uint64_t*>(block(s) + id_offset_); }
  // Layers 1 ..= level, upper_words_ each; owned by the slot (null for level 0).
  Slot*& upper_word(Slot s) const { return *reinterpret_cast<Slot**>(block(s) + id_offset_ + 8); }
  bool live(Slot s) const { return level_word(s) >= 0; }
  bool has_layer(Slot s, std::size_t layer) const {
    const std::int32_t level = level_word(s);
    return level >= 0 && static_cast<std::size_t>(level) >= layer;
  }
  std::size_t level(Slot s) const { return static_cast<std::size_t>(level_word(s)); }
  std::size_t capacity(std::size_t layer) const { return layer == 0 ? config_.m_max0 : config_.m; }
  // [count, link, link, ...] of a node's list on one layer; the node must have that layer.
  Slot* list(Slot s, std::size_t layer);
  const Slot* list(Slot s, std::size_t layer) const;
  const float* vector_of(Slot s) const { return reinterpret_cast<const float*>(block(s)); }
  std::optional<Slot> find_slot(std::uint64_t id) const;

  std::size_t draw_level() const;
  Slot bind_slot(std::uint64_t id, std::size_t level, const std::vector<float>& vector);
  bool remove_inner(std::uint64_t id);
  // Adds the reverse link s -> link (at `dist` from s), re-selecting a full list.
  void link_back(Slot s, std::size_t layer, Slot link, float dist);
  bool link_back_decided(Slot s, Slot link, float dist, std::size_t& place_out);
  void reselect_decided(Slot s, Slot link, float dist, std::size_t place);
  TextStatus check_decided_links(Slot s) const;
  void reselect(Slot s, std::size_t layer, Slot link, float dist);
  // Keeps the at most m of `cands` (distances to one base node, sorted ascending) that the
  // neighbour selection rule chooses, in their order; select_choice_ and select_shadowers_ then
  // hold their choices and shadowers.
  void select_neighbors(std::vector<Candidate>& cands, std::size_t m);
  void record_shadowers(std::span<const std::uint32_t> shadowers);
  // Makes `chosen`, the result of select_neighbors, the list of s at `layer`.
  void set_links(Slot s, std::size_t layer, const std::vector<Candidate>& chosen);
  // The recorded selection decisions of a layer-0 list (see decided()).
  std::uint16_t* link_keys(Slot s) const { return reinterpret_cast<std::uint16_t*>(block(s) + keys_offset_); }
  std::uint8_t& decided(Slot s) const { return *reinterpret_cast<std::uint8_t*>(block(s) + decided_offset_); }
  std::uint8_t* shadowers(Slot s) const { return reinterpret_cast<std::uint8_t*>(block(s) + shadowers_offset_); }
  // The shadower entry of a link that the rule keeps.
  static constexpr std::uint8_t kKeptLink = 0xFF;
  void sweep_if_due();

  template <class Score>
  Candidate greedy_closest(Score& score, Candidate cur, std::size_t layer) const;
  // The layer search; its result set comes back stably sorted by distance when `sorted`, else in
  // the storage order of its result heap. `score` (ExactScore or OwnerScore) measures batches of
  // slots and fetches their memory ahead.
  template <class Score>
  std::vector<Candidate> search_layer(Score& score, std::vector<Candidate> entry, std::size_t ef,
                                      std::size_t layer, bool sorted) const;

  const HnswConfig config_;
  const std::size_t id_offset_;
  const std::size_t keys_offset_;
  const std::size_t decided_offset_;
  const std::size_t shadowers_offset_;
  const std::size_t block_bytes_;
  const std::size_t upper_words_;  // 1 + m per upper layer

  mutable std::shared_mutex mutex_;
  BlockChunks blocks_;        // one block per slot, slot_count_ in use
  std::size_t slot_count_ = 0;
  SlotTable slot_of_;         // live ids and removed ids not yet swept
  std::vector<Slot> free_slots_;
  std::size_t removed_bound_ = 0;  // removed nodes whose slot is still bound to the id
  std::size_t live_count_ = 0;
  std::optional<Slot> entry_;
  std::size_t max_level_ = 0;

  // The selection's decisions on each layer-0 list, so that a link joining a full list usually
  // costs a few distances rather than a new selection: per slot, in list order, a key of each
  // link's distance to the node (see distance_key in hnsw.cc: it orders the links, except that
  // equal keys leave the order to the exact distances) and its shadower: kKeptLink when the rule
  // keeps it, else the place in the list of the first kept link that shadows it (the rule filled
  // it in). A decided list is the unchanged result of a selection, hence sorted by distance; any
  // other edit of the list (a link appended to a short list, removal repairs, sweeps) clears
  // decided(). Lists are decided only when m_max0 is below kKeptLink, so that places fit a byte.
  bool decide_links_incrementally_ = true;  // tests compare with full selections
  bool look_ahead_in_inserts_ = true;       // tests compare with walks that do not (see ExactScore)
  friend struct HnswInternals;

  // The distances from the node being inserted (walk_node_) to the nodes its walks measured, by
  // slot: an entry holds one when its mark equals walk_mark_. A link joining a full decided list
  // needs the new node's distances to the list's kept links, and the walk has mostly measured
  // them already (it expanded the nodes that now link back, and their links with them). Used
  // under the exclusive lock.
  struct WalkDistance {
    std::uint32_t mark = 0;
    float distance = 0.0f;
  };
  std::vector<WalkDistance> walk_distances_;
  std::uint32_t walk_mark_ = 0;
  std::optional<Slot> walk_node_;
  // Starts a new record for an insert whose node will live in a slot not measured by its walk.
  void begin_walk_record();
  // The recorded distance from `from` to the node in slot r, if `from` is walk_node_ and its walk
  // measured r.
  std::optional<float> walk_distance(Slot from, Slot r) const {
    if (from != walk_node_ || r >= walk_distances_.size() || walk_distances_[r].mark != walk_mark_) return std::nullopt;
    return walk_distances_[r].distance;
  }

  // Neighbour selection buffers, used under the exclusive lock.
  NeighborSelector selector_;
  std::vector<float> select_dist_;
  std::vector<const float*> select_rows_;
  std::vector<std::uint8_t> select_choice_;
  std::vector<std::uint8_t> select_shadowers_;  // by select_neighbors, as the list records them
  std::vector<std::uint32_t> select_place_;
  std::vector<Candidate> reselect_;
  std::vector<Slot> reselect_slots_;
  std::vector<std::uint16_t> reselect_keys_;
  std::vector<std::uint32_t> reselect_shadowers_;
  std::vector<float> reselect_from_link_;
  std::vector<std::uint8_t> reselect_have_;
};

}  // namespace zududor::engine::vector
