// The catalogue state: the initial catalogue and what each operation does to it, including
// the refusals that keep every key range with exactly one owner.
#include "metadata/state.h"
#include "metadata/state_codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "test_records.h"

namespace zududor::metadata {
namespace {

ShardInfo make_shard(std::uint64_t id, std::string cf, std::string start, std::string end, std::uint64_t epoch = 0,
                     ShardStatus status = ShardStatus::Normal) {
  return ShardInfo{id, std::move(cf), std::move(start), std::move(end), 1, {1, 2}, status, epoch};
}

ShardIndex rebuilt(const MetadataState& s) {
  MetadataState copy = s;
  copy.rebuild_shard_index();
  return copy.shard_index;
}

// Why the operation was refused, or "accepted".
std::string refusal(const ApplyOpResult& result) { return result ? "accepted" : result.error(); }

std::optional<std::uint64_t> owner(const MetadataState& s, std::string_view cf, std::string_view key) {
  const ShardInfo* shard = s.find_shard(cf, key);
  return shard ? std::optional(shard->id) : std::nullopt;
}

TEST(MetadataState, InitialCatalogue) {
  const MetadataState s;
  ASSERT_EQ(s.column_families.size(), 2u);
  EXPECT_EQ(s.column_families.at("cf_system"), (CfMetadata{"cf_system", 0, {}, 0, 0}));
  EXPECT_EQ(s.column_families.at("cf_user"), (CfMetadata{"cf_user", 1, {}, 0, 1}));
  EXPECT_EQ(s.cf_names, (std::unordered_map<std::uint32_t, std::string>{{0, "cf_system"}, {1, "cf_user"}}));
  EXPECT_TRUE(s.shards.empty() && s.nodes.empty() && s.shard_index.empty() && s.branches.empty());
  EXPECT_EQ(s.next_shard_id, 1u);
  EXPECT_EQ(s.next_branch_id, 1u);
  EXPECT_EQ(s.next_watch_id, 1u);
}

TEST(MetadataState, CreateShardRefusesOverlapsAndEmptyRanges) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "m")}));
  struct Case {
    ShardInfo shard;
    bool accepted;
  };
  const Case cases[] = {
      {make_shard(2, "c", "m", ""), true},    // touches [.., m)
      {make_shard(3, "c", "l", ""), false},   // overlaps both
      {make_shard(4, "c", "", ""), false},    // the whole range, with shards present
      {make_shard(5, "d", "", ""), true},     // another column family
      {make_shard(6, "c", "m", "n"), false},  // inside shard 2
      {make_shard(7, "e", "q", "q"), false},  // empty range
      {make_shard(8, "e", "r", "q"), false},  // inverted range
  };
  for (const Case& c : cases) {
    const MetadataState before = s;
    const ApplyOpResult result = s.apply_op(ops::CreateShard{c.shard});
    EXPECT_EQ(result.has_value(), c.accepted) << c.shard.id;
    EXPECT_EQ(s.shards.contains(c.shard.id), c.accepted) << c.shard.id;
    if (!c.accepted) {
      EXPECT_EQ(s.shards, before.shards);
      EXPECT_EQ(s.shard_index, before.shard_index);
    }
  }
  EXPECT_EQ(s.apply_op(ops::CreateShard{make_shard(9, "c", "a", "b")}).error(),
            "shard 9 overlaps with existing shard 1 in cf='c'");
  // No refused id is handed out again, whatever the refusal was.
  EXPECT_EQ(s.next_shard_id, 10u);
  EXPECT_EQ(owner(s, "c", "l"), 1u);
  EXPECT_EQ(owner(s, "c", "m"), 2u);
  EXPECT_EQ(s.shard_index, rebuilt(s));
}

TEST(MetadataState, EveryCreateShardRefusalMovesTheNextIdPastIt) {
  struct Case {
    ShardInfo shard;
    std::string_view error;
  };
  const Case cases[] = {
      {make_shard(20, "c", "b", ""), "shard 20 overlaps with existing shard 1 in cf='c'"},
      {make_shard(21, "e", "q", "q"), "shard 21 has an empty key range [[113], [113])"},
      {make_shard(22, "e", "r", "q"), "shard 22 has an empty key range [[114], [113])"},
  };
  for (const Case& c : cases) {
    MetadataState s;
    ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "m")}));
    MetadataState expected = s;
    expected.next_shard_id = c.shard.id + 1;
    EXPECT_EQ(refusal(s.apply_op(ops::CreateShard{c.shard})), c.error);
    EXPECT_EQ(s, expected);
  }
}

// Ids and epochs are u64 that only grow: an operation that would take one past the largest
// value is refused and changes nothing (next_shard_id aside, which moves up to the largest).
TEST(MetadataState, CountersAndEpochsNeverWrap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "f", kMax - 1)}));
  ASSERT_TRUE(s.apply_op(ops::UpdateShardLeader{1, 3}));
  EXPECT_EQ(s.shards.at(1).epoch, kMax) << "the last step up is taken";
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(2, "c", "f", "", kMax)}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(3, "d", "", "f", 4)}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(4, "d", "f", "", 9)}));

  struct Case {
    MetadataOp op;
    std::string error;
  };
  const std::string last_id = fmt::format("shard id {} is the largest, which leaves no id above it", kMax);
  const Case cases[] = {
      {ops::UpdateShardLeader{1, 7}, "cannot change the leader of shard 1: its epoch is at the largest value"},
      {ops::UpdateShardReplicas{2, {7}}, "cannot change the replicas of shard 2: its epoch is at the largest value"},
      {ops::SplitShard{2, "m", 9}, "cannot split shard 2 at [109]: its epoch is at the largest value"},
      {ops::MergeShard{1, 2, 9}, "cannot merge shards 1 and 2: the epoch of shard 1 is at the largest value"},
      {ops::SplitShard{3, "b", kMax}, "cannot split shard 3 at [98]: " + last_id},
      {ops::MergeShard{3, 4, kMax}, "cannot merge shards 3 and 4: " + last_id},
  };
  for (const Case& c : cases) {
    const MetadataState before = s;
    EXPECT_EQ(refusal(s.apply_op(c.op)), c.error);
    EXPECT_EQ(s, before);
  }
  // A shard may not take the largest id: next_shard_id could not move past it.
  MetadataState expected = s;
  expected.next_shard_id = kMax;
  EXPECT_EQ(refusal(s.apply_op(ops::CreateShard{make_shard(kMax, "e", "", "")})), last_id);
  EXPECT_EQ(s, expected);
  EXPECT_FALSE(s.apply_op(ops::CreateShard{make_shard(kMax, "e", "", "")}));
  EXPECT_FALSE(s.apply_op(ops::CreateShard{make_shard(kMax - 1, "e", "", "")})) << "every id below is spent";
  EXPECT_EQ(s.next_shard_id, kMax) << "never lowered";
  // The epochs of the shards the last step built can still grow.
  ASSERT_TRUE(s.apply_op(ops::MergeShard{3, 4, 3}));
  EXPECT_EQ(s.shards.at(3).epoch, 10u);

  s.next_branch_id = kMax - 1;
  s.next_watch_id = kMax - 1;
  EXPECT_EQ(s.apply_op(ops::CreateBranch{agent::BranchMeta{}}).value(), kMax - 1);
  EXPECT_EQ(s.apply_op(ops::RegisterWatch{WatchMeta{}}).value(), kMax - 1);
  const MetadataState full = s;
  EXPECT_EQ(refusal(s.apply_op(ops::CreateBranch{agent::BranchMeta{}})), "no branch id is left");
  EXPECT_EQ(refusal(s.apply_op(ops::RegisterWatch{WatchMeta{}})), "no watch id is left");
  EXPECT_EQ(s, full);
}

TEST(MetadataState, ReplacingAShardDropsItsOldIndexEntry) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "a", "m")}));
  // Same id, another range: a replacement, with no overlap check against itself.
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "x", "z")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(4, "c", "", "m")}));
  // Were (c, "a") -> 1 left behind, it would shadow shard 4 for every key from "a" to "m".
  EXPECT_EQ(owner(s, "c", "b"), 4u);
  EXPECT_EQ(owner(s, "c", "y"), 1u);
  EXPECT_EQ(s.shard_index, rebuilt(s));
}

TEST(MetadataState, DeleteShardRemovesOnlyItsOwnIndexEntry) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "a", "m")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(2, "c", "m", "")}));
  ASSERT_TRUE(s.apply_op(ops::DeleteShard{2}));
  EXPECT_EQ(owner(s, "c", "n"), std::nullopt);
  EXPECT_EQ(owner(s, "c", "b"), 1u);

  // A record whose (cf, start) entry names another shard (as a catalogue written before the
  // index was kept exact can hold): deleting it leaves the other shard's entry alone.
  s.shards.emplace(9, make_shard(9, "c", "a", "b"));
  ASSERT_TRUE(s.apply_op(ops::DeleteShard{9}));
  EXPECT_EQ(owner(s, "c", "b"), 1u);
  EXPECT_TRUE(s.apply_op(ops::DeleteShard{42}));  // absent: nothing happens
  EXPECT_EQ(s.shards.size(), 1u);
}

TEST(MetadataState, ShardUpdatesAndEpochs) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "", 3)}));
  ASSERT_TRUE(s.apply_op(ops::UpdateShardLeader{1, 7}));
  EXPECT_EQ(s.shards.at(1).leader_node, 7u);
  EXPECT_EQ(s.shards.at(1).epoch, 4u);
  ASSERT_TRUE(s.apply_op(ops::UpdateShardReplicas{1, {7, 8}}));
  EXPECT_EQ(s.shards.at(1).replicas, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(s.shards.at(1).epoch, 5u);
  ASSERT_TRUE(s.apply_op(ops::UpdateShardStatus{1, ShardStatus::Migrating}));
  EXPECT_EQ(s.shards.at(1).status, ShardStatus::Migrating);
  EXPECT_EQ(owner(s, "c", "k"), std::nullopt);  // only Normal shards route
  ASSERT_TRUE(s.apply_op(ops::BatchUpdateShardStatus{{{99, ShardStatus::Merging}, {1, ShardStatus::Normal}}}));
  EXPECT_EQ(s.shards.at(1).status, ShardStatus::Normal);
  EXPECT_EQ(s.shards.at(1).epoch, 5u);  // status changes leave the epoch alone

  const MetadataState before = s;
  for (MetadataOp op : std::vector<MetadataOp>{ops::UpdateShardLeader{2, 1}, ops::UpdateShardReplicas{2, {}},
                                               ops::UpdateShardStatus{2, ShardStatus::Merging}}) {
    EXPECT_TRUE(s.apply_op(std::move(op)));
  }
  EXPECT_EQ(s, before);
}

// A leadership report from an older Raft term than the catalogue holds for the shard is one
// that a newer leader overtook (a proposal held at a cut-off catalogue leader, or retried):
// it changes nothing. Reports without a term (older nodes) still apply and keep the term.
TEST(MetadataState, LeadershipReportsAreOrderedByTerm) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "", 3)}));
  struct Step {
    ops::UpdateShardLeader report;
    bool taken;
    std::uint64_t leader;  // the leader the shard names afterwards
    std::uint64_t epoch;
    std::uint64_t term;  // the term held afterwards
  };
  const Step steps[] = {
      {{1, 2, 5}, true, 2, 4, 5},             // the first report with a term
      {{1, 3, 4}, false, 2, 4, 5},            // late: from term 4, after term 5's leader
      {{1, 2, 5}, true, 2, 5, 5},             // the same leadership again
      {{1, 3, 7}, true, 3, 6, 7},             // a newer leader
      {{1, 2, 6}, false, 3, 6, 7},            // late again
      {{1, 4, std::nullopt}, true, 4, 7, 7},  // no term: applied, the term kept
      {{1, 2, 6}, false, 4, 7, 7},            // still older than the held term
  };
  for (const Step& step : steps) {
    const MetadataOp op = step.report;
    // The catalogue member publishes only what resolves: a late report reaches no replica.
    EXPECT_EQ(s.resolve(op).has_value(), step.taken) << op.serialize();
    ASSERT_TRUE(s.apply_op(op)) << op.serialize();
    EXPECT_EQ(s.shards.at(1).leader_node, step.leader) << op.serialize();
    EXPECT_EQ(s.shards.at(1).epoch, step.epoch) << op.serialize();
    EXPECT_EQ(s.leader_terms.at(1), step.term) << op.serialize();
  }
}

// A shard that goes away takes its term with it; a shard stored again under the id starts
// over, and a report for a shard that is not stored records nothing.
TEST(MetadataState, RemovedShardsForgetTheirLeaderTerm) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateColumnFamily{"d", 5}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "m")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(2, "c", "m", "")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(3, "d", "", "")}));
  const auto report_all = [&](std::uint64_t term) {
    for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(s.apply_op(ops::UpdateShardLeader{id, 2, term}));
  };
  report_all(9);
  ASSERT_TRUE(s.apply_op(ops::MergeShard{1, 2, 1}));
  ASSERT_TRUE(s.apply_op(ops::DropColumnFamily{"d"}));
  EXPECT_TRUE(s.leader_terms.empty());
  ASSERT_TRUE(s.apply_op(ops::UpdateShardLeader{3, 1, 10}));
  EXPECT_TRUE(s.leader_terms.empty()) << "shard 3 is gone";

  ASSERT_TRUE(s.apply_op(ops::UpdateShardLeader{1, 1, 9}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "")}));
  ASSERT_TRUE(s.apply_op(ops::UpdateShardLeader{1, 2, 1}));
  EXPECT_EQ(s.shards.at(1).leader_node, 2u) << "the replaced record's group counts its terms from the start";
  ASSERT_TRUE(s.apply_op(ops::DeleteShard{1}));
  EXPECT_TRUE(s.leader_terms.empty());
}

// Nodes take an id below next_shard_id that the catalogue does not list for a shard deleted
// for good and remove its data: such an id never names a shard again. A CreateShard naming a
// listed shard replaces its record, and one naming an id not handed out yet creates it.
TEST(MetadataState, CreateShardNeverBringsBackTheIdOfADeletedShard) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "m")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(2, "c", "m", "")}));
  ASSERT_TRUE(s.apply_op(ops::DeleteShard{2}));
  ASSERT_FALSE(s.apply_op(ops::CreateShard{make_shard(3, "c", "a", "b")}));  // refused: id 3 is spent
  ASSERT_EQ(s.next_shard_id, 4u);
  struct Case {
    ShardInfo shard;
    std::string error;
  };
  const Case cases[] = {
      {make_shard(2, "c", "m", ""),
       "shard id 2 is below the next shard id 4 and names no shard: ids of deleted shards are never used again"},
      {make_shard(3, "d", "", ""),
       "shard id 3 is below the next shard id 4 and names no shard: ids of deleted shards are never used again"},
      {make_shard(1, "c", "", "k", 7), "accepted"},  // a listed shard's record replaced
      {make_shard(4, "c", "m", ""), "accepted"},     // the next id
      {make_shard(9, "d", "", ""), "accepted"},      // an id above it
  };
  for (const Case& c : cases) {
    MetadataState expected = s;
    if (c.error == "accepted") {
      expected.shards.insert_or_assign(c.shard.id, c.shard);
      expected.next_shard_id = std::max(s.next_shard_id, c.shard.id + 1);
      expected.rebuild_shard_index();
    }
    EXPECT_EQ(refusal(s.apply_op(ops::CreateShard{c.shard})), c.error) << c.shard.id;
    EXPECT_EQ(s, expected) << c.shard.id;
  }
  // The ids skipped by an id named above the next one are spent as well.
  EXPECT_FALSE(s.apply_op(ops::CreateShard{make_shard(7, "e", "", "")}));
  EXPECT_FALSE(s.shards.contains(7));
}

TEST(MetadataState, SplitsAndMergesNeverTakeTheIdOfADeletedShard) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "m")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(2, "c", "m", "")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(3, "d", "", "")}));
  ASSERT_TRUE(s.apply_op(ops::DeleteShard{3}));
  const std::string spent =
      "shard id 3 is below the next shard id 4 and names no shard: ids of deleted shards are never used again";
  struct Case {
    MetadataOp op;
    std::string error;
  };
  const Case cases[] = {
      {ops::SplitShard{1, "b", 3}, "cannot split shard 1 at [98]: " + spent},
      {ops::MergeShard{1, 2, 3}, "cannot merge shards 1 and 2: " + spent},
  };
  for (const Case& c : cases) {
    const MetadataState before = s;
    EXPECT_EQ(refusal(s.apply_op(c.op)), c.error);
    EXPECT_EQ(s, before);
  }
  // A merge may keep the id of one of its shards.
  ASSERT_TRUE(s.apply_op(ops::MergeShard{1, 2, 1}));
  EXPECT_EQ(s.shards.at(1).end_key, "");
  EXPECT_FALSE(s.shards.contains(2));
}

TEST(MetadataState, SplitShard) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(3, "c", "a", "z", 4, ShardStatus::Splitting)}));
  ASSERT_TRUE(s.apply_op(ops::SplitShard{3, "m", 9}));
  const ShardInfo& lower = s.shards.at(3);
  const ShardInfo& upper = s.shards.at(9);
  EXPECT_EQ(lower, (ShardInfo{3, "c", "a", "m", 1, {1, 2}, ShardStatus::Normal, 5}));
  // The upper half also starts past the parent's epoch: a request routed with the parent's
  // placement (epoch 4) is refused by both halves, which an epoch of 0 (never checked)
  // would not do.
  EXPECT_EQ(upper, (ShardInfo{9, "c", "m", "z", 1, {1, 2}, ShardStatus::Normal, 5}));
  EXPECT_GE(s.next_shard_id, 10u);
  EXPECT_EQ(owner(s, "c", "l"), 3u);
  EXPECT_EQ(owner(s, "c", "m"), 9u);
  EXPECT_EQ(owner(s, "c", "z"), std::nullopt);
  EXPECT_EQ(s.shard_index, rebuilt(s));
  EXPECT_TRUE(s.apply_op(ops::SplitShard{77, "q", 78}));  // absent: nothing happens
  EXPECT_EQ(s.next_shard_id, 10u);
}

TEST(MetadataState, SplitsThatWouldLeaveKeysWithoutOneOwnerAreRefused) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "c", "f")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(2, "c", "f", "")}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(3, "c", "", "c")}));
  struct Case {
    ops::SplitShard split;
    std::string_view error;
  };
  const Case cases[] = {
      {{1, "c", 9}, "cannot split shard 1 at [99]: the split key is not strictly inside the shard's range"},
      {{1, "b", 9}, "cannot split shard 1 at [98]: the split key is not strictly inside the shard's range"},
      {{1, "f", 9}, "cannot split shard 1 at [102]: the split key is not strictly inside the shard's range"},
      {{1, "g", 9}, "cannot split shard 1 at [103]: the split key is not strictly inside the shard's range"},
      {{3, "", 9}, "cannot split shard 3 at []: the split key is not strictly inside the shard's range"},
      {{1, "d", 1}, "cannot split shard 1 at [100]: the new shard id is the shard's own id"},
      {{1, "d", 2}, "cannot split shard 1 at [100]: shard id 2 is already in use"},
  };
  for (const Case& c : cases) {
    const MetadataState before = s;
    const ApplyOpResult result = s.apply_op(c.split);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(s, before);  // deterministic refusal: nothing changed, not even next_shard_id
  }
  // Keys right after the split key and at the ends of the open ranges still split fine.
  EXPECT_TRUE(s.apply_op(ops::SplitShard{3, std::string(1, '\0'), 10}));
  EXPECT_TRUE(s.apply_op(ops::SplitShard{2, "\xff", 11}));
  EXPECT_EQ(owner(s, "c", ""), 3u);
  EXPECT_EQ(owner(s, "c", std::string(1, '\0')), 10u);
  EXPECT_EQ(owner(s, "c", "\xff\xff"), 11u);
}

TEST(MetadataState, MergeShard) {
  MetadataState s;
  ShardInfo left = make_shard(1, "c", "a", "m", 2);
  left.leader_node = 5;
  left.replicas = {5, 6};
  ASSERT_TRUE(s.apply_op(ops::CreateShard{left}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(2, "c", "m", "z", 7)}));
  ASSERT_TRUE(s.apply_op(ops::MergeShard{1, 2, 12}));
  EXPECT_EQ(s.shards.size(), 1u);
  EXPECT_EQ(s.shards.at(12), (ShardInfo{12, "c", "a", "z", 5, {5, 6}, ShardStatus::Normal, 8}));
  EXPECT_EQ(s.shard_index, (ShardIndex{{ShardIndexKey{"c", "a"}, 12}}));
  EXPECT_EQ(s.next_shard_id, 13u);

  // The merged shard may keep one of the two ids.
  ASSERT_TRUE(s.apply_op(ops::SplitShard{12, "k", 20}));
  ASSERT_TRUE(s.apply_op(ops::MergeShard{12, 20, 20}));
  EXPECT_EQ(s.shards.size(), 1u);
  EXPECT_EQ(owner(s, "c", "b"), 20u);
  EXPECT_EQ(owner(s, "c", "y"), 20u);
  EXPECT_EQ(s.shard_index, rebuilt(s));

  // Absent ids and the same id twice change nothing.
  const MetadataState before = s;
  EXPECT_TRUE(s.apply_op(ops::MergeShard{20, 99, 30}));
  EXPECT_TRUE(s.apply_op(ops::MergeShard{20, 20, 30}));
  EXPECT_EQ(s, before);
}

TEST(MetadataState, MergesThatWouldLeaveKeysWithoutOneOwnerAreRefused) {
  MetadataState s;
  for (ShardInfo shard : {make_shard(1, "c", "a", "c"), make_shard(2, "c", "c", "e"), make_shard(3, "c", "e", ""),
                          make_shard(4, "d", "c", "e"), make_shard(5, "d", "", "c")}) {
    ASSERT_TRUE(s.apply_op(ops::CreateShard{std::move(shard)}));
  }
  struct Case {
    ops::MergeShard merge;
    std::string_view error;
  };
  const Case cases[] = {
      {{1, 3, 9}, "cannot merge shards 1 and 3: the left shard does not end where the right shard starts"},
      {{2, 1, 9}, "cannot merge shards 2 and 1: the left shard does not end where the right shard starts"},
      {{3, 1, 9}, "cannot merge shards 3 and 1: the left shard does not end where the right shard starts"},
      {{5, 2, 9}, "cannot merge shards 5 and 2: they belong to column families 'd' and 'c'"},
      {{1, 2, 3}, "cannot merge shards 1 and 2: shard id 3 is already in use"},
  };
  for (const Case& c : cases) {
    const MetadataState before = s;
    const ApplyOpResult result = s.apply_op(c.merge);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(s, before);
  }
  EXPECT_TRUE(s.apply_op(ops::MergeShard{5, 4, 6}));
  EXPECT_EQ(owner(s, "d", "b"), 6u);
  EXPECT_EQ(owner(s, "d", "d"), 6u);
}

TEST(MetadataState, NodesFamiliesAndIndexes) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::RegisterNode{NodeInfo{1, "a", "b"}}));
  ASSERT_TRUE(s.apply_op(ops::RegisterNode{NodeInfo{1, "c", "d"}}));
  EXPECT_EQ(s.nodes.at(1), (NodeInfo{1, "c", "d"}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{ShardInfo{4, "logs", "", "", 1, {1}, ShardStatus::Normal, 0}}));
  ASSERT_TRUE(s.apply_op(ops::UnregisterNode{1}));
  EXPECT_TRUE(s.nodes.empty());
  EXPECT_EQ(s.shards.at(4).replicas, (std::vector<std::uint64_t>{1}));

  ASSERT_TRUE(s.apply_op(ops::CreateColumnFamily{"logs", 5, {}, 1}));
  EXPECT_EQ(s.cf_names.at(5), "logs");
  EXPECT_EQ(s.column_families.at("logs").cf_id, 5u);
  EXPECT_GT(s.column_families.at("logs").created_at, 1600000000u);  // stamped from the clock
  ASSERT_TRUE(s.apply_op(ops::CreateColumnFamily{"old", 6, {}, 1, 42}));
  EXPECT_EQ(s.column_families.at("old").created_at, 42u);  // the proposer's stamp
  ASSERT_TRUE(s.apply_op(ops::DropColumnFamily{"logs"}));
  EXPECT_FALSE(s.column_families.contains("logs"));
  EXPECT_FALSE(s.cf_names.contains(5));
  EXPECT_EQ(owner(s, "logs", "x"), std::nullopt);  // its shards go with it
  EXPECT_FALSE(s.shards.contains(4));

  ASSERT_TRUE(s.apply_op(ops::CreateVectorIndex{fixtures::vector_index("v", {1})}));
  VectorIndexMeta trained{"v", {1}, VectorIndexType::IvfPq, 2, {0.5f, 1.5f}, {1}, 3};
  ASSERT_TRUE(s.apply_op(ops::UpdateVectorIndex{trained}));
  EXPECT_EQ(s.vector_indexes.at("v"), trained);
  ASSERT_TRUE(s.apply_op(ops::CreateGraphIndex{fixtures::graph_index("g", {2})}));
  ASSERT_TRUE(s.apply_op(ops::DropVectorIndex{"v"}));
  ASSERT_TRUE(s.apply_op(ops::DropGraphIndex{"g"}));
  EXPECT_TRUE(s.vector_indexes.empty() && s.graph_indexes.empty());
}

TEST(MetadataState, BranchAndWatchIdsAreAssignedByTheCatalogue) {
  MetadataState s;
  agent::BranchMeta branch{77, 0, 10, 1000, agent::BranchStatus::Active, "x"};
  EXPECT_EQ(s.apply_op(ops::CreateBranch{branch}).value(), 1u);
  EXPECT_EQ(s.apply_op(ops::CreateBranch{branch}).value(), 2u);
  EXPECT_EQ(s.branches.at(2).id, 2u);
  EXPECT_EQ(s.branches.at(2).label, "x");
  ASSERT_TRUE(s.apply_op(ops::UpdateBranchStatus{2, agent::BranchStatus::Merged}));
  EXPECT_EQ(s.branches.at(2).status, agent::BranchStatus::Merged);
  ASSERT_TRUE(s.apply_op(ops::DeleteBranch{1}));
  EXPECT_EQ(s.branches.size(), 1u);
  EXPECT_EQ(s.next_branch_id, 3u);

  WatchMeta watch{55, "agent", "prefix", 1, "k", {4}};
  EXPECT_EQ(s.apply_op(ops::RegisterWatch{watch}).value(), 1u);
  EXPECT_EQ(s.watches.at(1).watch_id, 1u);
  ASSERT_TRUE(s.apply_op(ops::UnregisterWatch{1}));
  EXPECT_TRUE(s.watches.empty());
  EXPECT_EQ(s.next_watch_id, 2u);
  // Operations that assign nothing return no id.
  EXPECT_EQ(s.apply_op(ops::DeleteBranch{9}).value(), std::nullopt);
}

// CreateFirstShard stands for the CreateShard that equal catalogues resolve equally, whatever
// the order of their hash maps: the family with the smallest name, the next id, sorted
// replicas.
TEST(MetadataState, FirstShardsAreResolvedFromTheCatalogue) {
  MetadataState s;
  for (std::uint64_t node : {7, 2, 5}) ASSERT_TRUE(s.apply_op(ops::RegisterNode{NodeInfo{node, "d", "r"}}));
  ASSERT_TRUE(s.apply_op(ops::CreateColumnFamily{"a_logs", 2, {}, 1, 1}));
  ASSERT_TRUE(s.apply_op(ops::CreateShard{ShardInfo{9, "a_logs", "m", "", 2, {2}, ShardStatus::Migrating, 4}}));
  const MetadataOp first{ops::CreateFirstShard{5}};
  EXPECT_EQ(s.resolve(first),
            MetadataOp(ops::CreateShard{ShardInfo{10, "cf_system", "", "", 5, {2, 5, 7}, ShardStatus::Normal, 0}}));
  EXPECT_EQ(s.resolve(ops::DeleteShard{9}), MetadataOp(ops::DeleteShard{9}));  // other operations are themselves

  MetadataState copy = decode_state(encode_state(s)).value();  // other insertion order
  copy.rebuild_shard_index();
  EXPECT_EQ(copy.resolve(first), s.resolve(first));
  EXPECT_EQ(s.apply_op(first).value(), 10u);
  EXPECT_EQ(s.apply_op(first).value(), 11u);  // cf_user
  EXPECT_EQ(s.shards.at(11).cf, "cf_user");
  EXPECT_EQ(s.resolve(first), std::nullopt);
  EXPECT_EQ(s.apply_op(first).value(), std::nullopt);
  EXPECT_EQ(s.next_shard_id, 12u);
}

TEST(MetadataState, DecodedStateRoutesOnlyAfterRebuild) {
  MetadataState s;
  ASSERT_TRUE(s.apply_op(ops::CreateShard{make_shard(1, "c", "", "")}));
  MetadataState copy = s;
  copy.shard_index.clear();
  EXPECT_EQ(owner(copy, "c", "k"), std::nullopt);
  copy.rebuild_shard_index();
  EXPECT_EQ(owner(copy, "c", "k"), 1u);
}

}  // namespace
}  // namespace zududor::metadata
