// The changes between two catalogues: what a replaced catalogue copy tells its consumers.
#include "metadata/state_diff.h"

#include <gtest/gtest.h>

#include "test_records.h"

namespace zududor::metadata {
namespace {

// Takes the state by value, so the caller's catalogue stays as it was and can serve as the old
// side of a comparison. Results are dropped: a refused operation leaves no mark here and would
// show up only in the comparisons.
MetadataState apply_all(MetadataState state, const std::vector<MetadataOp>& ops) {
  for (const MetadataOp& op : ops) (void)state.apply_op(op);
  return state;
}

TEST(StateDiff, EqualCataloguesGiveNothing) {
  EXPECT_TRUE(changes_between(MetadataState(), MetadataState()).empty());
  MetadataState s = apply_all(MetadataState(), {ops::RegisterNode{NodeInfo{1, "a", "b"}},
                                                ops::CreateBranch{agent::BranchMeta{}}});
  EXPECT_TRUE(changes_between(s, s).empty());
}

TEST(StateDiff, ListsCreationsChangesAndRemovalsInGroups) {
  const MetadataState before = apply_all(
      MetadataState(),
      {ops::RegisterNode{NodeInfo{1, "a", "b"}}, ops::RegisterNode{NodeInfo{2, "c", "d"}},
       ops::CreateColumnFamily{"logs", 2, {}, 1, 100},
       ops::CreateShard{ShardInfo{1, "cf_user", "", "", 1, {1}, ShardStatus::Normal, 0}},
       ops::CreateShard{ShardInfo{2, "logs", "", "", 1, {1}, ShardStatus::Normal, 0}},
       ops::CreateVectorIndex{fixtures::vector_index("v", {1})}, ops::CreateVectorIndex{fixtures::vector_index("w", {1})},
       ops::CreateGraphIndex{fixtures::graph_index("g", {1})}, ops::CreateBranch{agent::BranchMeta{0, 0, 0, 5, {}, "x"}},
       ops::CreateBranch{agent::BranchMeta{0, 0, 0, 6, {}, "y"}}, ops::RegisterWatch{WatchMeta{0, "agent", "k", 1, "t", {}}}});
  // Same name as an index in `before` but with other contents, so the difference must be one
  // update and not a drop followed by a create.
  VectorIndexMeta trained = fixtures::vector_index("w", {1, 2});
  trained.dim = 4;
  const MetadataState after = apply_all(
      before, {ops::UnregisterNode{2}, ops::RegisterNode{NodeInfo{3, "e", "f"}}, ops::DeleteShard{2},
               ops::DropColumnFamily{"logs"}, ops::UpdateShardLeader{1, 3},
               ops::CreateShard{ShardInfo{5, "cf_system", "", "", 3, {3}, ShardStatus::Normal, 0}},
               ops::DropVectorIndex{"v"}, ops::UpdateVectorIndex{trained},
               ops::CreateGraphIndex{fixtures::graph_index("h", {3})}, ops::DeleteBranch{1},
               ops::UpdateBranchStatus{2, agent::BranchStatus::Merged}, ops::CreateBranch{agent::BranchMeta{0, 2, 0, 7, {}, "z"}},
               ops::UnregisterWatch{1}, ops::CreateColumnFamily{"metrics", 3, {}, 1, 200}});

  // UpdateShardLeader{1, 3} moves the leader from 1 to 3 and raises the last field from 0 to 1.
  // The difference carries the whole resulting record as a CreateShard, which replaces the shard
  // with the same id.
  ShardInfo led_by_3{1, "cf_user", "", "", 3, {1}, ShardStatus::Normal, 1};
  // The order is part of the expectation. New nodes and families come first and removed ones last,
  // so shard 2 is gone before its family "logs" is dropped. Shard deletions precede creations,
  // since a new shard that overlaps an existing one is refused. Branch "z" has id 3 because the
  // catalogue gave 1 and 2 to "x" and "y".
  const std::vector<MetadataOp> expected = {
      ops::RegisterNode{NodeInfo{3, "e", "f"}},
      ops::CreateColumnFamily{"metrics", 3, {}, 1, 200},
      ops::DeleteShard{2},
      ops::CreateShard{led_by_3},
      ops::CreateShard{ShardInfo{5, "cf_system", "", "", 3, {3}, ShardStatus::Normal, 0}},
      ops::DropVectorIndex{"v"},
      ops::UpdateVectorIndex{trained},
      ops::CreateGraphIndex{fixtures::graph_index("h", {3})},
      ops::DeleteBranch{1},
      ops::UpdateBranchStatus{2, agent::BranchStatus::Merged},
      ops::CreateBranch{agent::BranchMeta{3, 2, 0, 7, agent::BranchStatus::Active, "z"}},
      ops::UnregisterWatch{1},
      ops::DropColumnFamily{"logs"},
      ops::UnregisterNode{2},
  };
  EXPECT_EQ(changes_between(before, after), expected);

  // Applied to the old catalogue, they rebuild the records that operations can set exactly.
  const MetadataState rebuilt = apply_all(before, changes_between(before, after));
  // The maps are compared one by one instead of the whole state. Branches and id counters are not
  // among them: CreateBranch takes its id from the catalogue, not from the record it carries.
  EXPECT_EQ(rebuilt.nodes, after.nodes);
  EXPECT_EQ(rebuilt.shards, after.shards);
  // Replaying the operations must keep the index in step by itself; nothing rebuilds it here.
  EXPECT_EQ(rebuilt.shard_index, after.shard_index);
  EXPECT_EQ(rebuilt.column_families, after.column_families);
  EXPECT_EQ(rebuilt.cf_names, after.cf_names);
  EXPECT_EQ(rebuilt.vector_indexes, after.vector_indexes);
  EXPECT_EQ(rebuilt.graph_indexes, after.graph_indexes);
  EXPECT_EQ(rebuilt.watches, after.watches);
}

}  // namespace
}  // namespace zududor::metadata
