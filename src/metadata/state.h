// MetadataState: the in-memory catalogue of the cluster, changed only by apply_op, one
// MetadataOp at a time. Every copy of the catalogue (the catalogue state machine on each
// catalogue member, the local replica of every catalogue client) is one of these; copies
// that apply the same operations in the same order hold the same catalogue. (The one input
// from outside, the creation time of a column family, travels in the operation when the
// proposing member stamped it; see ops::CreateColumnFamily.)
//
// The type holds no lock; owners keep it in a LockedMetadataState (below) and apply
// operations under its write lock, together with the catalogue position they reflect.
//
// shard_index maps (column-family name, start key) to the id of the shard that starts there,
// ordered by name and then start key (bytewise, a proper prefix first, so the empty start key
// leads its family). It is derived from `shards`: apply_op keeps it equal to what
// rebuild_shard_index computes, and a state decoded from a snapshot has it empty until
// rebuild_shard_index runs.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/types.h"
#include "metadata/op.h"
#include "metadata/shard.h"

namespace zududor::metadata {

struct ShardIndexKey {
  std::string cf;
  std::string start_key;
  friend bool operator==(const ShardIndexKey&, const ShardIndexKey&) = default;
};

// Orders index keys, and lets a route search with views instead of building a key.
struct ShardIndexLess {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View view(const ShardIndexKey& k) { return {k.cf, k.start_key}; }
  static View view(const View& v) { return v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};

using ShardIndex = std::map<ShardIndexKey, std::uint64_t, ShardIndexLess>;

// The built-in column families every catalogue starts with. The system keeps its own records
// in cf_system (the agent group's placement, the Redis endpoint's expiry records, the applied
// indexes of the storage nodes); the Redis endpoint stores its values in cf_user.
inline constexpr std::string_view kSystemFamily = "cf_system";
inline constexpr std::string_view kUserFamily = "cf_user";
inline bool is_built_in_family(std::string_view name) { return name == kSystemFamily || name == kUserFamily; }

// What apply_op did: the id the catalogue assigned to the stored record (CreateBranch,
// RegisterWatch) or nothing (every other operation), or why it refused the operation.
using ApplyOpResult = std::expected<std::optional<std::uint64_t>, std::string>;

struct MetadataState {
  std::unordered_map<std::uint64_t, ShardInfo> shards;
  std::unordered_map<std::string, CfMetadata> column_families;  // by name
  std::unordered_map<std::uint32_t, std::string> cf_names;      // cf_id -> name
  std::unordered_map<std::uint64_t, NodeInfo> nodes;
  // Above every shard id a shard-creating operation has named (proposers take new ids here),
  // or the largest u64 once that was named.
  std::uint64_t next_shard_id = 1;
  std::unordered_map<std::string, VectorIndexMeta> vector_indexes;
  std::unordered_map<std::string, GraphIndexMeta> graph_indexes;
  std::unordered_map<std::uint64_t, agent::BranchMeta> branches;
  std::uint64_t next_branch_id = 1;  // the id the next CreateBranch assigns
  std::unordered_map<std::uint64_t, WatchMeta> watches;
  std::uint64_t next_watch_id = 1;  // the id the next RegisterWatch assigns
  // The Raft term of the newest leadership report taken for each stored shard (an
  // UpdateShardLeader that carried a term); a shard without an entry has taken none, as if
  // its term were 0. A report from an older term has no effect (see apply_op).
  std::unordered_map<std::uint64_t, std::uint64_t> leader_terms;
  ShardIndex shard_index;

  // The initial catalogue: the built-in families "cf_system" (id 0, type 0) and "cf_user"
  // (id 1, type 1), both created at 0; nothing else; every counter at 1.
  MetadataState();

  // Applies one operation. Operations naming records that are not stored change nothing and
  // succeed. Refused, with the state unchanged and a warning logged:
  //   - CreateShard overlapping another shard of its column family, with an empty range
  //     (start_key not below end_key), or with the largest u64 as its id; next_shard_id
  //     still moves past the refused id (it stays at the largest u64 for that one), so a
  //     racing proposer's id is never handed out again;
  //   - SplitShard whose split key is not strictly inside the shard's range, or whose new id
  //     is the shard's own, names another stored shard or is the largest u64;
  //   - MergeShard of shards of different column families or that are not adjacent (the
  //     left shard's end is the right shard's start), or whose new id names a third stored
  //     shard or is the largest u64;
  //   - UpdateShardLeader, UpdateShardReplicas, SplitShard and MergeShard of a shard whose
  //     epoch is the largest u64, which has no successor (a wrapped epoch would pass the
  //     stale-placement checks of every older placement);
  //   - CreateBranch and RegisterWatch once their counter is the largest u64.
  // An UpdateShardLeader whose term is below the one leader_terms holds for its shard changes
  // nothing and succeeds: it reports a leadership that a newer one has replaced. One with a
  // term at or above it is applied and records its term; one without a term is applied and
  // leaves the recorded term alone. Removing a shard (DeleteShard, MergeShard, the shards of
  // a dropped family) and storing a shard under an id (CreateShard) forget its term.
  // So the shards of a column family never overlap, no key range loses its owner, epochs
  // only grow and no id counter goes back.
  // CreateFirstShard applies what resolve() makes of it and answers the new shard's id.
  ApplyOpResult apply_op(MetadataOp op);

  // The operation as it takes effect on this catalogue: CreateFirstShard becomes the
  // CreateShard it stands for (nothing when every column family has a shard); an
  // UpdateShardLeader from a term older than its shard's recorded one is nothing; every other
  // operation is itself. The CreateShard names the family with the smallest name among those
  // without a shard, the id next_shard_id, the whole key range, the operation's leader, every
  // registered node in ascending id order as replicas, status Normal and epoch 0, so that
  // equal catalogues resolve it equally.
  std::optional<MetadataOp> resolve(const MetadataOp& op) const;

  // Whether `op` carries a term below the one leader_terms holds for its shard.
  bool is_stale_report(const ops::UpdateShardLeader& op) const;

  // Whether shard `shard_id` was deleted for good: a shard-creating operation named the id
  // (it lies below next_shard_id) and no stored shard has it. Proposers never name an id
  // below next_shard_id again and a shard leaves `shards` only when it goes for good, so the
  // answer of any state, however old, holds in every later one.
  bool shard_deleted(std::uint64_t shard_id) const { return shard_id < next_shard_id && !shards.contains(shard_id); }

  // Recomputes shard_index from shards.
  void rebuild_shard_index();

  // The Normal shard of column family `cf` whose range holds `key`, or nullptr: one ordered
  // search in shard_index and one lookup in shards. Valid until the state changes.
  const ShardInfo* find_shard(std::string_view cf, std::string_view key) const;

  // The leadership moves that even out the number of Normal shards each registered node
  // leads (rebalance.cc): UpdateShardLeader operations in the order they were planned. Each
  // move takes the lowest-id shard of the most loaded node that lists the least loaded node
  // among its replicas (ties between nodes go to the lower id); planning stops when the loads
  // differ by at most one, when no such shard exists, or after as many moves as there are
  // Normal shards. Fewer than two registered nodes, or no Normal shard: no move. Shards in
  // any other status are neither counted nor moved; a Normal shard led by an unregistered id
  // counts for that id.
  std::vector<MetadataOp> compute_rebalance_plan() const;

  friend bool operator==(const MetadataState&, const MetadataState&) = default;
};

// A MetadataState behind a reader-writer lock, shared by reference counting between its
// writer (a catalogue state machine or a client's subscription) and its readers (routers,
// queries). The callbacks run under the lock: keep them to in-memory work, and return
// copies, never references into the state.
//
// Beside the catalogue it keeps the catalogue's position: the Raft index of the last
// catalogue entry whose effect it holds (0 for the initial catalogue; entries without effect
// do not move it). Every member applies entry i at position i, so equal positions of one
// catalogue history mean equal catalogues; the change feed numbers its operations with it
// (change_feed.h).
//
// It also tells whether a whole catalogue was ever swapped in (replace): a catalogue client's
// replica starts as the initial catalogue, which knows no shard and no node, and only its
// first replace makes it a copy of a member's catalogue.
class LockedMetadataState {
 public:
  LockedMetadataState() = default;
  explicit LockedMetadataState(MetadataState state, std::uint64_t position = 0)
      : state_(std::move(state)), position_(position) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const MetadataState&>(state_));
  }
  // As read(); `f` also gets the position: f(state, position).
  template <class F>
  decltype(auto) read_at(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const MetadataState&>(state_), position_);
  }
  // Changes the catalogue and moves it to `position`, under one write lock.
  template <class F>
  decltype(auto) write_at(std::uint64_t position, F&& f) {
    std::unique_lock lock(mutex_);
    position_ = position;
    return std::forward<F>(f)(state_);
  }
  // Replaces the whole catalogue; returns the one it replaced.
  MetadataState replace(MetadataState state, std::uint64_t position) {
    MetadataState before;
    {
      std::unique_lock lock(mutex_);
      position_ = position;
      before = std::exchange(state_, std::move(state));
    }
    if (!replaced_.exchange(true)) {
      std::lock_guard lock(replaced_mutex_);
      replaced_changed_.notify_all();
    }
    return before;
  }
  // Whether replace() has run at least once.
  bool replaced() const { return replaced_.load(); }
  // Waits until replace() has run or `deadline` passes; replaced() then.
  bool wait_replaced(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(replaced_mutex_);
    return replaced_changed_.wait_until(lock, deadline, [&] { return replaced_.load(); });
  }
  std::uint64_t position() const {
    std::shared_lock lock(mutex_);
    return position_;
  }

 private:
  mutable std::shared_mutex mutex_;
  MetadataState state_;
  std::uint64_t position_ = 0;
  std::atomic<bool> replaced_{false};
  mutable std::mutex replaced_mutex_;
  mutable std::condition_variable replaced_changed_;
};

using MetadataStateHandle = std::shared_ptr<LockedMetadataState>;

}  // namespace zududor::metadata
