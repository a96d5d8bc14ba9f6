#include "metadata/state.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::metadata {

namespace {

constexpr std::string_view kLogTarget = "zududor::metadata::state";

// Ids and epochs are u64 and only ever grow. The largest value has no successor: an epoch
// that wrapped to 0 would let requests routed with every older placement through, and a
// counter that wrapped would hand out ids that are already in use. Operations that would
// need a successor of this value are refused instead.
constexpr std::uint64_t kLastU64 = std::numeric_limits<std::uint64_t>::max();

// Whether a range bound `start` lies below a range end `end`; an empty start is minus
// infinity and an empty end plus infinity.
bool starts_below(std::string_view start, std::string_view end) { return start.empty() || end.empty() || start < end; }

bool overlaps(const ShardInfo& a, const ShardInfo& b) {
  return starts_below(a.start_key, b.end_key) && starts_below(b.start_key, a.end_key);
}

// A refusal: logged as a warning by every copy that applies the operation.
ApplyOpResult refuse(std::string reason) {
  LOG_WARN("[metadata] refusing operation: {}", reason);
  return std::unexpected(std::move(reason));
}

// Applies each alternative. Index upkeep: an entry (cf, start_key) -> id is added for every
// stored shard and removed only when it names the shard that goes away, so that no entry of
// a live shard is ever lost to a stale one.
class Applier {
 public:
  explicit Applier(MetadataState& s) : s_(s) {}

  // Every refusal moves next_shard_id past the refused id too, so that an id a proposer has
  // named is never handed out again, whichever way its shard was turned away.
  ApplyOpResult operator()(ops::CreateShard& op) {
    ShardInfo& n = op.shard;
    if (n.id == kLastU64) {
      bump_next_shard_id(n.id);
      return refuse(last_shard_id(n.id));
    }
    if (s_.shard_deleted(n.id)) return refuse(deleted_shard_id(n.id));
    // An empty range owns no key, yet its index entry would shadow the shard that starts
    // at the same key.
    if (!starts_below(n.start_key, n.end_key)) {
      bump_next_shard_id(n.id);
      return refuse(fmt::format("shard {} has an empty key range [{}, {})", n.id, text::debug_bytes(n.start_key),
                                text::debug_bytes(n.end_key)));
    }
    // The overlapping shard named is the one with the lowest id, so that every replica
    // reports the same refusal whatever its map order.
    std::optional<std::uint64_t> overlapping;
    for (const auto& [id, x] : s_.shards) {
      if (id != n.id && x.cf == n.cf && overlaps(x, n) && (!overlapping || id < *overlapping)) overlapping = id;
    }
    if (overlapping) {
      LOG_WARN(
          "[metadata] rejecting shard {} — overlaps with existing shard {} in cf='{}'. This is expected when "
          "multiple nodes register concurrently.",
          n.id, *overlapping, n.cf);
      bump_next_shard_id(n.id);
      return std::unexpected(
          fmt::format("shard {} overlaps with existing shard {} in cf='{}'", n.id, *overlapping, n.cf));
    }
    if (auto old = s_.shards.find(n.id); old != s_.shards.end()) unindex(old->second);
    s_.leader_terms.erase(n.id);
    const std::uint64_t id = n.id;
    store(std::move(n));
    bump_next_shard_id(id);
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::DeleteShard& op) {
    auto it = s_.shards.find(op.shard_id);
    if (it == s_.shards.end()) return std::nullopt;
    unindex(it->second);
    s_.shards.erase(it);
    s_.leader_terms.erase(op.shard_id);
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::UpdateShardLeader& op) {
    if (ShardInfo* shard = find(op.shard_id)) {
      if (s_.is_stale_report(op)) return std::nullopt;
      if (shard->epoch == kLastU64) return refuse(last_epoch("change the leader of", *shard));
      shard->leader_node = op.leader;
      ++shard->epoch;
      if (op.term) s_.leader_terms.insert_or_assign(op.shard_id, *op.term);
    }
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::UpdateShardReplicas& op) {
    if (ShardInfo* shard = find(op.shard_id)) {
      if (shard->epoch == kLastU64) return refuse(last_epoch("change the replicas of", *shard));
      shard->replicas = std::move(op.replicas);
      ++shard->epoch;
    }
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::UpdateShardStatus& op) {
    if (ShardInfo* shard = find(op.shard_id)) shard->status = op.status;
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::BatchUpdateShardStatus& op) {
    for (const auto& [id, status] : op.updates) {
      if (ShardInfo* shard = find(id)) shard->status = status;
    }
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::SplitShard& op) {
    auto it = s_.shards.find(op.shard_id);
    if (it == s_.shards.end()) return std::nullopt;
    const ShardInfo& p = it->second;
    const auto refuse_split = [&](std::string_view why) {
      return refuse(fmt::format("cannot split shard {} at {}: {}", op.shard_id, text::debug_bytes(op.split_key), why));
    };
    // Both halves must hold keys, so the key must lie strictly inside [start, end).
    if (!(p.start_key < op.split_key && (p.end_key.empty() || op.split_key < p.end_key))) {
      return refuse_split("the split key is not strictly inside the shard's range");
    }
    if (op.new_shard_id == op.shard_id) return refuse_split("the new shard id is the shard's own id");
    if (s_.shards.contains(op.new_shard_id)) {
      return refuse_split(fmt::format("shard id {} is already in use", op.new_shard_id));
    }
    if (s_.shard_deleted(op.new_shard_id)) return refuse_split(deleted_shard_id(op.new_shard_id));
    if (op.new_shard_id == kLastU64) return refuse_split(last_shard_id(op.new_shard_id));
    if (p.epoch == kLastU64) return refuse_split("its epoch is at the largest value");

    // The upper half starts past the parent's epoch, like the lower half: requests routed
    // with the parent's placement are refused by both.
    ShardInfo upper;
    upper.id = op.new_shard_id;
    upper.cf = p.cf;
    upper.start_key = op.split_key;
    upper.end_key = p.end_key;
    upper.leader_node = p.leader_node;
    upper.replicas = p.replicas;
    upper.status = ShardStatus::Normal;
    upper.epoch = p.epoch + 1;

    ShardInfo& lower = it->second;  // keeps its id and start key
    lower.end_key = std::move(op.split_key);
    lower.epoch += 1;
    lower.status = ShardStatus::Normal;
    s_.shard_index.insert_or_assign(ShardIndexKey{lower.cf, lower.start_key}, lower.id);

    store(std::move(upper));
    bump_next_shard_id(op.new_shard_id);
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::MergeShard& op) {
    auto left = s_.shards.find(op.left_id);
    auto right = s_.shards.find(op.right_id);
    if (op.left_id == op.right_id || left == s_.shards.end() || right == s_.shards.end()) return std::nullopt;
    const ShardInfo& a = left->second;
    const ShardInfo& b = right->second;
    const auto refuse_merge = [&](std::string_view why) {
      return refuse(fmt::format("cannot merge shards {} and {}: {}", op.left_id, op.right_id, why));
    };
    if (a.cf != b.cf) {
      return refuse_merge(fmt::format("they belong to column families '{}' and '{}'", a.cf, b.cf));
    }
    if (a.end_key.empty() || a.end_key != b.start_key) {
      return refuse_merge("the left shard does not end where the right shard starts");
    }
    // The merged shard may keep one of its two ids; any other must be new.
    if (op.new_shard_id != op.left_id && op.new_shard_id != op.right_id) {
      if (s_.shards.contains(op.new_shard_id)) {
        return refuse_merge(fmt::format("shard id {} is already in use", op.new_shard_id));
      }
      if (s_.shard_deleted(op.new_shard_id)) return refuse_merge(deleted_shard_id(op.new_shard_id));
    }
    if (op.new_shard_id == kLastU64) return refuse_merge(last_shard_id(op.new_shard_id));
    if (a.epoch == kLastU64 || b.epoch == kLastU64) {
      return refuse_merge(fmt::format("the epoch of shard {} is at the largest value",
                                      a.epoch == kLastU64 ? op.left_id : op.right_id));
    }

    ShardInfo merged;
    merged.id = op.new_shard_id;
    merged.cf = a.cf;
    merged.start_key = a.start_key;
    merged.end_key = b.end_key;
    merged.leader_node = a.leader_node;
    merged.replicas = a.replicas;
    merged.status = ShardStatus::Normal;
    merged.epoch = std::max(a.epoch, b.epoch) + 1;

    unindex(a);
    unindex(b);
    s_.shards.erase(left);
    s_.shards.erase(right);
    s_.leader_terms.erase(op.left_id);
    s_.leader_terms.erase(op.right_id);
    store(std::move(merged));
    bump_next_shard_id(op.new_shard_id);
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::RegisterNode& op) {
    const std::uint64_t id = op.node.node_id;
    s_.nodes.insert_or_assign(id, std::move(op.node));
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::UnregisterNode& op) {
    s_.nodes.erase(op.node_id);
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::CreateColumnFamily& op) {
    s_.cf_names.insert_or_assign(op.cf_id, op.name);
    CfMetadata cf{op.name, op.cf_id, op.options, op.created_at.value_or(util::now_secs()), op.cf_type};
    s_.column_families.insert_or_assign(std::move(op.name), std::move(cf));
    return std::nullopt;
  }

  // The family's shards go with it: left behind, they would keep routing keys of a family
  // that no longer exists and would make a later family of the same name start with
  // another's shards.
  ApplyOpResult operator()(ops::DropColumnFamily& op) {
    auto it = s_.column_families.find(op.name);
    if (it == s_.column_families.end()) return std::nullopt;
    s_.cf_names.erase(it->second.cf_id);
    s_.column_families.erase(it);
    for (auto shard = s_.shards.begin(); shard != s_.shards.end();) {
      if (shard->second.cf == op.name) {
        unindex(shard->second);
        s_.leader_terms.erase(shard->first);
        shard = s_.shards.erase(shard);
      } else {
        ++shard;
      }
    }
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::CreateVectorIndex& op) { return store_index(s_.vector_indexes, op.index); }
  ApplyOpResult operator()(ops::UpdateVectorIndex& op) { return store_index(s_.vector_indexes, op.index); }
  ApplyOpResult operator()(ops::DropVectorIndex& op) {
    s_.vector_indexes.erase(op.index_name);
    return std::nullopt;
  }
  ApplyOpResult operator()(ops::CreateGraphIndex& op) { return store_index(s_.graph_indexes, op.index); }
  ApplyOpResult operator()(ops::UpdateGraphIndex& op) { return store_index(s_.graph_indexes, op.index); }
  ApplyOpResult operator()(ops::DropGraphIndex& op) {
    s_.graph_indexes.erase(op.index_name);
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::CreateBranch& op) {
    if (s_.next_branch_id == kLastU64) return refuse("no branch id is left");
    const std::uint64_t id = s_.next_branch_id++;
    op.branch.id = id;
    s_.branches.insert_or_assign(id, std::move(op.branch));
    return id;
  }

  ApplyOpResult operator()(ops::UpdateBranchStatus& op) {
    if (auto it = s_.branches.find(op.branch_id); it != s_.branches.end()) it->second.status = op.status;
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::DeleteBranch& op) {
    s_.branches.erase(op.branch_id);
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::RegisterWatch& op) {
    if (s_.next_watch_id == kLastU64) return refuse("no watch id is left");
    const std::uint64_t id = s_.next_watch_id++;
    op.watch.watch_id = id;
    s_.watches.insert_or_assign(id, std::move(op.watch));
    return id;
  }

  ApplyOpResult operator()(ops::UnregisterWatch& op) {
    s_.watches.erase(op.watch_id);
    return std::nullopt;
  }

  ApplyOpResult operator()(ops::CreateFirstShard& op) {
    std::optional<MetadataOp> resolved = s_.resolve(op);
    if (!resolved) return std::nullopt;
    const std::uint64_t id = resolved->get_if<ops::CreateShard>()->shard.id;
    if (auto created = s_.apply_op(std::move(*resolved)); !created) return created;
    return id;
  }

  ApplyOpResult operator()(ops::AddColumnFamily& op) {
    if (s_.column_families.contains(op.name)) {
      return refuse(fmt::format("column family '{}' already exists", op.name));
    }
    std::optional<MetadataOp> resolved = s_.resolve(op);
    const auto* create = resolved ? resolved->get_if<ops::CreateColumnFamily>() : nullptr;
    if (!create) return refuse("no column family id is left");
    const std::uint32_t id = create->cf_id;
    if (auto created = s_.apply_op(std::move(*resolved)); !created) return created;
    return id;
  }

  ApplyOpResult operator()(ops::AddFamilyShard& op) { return apply_resolved_shard(op); }
  ApplyOpResult operator()(ops::SplitShardAt& op) { return apply_resolved_shard(op); }

 private:
  ShardInfo* find(std::uint64_t id) {
    auto it = s_.shards.find(id);
    return it == s_.shards.end() ? nullptr : &it->second;
  }

  // Applies what an id-allocating shard operation resolves to and answers the id it took.
  template <class Op>
  ApplyOpResult apply_resolved_shard(const Op& op) {
    std::optional<MetadataOp> resolved = s_.resolve(op);
    if (!resolved) return std::nullopt;
    std::uint64_t id = 0;
    if (const auto* create = resolved->get_if<ops::CreateShard>()) id = create->shard.id;
    if (const auto* split = resolved->get_if<ops::SplitShard>()) id = split->new_shard_id;
    if (auto applied = s_.apply_op(std::move(*resolved)); !applied) return applied;
    return id;
  }

  // Stores a shard under its id with its index entry.
  void store(ShardInfo shard) {
    s_.shard_index.insert_or_assign(ShardIndexKey{shard.cf, shard.start_key}, shard.id);
    const std::uint64_t id = shard.id;
    s_.shards.insert_or_assign(id, std::move(shard));
  }

  // Removes the index entry of `shard` when that entry names it.
  void unindex(const ShardInfo& shard) {
    auto it = s_.shard_index.find(ShardIndexLess::View{shard.cf, shard.start_key});
    if (it != s_.shard_index.end() && it->second == shard.id) s_.shard_index.erase(it);
  }

  // Moves next_shard_id past `used`; at the largest id it stays there, where every
  // shard-creating operation is refused.
  void bump_next_shard_id(std::uint64_t used) {
    s_.next_shard_id = std::max(s_.next_shard_id, used == kLastU64 ? kLastU64 : used + 1);
  }

  // Nodes remove the data of a deleted shard's id for good (shard_deleted): a shard stored
  // under it would lose its data on every node that restarts or catches up.
  std::string deleted_shard_id(std::uint64_t id) const {
    return fmt::format(
        "shard id {} is below the next shard id {} and names no shard: ids of deleted shards are never used again", id,
        s_.next_shard_id);
  }
  static std::string last_shard_id(std::uint64_t id) {
    return fmt::format("shard id {} is the largest, which leaves no id above it", id);
  }
  static std::string last_epoch(std::string_view what, const ShardInfo& shard) {
    return fmt::format("cannot {} shard {}: its epoch is at the largest value", what, shard.id);
  }

  template <class Map, class Meta>
  ApplyOpResult store_index(Map& map, Meta& index) {
    std::string name = index.index_name;
    map.insert_or_assign(std::move(name), std::move(index));
    return std::nullopt;
  }

  MetadataState& s_;
};

}  // namespace

MetadataState::MetadataState() {
  column_families.emplace(kSystemFamily, CfMetadata{std::string(kSystemFamily), 0, {}, 0, 0});
  column_families.emplace(kUserFamily, CfMetadata{std::string(kUserFamily), 1, {}, 0, 1});
  cf_names.emplace(0, kSystemFamily);
  cf_names.emplace(1, kUserFamily);
}

ApplyOpResult MetadataState::apply_op(MetadataOp op) { return std::visit(Applier(*this), op.payload); }

namespace {

// Every registered node's id, ascending.
std::vector<std::uint64_t> sorted_node_ids(const MetadataState& s) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, node] : s.nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

bool MetadataState::is_stale_report(const ops::UpdateShardLeader& op) const {
  if (!op.term) return false;
  auto held = leader_terms.find(op.shard_id);
  return held != leader_terms.end() && *op.term < held->second;
}

std::optional<MetadataOp> MetadataState::resolve(const MetadataOp& op) const {
  if (const auto* report = op.get_if<ops::UpdateShardLeader>(); report && is_stale_report(*report)) {
    return std::nullopt;
  }
  if (const auto* add = op.get_if<ops::AddColumnFamily>()) {
    if (column_families.contains(add->name)) return op;  // refused when applied
    std::uint32_t largest = 0;
    for (const auto& [id, name] : cf_names) largest = std::max(largest, id);
    if (largest == std::numeric_limits<std::uint32_t>::max()) return op;  // refused when applied
    return MetadataOp(ops::CreateColumnFamily{add->name, std::max<std::uint32_t>(largest + 1, 2), CfOptions{},
                                              add->cf_type, add->created_at});
  }
  if (const auto* add = op.get_if<ops::AddFamilyShard>()) {
    if (!column_families.contains(add->cf) || nodes.empty()) return std::nullopt;
    for (const auto& [id, shard] : shards) {
      if (shard.cf == add->cf) return std::nullopt;
    }
    ShardInfo shard;
    shard.id = next_shard_id;
    shard.cf = add->cf;
    shard.replicas = sorted_node_ids(*this);
    shard.leader_node = shard.replicas.front();
    shard.status = ShardStatus::Normal;
    return MetadataOp(ops::CreateShard{std::move(shard)});
  }
  if (const auto* split = op.get_if<ops::SplitShardAt>()) {
    if (!shards.contains(split->shard_id)) return std::nullopt;
    return MetadataOp(ops::SplitShard{split->shard_id, split->split_key, next_shard_id});
  }
  const auto* first = op.get_if<ops::CreateFirstShard>();
  if (!first) return op;
  std::unordered_set<std::string_view> sharded;
  for (const auto& [id, shard] : shards) sharded.insert(shard.cf);
  const std::string* family = nullptr;
  for (const auto& [name, cf] : column_families) {
    if (!sharded.contains(name) && (!family || name < *family)) family = &name;
  }
  if (!family) return std::nullopt;
  ShardInfo shard;
  shard.id = next_shard_id;
  shard.cf = *family;
  shard.leader_node = first->leader_node;
  for (const auto& [id, node] : nodes) shard.replicas.push_back(id);
  std::sort(shard.replicas.begin(), shard.replicas.end());
  shard.status = ShardStatus::Normal;
  return MetadataOp(ops::CreateShard{std::move(shard)});
}

void MetadataState::rebuild_shard_index() {
  shard_index.clear();
  for (const auto& [id, shard] : shards) shard_index.insert_or_assign(ShardIndexKey{shard.cf, shard.start_key}, id);
}

const ShardInfo* MetadataState::find_shard(std::string_view cf, std::string_view key) const {
  auto it = shard_index.upper_bound(ShardIndexLess::View{cf, key});
  if (it == shard_index.begin()) return nullptr;
  --it;
  if (it->first.cf != cf) return nullptr;
  auto found = shards.find(it->second);
  if (found == shards.end()) return nullptr;
  const ShardInfo& shard = found->second;
  const bool holds_key = (shard.start_key.empty() || std::string_view(shard.start_key) <= key) &&
                         (shard.end_key.empty() || key < std::string_view(shard.end_key));
  if (!holds_key || shard.status != ShardStatus::Normal) return nullptr;
  return &shard;
}

}  // namespace zududor::metadata
