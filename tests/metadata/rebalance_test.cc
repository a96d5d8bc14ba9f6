// The leadership rebalance plan: moves chosen by load, then by id, only to replicas.
#include <gtest/gtest.h>

#include "metadata/state.h"

namespace zududor::metadata {
namespace {

// Builds small catalogues by hand and compares the leadership moves planned for them. `led_by`
// produces `ShardSpec` rows for one leader, `catalogue` turns rows into a state, and `moves`
// reduces the plan to pairs of shard id and new leader in plan order, which the table then
// compares exactly.
struct ShardSpec {
  std::uint64_t id;
  std::uint64_t leader;
  std::vector<std::uint64_t> replicas;
  ShardStatus status = ShardStatus::Normal;
};

// Records go straight into the maps rather than through `apply_op`, so nothing is validated: a
// shard may name a leader or replica that is not in `nodes`, as the last case does. The shard
// index is not built.
MetadataState catalogue(const std::vector<std::uint64_t>& nodes, const std::vector<ShardSpec>& shards) {
  MetadataState s;
  for (std::uint64_t id : nodes) s.nodes.emplace(id, NodeInfo{id, "d", "r"});
  for (const ShardSpec& spec : shards) {
    ShardInfo shard;
    shard.id = spec.id;
    shard.cf = "c" + std::to_string(spec.id);  // one shard per family: no overlaps
    shard.leader_node = spec.leader;
    shard.replicas = spec.replicas;
    shard.status = spec.status;
    s.shards.emplace(spec.id, shard);
  }
  return s;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> moves(const MetadataState& s) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const MetadataOp& op : s.compute_rebalance_plan()) {
    const auto* move = op.get_if<ops::UpdateShardLeader>();
    // A non-fatal check, since the fatal form needs a function returning void; the `if` below then
    // keeps a null `move` from being used.
    EXPECT_NE(move, nullptr);
    if (move) out.emplace_back(move->shard_id, move->leader);
  }
  return out;
}

std::vector<ShardSpec> led_by(std::uint64_t leader, std::vector<std::uint64_t> ids, std::vector<std::uint64_t> replicas,
                              ShardStatus status = ShardStatus::Normal) {
  std::vector<ShardSpec> out;
  for (std::uint64_t id : ids) out.push_back({id, leader, replicas, status});
  return out;
}

TEST(RebalancePlan, Cases) {
  using Moves = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  auto concat = [](std::vector<ShardSpec> a, const std::vector<ShardSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    MetadataState state;
    Moves expected;
  };
  // Four leaders against none move two shards and end at 2 and 2, while 3 against 2 stays put.
  // Over three nodes, 4, 0, 0 becomes 2, 1, 1. With unregistered leader 9, nodes 1 and 2 receive
  // one shard each and the other two stay.
  const Case cases[] = {
      {"one node", catalogue({1}, led_by(1, {10, 11}, {1})), {}},
      {"no node", catalogue({}, led_by(1, {10}, {1})), {}},
      {"four and zero", catalogue({1, 2}, led_by(1, {13, 10, 12, 11}, {1, 2})), {{10, 2}, {11, 2}}},
      {"three and two", catalogue({1, 2}, concat(led_by(1, {1, 2, 3}, {1, 2}), led_by(2, {4, 5}, {1, 2}))), {}},
      {"no replica to take over", catalogue({1, 2}, led_by(1, {1, 2, 3, 4}, {1})), {}},
      {"three nodes", catalogue({3, 1, 2}, led_by(1, {1, 2, 3, 4}, {1, 2, 3})), {{1, 2}, {2, 3}}},
      {"only normal shards count",
       catalogue({1, 2}, concat(led_by(1, {1, 2}, {1, 2}, ShardStatus::Splitting), led_by(1, {3}, {1, 2}))),
       {}},
      {"an unregistered leader gives its shards away", catalogue({1, 2}, led_by(9, {5, 6, 7, 8}, {9, 1, 2})),
       {{5, 1}, {6, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(moves(c.state), c.expected) << c.name;
}

}  // namespace
}  // namespace zududor::metadata
