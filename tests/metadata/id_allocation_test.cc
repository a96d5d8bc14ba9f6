// Records created without naming their ids (AddColumnFamily, AddFamilyShard, SplitShardAt):
// the catalogue gives each one the next free id when it applies the operation, so proposals
// made from the same stale view never collide. Dropping a column family takes its shards.
#include <gtest/gtest.h>

#include "metadata/state.h"

namespace zududor::metadata {
namespace {

// What apply_op answers for an operation that assigned `id` (or none).
ApplyOpResult gave(std::optional<std::uint64_t> id) { return id; }

MetadataState with_nodes(std::initializer_list<std::uint64_t> ids) {
  MetadataState s;
  for (std::uint64_t id : ids) EXPECT_TRUE(s.apply_op(ops::RegisterNode{NodeInfo{id, "a", "r"}}));
  return s;
}

TEST(IdAllocation, ColumnFamiliesTakeTheNextFreeIdAndRefuseATakenName) {
  MetadataState s;
  // Two administrators who both saw ids 0 and 1 get 2 and 3, not 2 twice.
  EXPECT_EQ(s.apply_op(ops::AddColumnFamily{"a", 1}), gave(2));
  EXPECT_EQ(s.apply_op(ops::AddColumnFamily{"b", 1}), gave(3));
  EXPECT_EQ(s.column_families.at("a").cf_id, 2u);
  EXPECT_EQ(s.cf_names.at(3), "b");
  ASSERT_TRUE(s.apply_op(ops::CreateColumnFamily{"big", 9, {}, 1}));
  EXPECT_EQ(s.apply_op(ops::AddColumnFamily{"c", 1}), gave(10));

  auto taken = s.apply_op(ops::AddColumnFamily{"a", 1});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "column family 'a' already exists");
  EXPECT_EQ(s.column_families.at("a").cf_id, 2u);

  ASSERT_TRUE(s.apply_op(ops::CreateColumnFamily{"last", 4294967295u, {}, 1}));
  auto full = s.apply_op(ops::AddColumnFamily{"d", 1});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "no column family id is left");
  EXPECT_FALSE(s.column_families.contains("d"));
}

TEST(IdAllocation, TheResolvedOperationCarriesTheIdsSoEveryReplicaAppliesTheSame) {
  MetadataState proposer = with_nodes({7, 3});
  MetadataState replica = proposer;
  for (MetadataOp op : {MetadataOp(ops::AddColumnFamily{"logs", 1, 1000}), MetadataOp(ops::AddFamilyShard{"logs"}),
                        MetadataOp(ops::SplitShardAt{1, "m"})}) {
    std::optional<MetadataOp> effect = proposer.resolve(op);
    ASSERT_TRUE(effect) << op.serialize();
    EXPECT_NE(effect->name(), op.name());
    ASSERT_TRUE(proposer.apply_op(op));
    ASSERT_TRUE(replica.apply_op(*effect));  // what the change feed carries
  }
  EXPECT_EQ(proposer, replica);
  const ShardInfo& first = proposer.shards.at(1);
  EXPECT_EQ(first.cf, "logs");
  EXPECT_EQ(first.leader_node, 3u);  // the lowest registered id
  EXPECT_EQ(first.replicas, (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(first.end_key, "m");
  EXPECT_EQ(proposer.shards.at(2).start_key, "m");
  EXPECT_EQ(proposer.column_families.at("logs").created_at, 1000u);
}

TEST(IdAllocation, ShardIdsComeFromTheCounterEvenWhenTheProposersViewIsStale) {
  MetadataState s = with_nodes({1});
  ASSERT_TRUE(s.apply_op(ops::AddColumnFamily{"a", 1}));
  ASSERT_TRUE(s.apply_op(ops::AddColumnFamily{"b", 1}));
  EXPECT_EQ(s.apply_op(ops::AddFamilyShard{"a"}), gave(1));
  EXPECT_EQ(s.apply_op(ops::AddFamilyShard{"b"}), gave(2));
  // A family that has a shard, or that does not exist, gets none.
  EXPECT_EQ(s.apply_op(ops::AddFamilyShard{"a"}), gave(std::nullopt));
  EXPECT_EQ(s.apply_op(ops::AddFamilyShard{"nope"}), gave(std::nullopt));
  EXPECT_EQ(s.shards.size(), 2u);
  // Two splits proposed from the same view take 3 and 4.
  EXPECT_EQ(s.apply_op(ops::SplitShardAt{1, "k"}), gave(3));
  EXPECT_EQ(s.apply_op(ops::SplitShardAt{2, "k"}), gave(4));
  EXPECT_EQ(s.shards.at(3).cf, "a");
  EXPECT_EQ(s.shards.at(4).cf, "b");
  // A split key outside the shard is refused and takes no id.
  EXPECT_FALSE(s.apply_op(ops::SplitShardAt{3, "a"}));
  EXPECT_EQ(s.next_shard_id, 5u);
}

TEST(IdAllocation, NoShardWithoutARegisteredNode) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::AddColumnFamily{"a", 1}));
  EXPECT_FALSE(s.resolve(ops::AddFamilyShard{"a"}));
  EXPECT_TRUE(s.shards.empty());
}

TEST(DropColumnFamily, TakesTheFamilysShardsAndOnlyThose) {
  MetadataState s = with_nodes({1});
  ASSERT_TRUE(s.apply_op(ops::AddColumnFamily{"a", 1}));
  ASSERT_TRUE(s.apply_op(ops::AddColumnFamily{"b", 1}));
  ASSERT_TRUE(s.apply_op(ops::AddFamilyShard{"a"}));
  ASSERT_TRUE(s.apply_op(ops::AddFamilyShard{"b"}));
  ASSERT_TRUE(s.apply_op(ops::SplitShardAt{1, "m"}));
  ASSERT_TRUE(s.apply_op(ops::DropColumnFamily{"a"}));
  ASSERT_EQ(s.shards.size(), 1u);
  EXPECT_EQ(s.shards.begin()->second.cf, "b");
  EXPECT_EQ(s.find_shard("a", "x"), nullptr);
  ASSERT_NE(s.find_shard("b", "x"), nullptr);
  MetadataState rebuilt = s;
  rebuilt.rebuild_shard_index();
  EXPECT_EQ(rebuilt.shard_index, s.shard_index);
  // A family created again under the old name starts without the old shards.
  ASSERT_TRUE(s.apply_op(ops::AddColumnFamily{"a", 1}));
  EXPECT_EQ(s.apply_op(ops::AddFamilyShard{"a"}), gave(4));
}

}  // namespace
}  // namespace zududor::metadata
