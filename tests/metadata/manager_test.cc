// The catalogue manager over a one-member stand-in Raft group: start-up from a data
// directory, proposals, queries, the state as operations, node registration, statistics and
// index training through a stand-in backend.
#include "metadata/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>

#include "fake_raft.h"
#include "metadata/snapshot_file.h"
#include "metadata/state_codec.h"
#include "metadata/store.h"
#include "raft/wal.h"
#include "temp_dir.h"
#include "test_records.h"

namespace zududor::metadata {
namespace {

using fixtures::FakeRaft;

// Fixture that gives each test a new manager with no data directory. Tests drive the catalogue
// through manager_ and use raft_ to look at the log entries and to bring about step-downs,
// failures and races.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // raft_ goes in empty and make_manager fills it by reference, so neither pointer may be used
    // before this has run.
    auto made = fixtures::make_manager(std::nullopt, raft_);
    ASSERT_TRUE(made.has_value());
    manager_ = *made;
  }
  // The ASSERT returns only from this helper: a refused proposal marks the test as failed, but the
  // calling test goes on to its next statement.
  void propose_ok(MetadataOp op) {
    auto proposed = manager_->propose(std::move(op));
    ASSERT_TRUE(proposed.has_value()) << proposed.error();
  }

  std::shared_ptr<FakeRaft> raft_;
  std::shared_ptr<MetadataManager> manager_;
};

TEST_F(ManagerTest, ProposeReportsWhatTheCatalogueDid) {
  // The value of a successful proposal is what applying it produced. Branches and watches count
  // separately, each from 1: the watch between the two branches gets 1 and the second branch gets
  // 2.
  EXPECT_EQ(manager_->propose(ops::CreateBranch{agent::BranchMeta{}}).value(), 1u);
  EXPECT_EQ(manager_->propose(ops::RegisterWatch{WatchMeta{}}).value(), 1u);
  EXPECT_EQ(manager_->propose(ops::CreateBranch{agent::BranchMeta{}}).value(), 2u);
  // Empty start and end keys leave the range open on both sides, so shard 1 covers all of family
  // "c" and any further shard there must overlap it.
  propose_ok(ops::CreateShard{ShardInfo{1, "c", "", "", 1, {1}, ShardStatus::Normal, 0}});
  EXPECT_EQ(manager_->propose(ops::CreateShard{ShardInfo{2, "c", "a", "", 1, {1}, ShardStatus::Normal, 0}}).error(),
            "shard 2 overlaps with existing shard 1 in cf='c'");
  // The refused shard is still the last log entry: the overlap is found when the entry is applied,
  // not before it is proposed. Keys are written as arrays of byte values, so "a" becomes [97].
  EXPECT_EQ(raft_->entries().back(),
            R"({"CreateShard":{"id":2,"cf":"c","start_key":[97],"end_key":[],"leader_node":1,"replicas":[1],"status":"Normal","epoch":0}})");

  // After stepping down the member refuses proposals and passes on the hint it was given. The
  // DeleteShard is therefore never applied, and shard 1 is still listed below.
  raft_->step_down("10.0.0.2:7379");
  EXPECT_EQ(manager_->propose(ops::DeleteShard{1}).error(), "not leader, hint: 10.0.0.2:7379");
  EXPECT_EQ(manager_->get_all_shards().size(), 1u);
}

TEST_F(ManagerTest, Queries) {
  const auto families = manager_->get_column_families();
  ASSERT_EQ(families.size(), 2u);
  // Keyed by name so that the check doesn't depend on the order in which families are listed. A
  // new catalogue already holds these two, with ids 0 and 1.
  std::map<std::string, std::uint32_t> ids;
  for (const CfMetadata& cf : families) ids[cf.name] = cf.cf_id;
  EXPECT_EQ(ids, (std::map<std::string, std::uint32_t>{{"cf_system", 0}, {"cf_user", 1}}));

  propose_ok(ops::RegisterNode{NodeInfo{3, "h3:1", "h3:2"}});
  propose_ok(ops::CreateVectorIndex{fixtures::vector_index("v", {3})});
  EXPECT_EQ(manager_->get_node(3), (NodeInfo{3, "h3:1", "h3:2"}));
  EXPECT_EQ(manager_->get_node(4), std::nullopt);
  EXPECT_EQ(manager_->get_vector_index("v")->node_ids, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(manager_->get_vector_index("w"), std::nullopt);
}

TEST_F(ManagerTest, ResolveNodeAddrs) {
  const std::pair<std::uint64_t, std::string> nodes[] = {
      {1, "10.0.0.1:50051"}, {2, "http://a:1"}, {3, "https://b:2"}, {4, "httpbin.local:80"}, {5, "ab"}, {6, ""},
  };
  for (const auto& [id, addr] : nodes) propose_ok(ops::RegisterNode{NodeInfo{id, addr, "r"}});
  // The answer follows the order of the request and keeps duplicates: id 1 is asked for twice and
  // its address comes back both first and last.
  const std::uint64_t ids[] = {1, 2, 3, 4, 5, 6, 1};
  EXPECT_EQ(manager_->resolve_node_addrs(ids).value(),
            (std::vector<std::string>{"http://10.0.0.1:50051", "http://a:1", "https://b:2", "http://httpbin.local:80",
                                      "http://ab", "http://", "http://10.0.0.1:50051"}));
  // One unknown id fails the whole call, even though 1 and 2 around it are registered. An empty
  // request, below, is a success with an empty list.
  const std::uint64_t missing[] = {1, 9, 2};
  EXPECT_EQ(manager_->resolve_node_addrs(missing).error(), "node 9 not registered");
  EXPECT_TRUE(manager_->resolve_node_addrs({}).value().empty());
}

TEST_F(ManagerTest, NodeStatsKeepTheLatestReport) {
  manager_->report_node_stats(NodeStatsCache{7, {{1, {{1, "cf_user", 12, 2, 4096}}}}});
  // An empty report for the same node, so a merge with the first report would show: the stored
  // value has to equal this one exactly.
  const NodeStatsCache second{7, {}};
  manager_->report_node_stats(second);
  EXPECT_EQ(manager_->node_stats(7), second);
  EXPECT_EQ(manager_->node_stats(8), std::nullopt);
}

// The member that proposes a column family stamps its creation time, so that every copy that
// applies the entry records the same one.
TEST_F(ManagerTest, ColumnFamiliesCarryTheProposersClock) {
  propose_ok(ops::CreateColumnFamily{"logs", 7, {}, 3});
  // Read back from the serialised log entry, which shows that the time is set before the entry is
  // written and not while it is applied.
  auto entry = MetadataOp::deserialize(raft_->entries().back()).value();
  const auto* cf = entry.get_if<ops::CreateColumnFamily>();
  ASSERT_NE(cf, nullptr);
  ASSERT_TRUE(cf->created_at.has_value());
  // The exact time can't be known here, so only a lower bound is checked. The equality with the
  // stored value below is what ties the log to the state.
  EXPECT_GT(*cf->created_at, 1'600'000'000u);
  const std::uint64_t stored = manager_->state()->read([](const MetadataState& s) {
    return s.column_families.at("logs").created_at;
  });
  EXPECT_EQ(stored, *cf->created_at);
  // A time the proposer carries itself is kept.
  propose_ok(ops::CreateColumnFamily{"old", 8, {}, 1, 12});
  EXPECT_EQ(manager_->state()->read([](const MetadataState& s) { return s.column_families.at("old").created_at; }),
            12u);
}

TEST_F(ManagerTest, RegisteringNodesCreatesTheFirstShards) {
  // register_node proposes RegisterNode and then repeats CreateFirstShard until one finds no
  // family without a shard. Two built-in families therefore take three such entries: two that make
  // a shard and a last one that makes nothing.
  ASSERT_TRUE(manager_->register_node(NodeInfo{5, "h5:1", "h5:2"}).has_value());
  EXPECT_EQ(raft_->entries(),
            (std::vector<std::string>{R"({"RegisterNode":{"node_id":5,"data_addr":"h5:1","raft_addr":"h5:2"}})",
                                      R"({"CreateFirstShard":{"leader_node":5}})",
                                      R"({"CreateFirstShard":{"leader_node":5}})",
                                      R"({"CreateFirstShard":{"leader_node":5}})"}));
  std::map<std::string, ShardInfo> by_cf;
  // The registering node leads both shards and is their only replica, as no other node is known
  // yet.
  for (const ShardInfo& s : manager_->get_all_shards()) by_cf[s.cf] = s;
  EXPECT_EQ(by_cf, (std::map<std::string, ShardInfo>{
                       {"cf_system", ShardInfo{1, "cf_system", "", "", 5, {5}, ShardStatus::Normal, 0}},
                       {"cf_user", ShardInfo{2, "cf_user", "", "", 5, {5}, ShardStatus::Normal, 0}}}));

  // A second node only registers; a family created later gets its shard at the next
  // registration, replicated on every node.
  ASSERT_TRUE(manager_->register_node(NodeInfo{6, "h6:1", "h6:2"}).has_value());
  // Four entries from the first registration plus two from this one: RegisterNode and a single
  // CreateFirstShard that finds nothing to do.
  EXPECT_EQ(raft_->entries().size(), 6u);
  EXPECT_EQ(manager_->get_all_shards().size(), 2u);
  propose_ok(ops::CreateColumnFamily{"logs", 2, {}, 1});
  // Registering node 6 again replaces its record, which the new raft address below shows, and also
  // picks up "logs", which has had no shard so far.
  ASSERT_TRUE(manager_->register_node(NodeInfo{6, "h6:1", "h6:3"}).has_value());
  const auto shards = manager_->get_all_shards();
  const auto logs = std::find_if(shards.begin(), shards.end(), [](const ShardInfo& s) { return s.cf == "logs"; });
  ASSERT_NE(logs, shards.end());
  // The node that registers becomes the leader, the replicas are all nodes known at that moment,
  // and the id continues after 1 and 2.
  EXPECT_EQ(*logs, (ShardInfo{3, "logs", "", "", 6, {5, 6}, ShardStatus::Normal, 0}));
  EXPECT_EQ(manager_->get_node(6)->raft_addr, "h6:3");
}

// Registrations racing each other (on this member, or one proposed through an earlier leader)
// never give a family two shards or two shards one id: the catalogue picks both as it applies.
TEST_F(ManagerTest, RegistrationRacingAnotherOne) {
  ASSERT_TRUE(manager_->register_node(NodeInfo{1, "a", "b"}).has_value());  // shards 1 and 2
  propose_ok(ops::CreateColumnFamily{"logs", 2, {}, 1});
  propose_ok(ops::CreateColumnFamily{"metrics", 3, {}, 1});
  // Node 2's registration gives "logs" its shard just before node 3's first CreateFirstShard
  // is applied: node 3's goes to "metrics" instead, with the next id.
  raft_->before_apply("CreateFirstShard", [&] {
    // Runs inside node 3's proposal and changes the catalogue without going through the manager,
    // as an entry from another proposer would. An ASSERT in here leaves only the lambda.
    ASSERT_TRUE(raft_->apply_directly(ops::CreateFirstShard{2}));
  });
  ASSERT_TRUE(manager_->register_node(NodeInfo{3, "e", "f"}).has_value());
  // Shards 3 and 4 are the ones that matter: "logs" belongs to node 2 although node 3's entry was
  // proposed first, and "metrics" falls to node 3.
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> shards;  // id -> (cf, leader)
  for (const ShardInfo& s : manager_->get_all_shards()) shards[s.id] = {s.cf, s.leader_node};
  EXPECT_EQ(shards, (std::map<std::uint64_t, std::pair<std::string, std::uint64_t>>{
                        {1, {"cf_system", 1}}, {2, {"cf_user", 1}}, {3, {"logs", 2}}, {4, {"metrics", 3}}}));

  // A failed proposal fails the registration; nothing is undone.
  propose_ok(ops::CreateColumnFamily{"traces", 4, {}, 1});
  // Only the shard step is made to fail. RegisterNode went through before it, which is why node 4
  // is still in the catalogue afterwards.
  raft_->fail_next("CreateFirstShard", "leadership lost");
  EXPECT_EQ(manager_->register_node(NodeInfo{4, "g", "h"}).error(), "leadership lost");
  EXPECT_TRUE(manager_->get_node(4).has_value());
}

// Shard ids run out at the largest u64, which the catalogue refuses: the registration stops
// with that refusal instead of going on with another id.
TEST_F(ManagerTest, RegistrationStopsAtTheLastShardId) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Gives cf_system its shard by hand, so cf_user is the one family for which the registration
  // below still has to make one.
  propose_ok(ops::CreateShard{ShardInfo{1, "cf_system", "", "", 1, {1}, ShardStatus::Normal, 0}});
  // The catalogue refuses this shard because of its id, and "z" doesn't appear among the shards at
  // the end.
  EXPECT_FALSE(manager_->propose(ops::CreateShard{ShardInfo{kMax, "z", "", "", 1, {1}, ShardStatus::Normal, 0}}));
  const auto registered = manager_->register_node(NodeInfo{3, "e", "f"});
  ASSERT_FALSE(registered.has_value()) << "the registration went on past the last id";
  // The refusal names the largest id and not 2, the one after shard 1. It has to reach the caller
  // unchanged, because a loop that took it for a passing failure would never end.
  EXPECT_EQ(registered.error(), fmt::format("shard id {} is the largest, which leaves no id above it", kMax));
  std::map<std::uint64_t, std::string> shards;
  for (const ShardInfo& shard : manager_->get_all_shards()) shards[shard.id] = shard.cf;
  EXPECT_EQ(shards, (std::map<std::uint64_t, std::string>{{1, "cf_system"}}));
}

TEST(ManagerStartup, RestartsFromTheNewestSnapshotAndKeepsCounting) {
  fixtures::TempDir dir;
  MetadataState saved;
  ASSERT_TRUE(saved.apply_op(ops::RegisterNode{NodeInfo{1, "a", "b"}}));
  {
    // The inner scope closes this store before the manager opens the same directory.
    auto store = FileMetadataStore::open(dir.path()).value();
    ASSERT_TRUE(store->save_snapshot(12, 3, saved).has_value());
  }
  std::shared_ptr<FakeRaft> raft;
  auto manager = fixtures::make_manager(dir.path(), raft);
  ASSERT_TRUE(manager.has_value()) << manager.error();
  EXPECT_EQ((*manager)->get_node(1), (NodeInfo{1, "a", "b"}));
  // The position comes from the snapshot's index, so the next entry applied is number 13. Starting
  // again at 0 would file later snapshots below the old one.
  EXPECT_EQ((*manager)->state()->position(), 12u);
  ASSERT_TRUE((*manager)->propose(ops::RegisterNode{NodeInfo{2, "c", "d"}}).has_value());
  // The snapshot writer finishes what it holds when the group goes.
  manager->reset();
  // Both owners have to be gone before the directory is read again; until then the snapshot of the
  // last entry may not be on disk.
  raft.reset();
  auto store = FileMetadataStore::open(dir.path()).value();
  auto data = store->get_snapshot_data().value();
  ASSERT_TRUE(data.has_value());
  // Index 12 from the snapshot plus the one proposal. The payload must hold both nodes: the one
  // loaded and the one registered after the start.
  EXPECT_EQ(data->index, 13u);
  EXPECT_EQ(data->term, 3u);
  EXPECT_EQ(decode_state(data->payload).value().nodes.size(), 2u);
}

// The real group keeps a Raft WAL beside the snapshots: a restarted member resumes right after
// its snapshot, neither applying an entry twice nor skipping one. A directory with snapshots
// but no WAL (from before the catalogue kept one) starts a one-member group at its snapshot;
// a member of a larger group refuses it.
TEST(ManagerStartup, TheRaftGroupResumesAfterItsSnapshot) {
  fixtures::TempDir dir;
  // Starts a group the way a server would. The core comes back apart from the node and has to be
  // moved into spawn before anything can be proposed. EXPECT is used because ASSERT can't stand in
  // a function that returns a value.
  const auto start = [&](raft::RaftConfig config = {}) {
    auto group = MetadataManager::with_raft_group(config, dir.path());
    EXPECT_TRUE(group.has_value()) << group.error();
    group->node.spawn(std::move(group->core));
    return std::move(*group);
  };
  const auto position = [](const CatalogueGroup& group) { return group.manager->state()->position(); };
  {
    MetadataState saved;
    ASSERT_TRUE(saved.apply_op(ops::RegisterNode{NodeInfo{1, "a", "b"}}));
    // Saved with no WAL beside it. The default configuration names no peers, so the start below is
    // accepted as a one-member group at index 12.
    ASSERT_TRUE(FileMetadataStore::open(dir.path()).value()->save_snapshot(12, 3, saved).has_value());
  }
  std::uint64_t at = 0;
  {
    CatalogueGroup group = start();
    EXPECT_TRUE(std::filesystem::exists(raft::wal_path_in(dir.path())));
    EXPECT_EQ(position(group), 12u);
    // Changes nothing now, but would raise the epoch if it were applied again once shard 1 exists.
    // That makes a repeated replay visible in the epoch checked after the restart.
    ASSERT_TRUE(group.manager->propose(ops::UpdateShardLeader{1, 1}));  // no such shard yet
    ASSERT_TRUE(group.manager->propose(ops::CreateBranch{agent::BranchMeta{}}));
    ASSERT_TRUE(group.manager->propose(ops::CreateShard{ShardInfo{1, "c", "", "", 1, {1}, ShardStatus::Normal, 0}}));
    ASSERT_TRUE(group.manager->propose(ops::UpdateShardLeader{1, 2}));
    // Remembered to compare with the position after the restart, which must have moved beyond it.
    at = position(group);
    EXPECT_GT(at, 12u);
    // The group has to be shut down before the next block opens the same WAL and snapshots.
    group.node.close();
  }
  {
    // Whatever snapshot the writer managed last, the WAL brings the rest, once.
    CatalogueGroup group = start();
    // Entries apply in order, so once this proposal has returned, everything replayed from the WAL
    // is in the state as well. Without it the reads below could come too early.
    ASSERT_TRUE(group.manager->propose(ops::RegisterNode{NodeInfo{2, "c", "d"}}));
    // Copies the whole state in one read, so that the checks below all look at the same moment.
    const MetadataState s = group.manager->state()->read([](const MetadataState& state) { return state; });
    // Each count shows one kind of error: a CreateBranch applied twice would give two branches and
    // a next id of 3, and a skipped one none. Epoch 1 means that only the leader change made after
    // the shard existed has counted.
    EXPECT_EQ(s.branches.size(), 1u);
    EXPECT_EQ(s.next_branch_id, 2u);
    EXPECT_EQ(s.shards.at(1).epoch, 1u);
    EXPECT_EQ(s.nodes.size(), 2u);
    EXPECT_GT(position(group), at);
    group.node.close();
  }

  fixtures::TempDir other;
  ASSERT_TRUE(FileMetadataStore::open(other.path()).value()->save_snapshot(5, 1, MetadataState()).has_value());
  raft::RaftConfig three;
  // The same kind of directory, a snapshot without a WAL, but now with three configured members.
  three.peers = {{1, "a:1"}, {2, "a:2"}, {3, "a:3"}};
  auto refused = MetadataManager::with_raft_group(three, other.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("catalogue snapshot 5 found without the raft WAL ")) << refused.error();
  // The refusal has to come before a WAL is created. A file left behind would make the next start
  // look like one that does have a log.
  EXPECT_FALSE(std::filesystem::exists(raft::wal_path_in(other.path())));
}

// With three initial nodes, registrations make no shard until the third node has registered;
// that registration makes the built-in families' first shards, replicated on all three. A
// restarted catalogue keeps the registrations counted so far and the shards made.
TEST(ManagerStartup, FirstShardsWaitForTheInitialNodes) {
  fixtures::TempDir dir;
  const auto start = [&] {
    // The last argument sets the number of initial nodes to wait for. It is passed on each start,
    // while the registrations counted so far come from the directory.
    auto group = MetadataManager::with_raft_group({}, dir.path(), {}, CatalogueOptions{3});
    EXPECT_TRUE(group.has_value()) << group.error();
    group->node.spawn(std::move(group->core));
    return std::move(*group);
  };
  const auto shards = [](const CatalogueGroup& group) {
    std::map<std::string, ShardInfo> by_cf;
    for (const ShardInfo& s : group.manager->get_all_shards()) by_cf[s.cf] = s;
    return by_cf;
  };
  // Node 3 leads both shards because its registration is the one that completes the three.
  const std::map<std::string, ShardInfo> first_shards{
      {"cf_system", ShardInfo{1, "cf_system", "", "", 3, {1, 2, 3}, ShardStatus::Normal, 0}},
      {"cf_user", ShardInfo{2, "cf_user", "", "", 3, {1, 2, 3}, ShardStatus::Normal, 0}}};
  {
    CatalogueGroup group = start();
    ASSERT_TRUE(group.manager->register_node(NodeInfo{1, "a", "b"}));
    ASSERT_TRUE(group.manager->register_node(NodeInfo{2, "c", "d"}));
    ASSERT_TRUE(group.manager->register_node(NodeInfo{2, "c", "d"}));  // a node counts once
    EXPECT_TRUE(shards(group).empty());
    // Two distinct nodes have registered at this point. The count has to survive the restart, or
    // node 3 below would be taken for the first and no shard would be made.
    group.node.close();
  }
  {
    CatalogueGroup group = start();
    ASSERT_TRUE(group.manager->register_node(NodeInfo{3, "e", "f"}));
    EXPECT_EQ(shards(group), first_shards);
    group.node.close();
  }
  {
    CatalogueGroup group = start();
    // All three nodes are known already, so this registration must not make further shards or
    // change the leader, the replicas or the epoch of those that exist.
    ASSERT_TRUE(group.manager->register_node(NodeInfo{1, "a", "b"}));  // a node's restart
    EXPECT_EQ(shards(group), first_shards);
    group.node.close();
  }
}

// A member whose log was compacted to 30 must hold the catalogue at 30 or later: with snapshot
// 30 damaged (or every snapshot gone) the store can only offer 20 (or nothing), and entries
// 21..30 are in neither. The member refuses to start and says which files are involved.
TEST(ManagerStartup, ANewestSnapshotLostBelowTheCompactedLogStopsTheMember) {
  // None is the control case: the same files undamaged must start, which shows that the other two
  // are refused for the loss and not for the way the directory was built.
  enum class Loss { None, DamageNewest, RemoveAll };
  for (const Loss loss : {Loss::None, Loss::DamageNewest, Loss::RemoveAll}) {
    SCOPED_TRACE(static_cast<int>(loss));
    fixtures::TempDir dir;
    MetadataState at20;
    ASSERT_TRUE(at20.apply_op(ops::RegisterNode{NodeInfo{1, "a", "b"}}));
    // Snapshot 20 holds node 1 only and snapshot 30 adds node 2, so finding node 2 later proves
    // that the newer one was loaded. Node 3 exists only in the log.
    MetadataState at30 = at20;
    ASSERT_TRUE(at30.apply_op(ops::RegisterNode{NodeInfo{2, "c", "d"}}));
    auto store = FileMetadataStore::open(dir.path()).value();
    ASSERT_TRUE(store->save_snapshot(20, 1, at20).has_value());
    ASSERT_TRUE(store->save_snapshot(30, 1, at30).has_value());
    {
      // The log as a compaction to 30 leaves it, with one entry after it.
      auto wal = raft::RaftWalManager::open(raft::wal_path_in(dir.path())).value().wal;
      ASSERT_TRUE(wal->persist_hard_state(1, 1).has_value());
      ASSERT_TRUE(wal->persist_truncate(30, 1).has_value());
      // The entry sits at index 31, directly after the truncation point, and carries the same
      // serialised form that a proposal would write.
      const raft::LogEntry entry{MetadataOp(ops::RegisterNode{NodeInfo{3, "e", "f"}}).serialize(), 1, 31};
      ASSERT_TRUE(wal->persist_entries(std::span(&entry, 1)).has_value());
    }
    const std::filesystem::path newest = dir.path() / "metadata" / snapshot_file_name(30);
    if (loss == Loss::DamageNewest) {
      // Cutting off three bytes leaves a file that is found but can't be read, so the store falls
      // back to snapshot 20.
      std::filesystem::resize_file(newest, std::filesystem::file_size(newest) - 3);
    } else if (loss == Loss::RemoveAll) {
      std::filesystem::remove(newest);
      std::filesystem::remove(dir.path() / "metadata" / snapshot_file_name(20));
    }

    auto group = MetadataManager::with_raft_group(raft::RaftConfig{}, dir.path());
    if (loss == Loss::None) {
      ASSERT_TRUE(group.has_value()) << group.error();
      group->node.spawn(std::move(group->core));
      // Applied in order: once a new proposal is through, entry 31 is too, on top of snapshot 30.
      ASSERT_TRUE(group->manager->propose(ops::RegisterNode{NodeInfo{4, "g", "h"}}).has_value());
      // Node 2 comes from snapshot 30 and node 3 from log entry 31, so both sources have been
      // used.
      EXPECT_TRUE(group->manager->get_node(2).has_value());
      EXPECT_TRUE(group->manager->get_node(3).has_value());
      group->node.close();
      continue;
    }
    ASSERT_FALSE(group.has_value());
    const std::string& error = group.error();
    // The message has to name the WAL in both cases, so that an operator knows which files don't
    // match.
    EXPECT_NE(error.find(raft::wal_path_in(dir.path()).string()), std::string::npos) << error;
    if (loss == Loss::DamageNewest) {
      EXPECT_NE(error.find(snapshot_file_name(20)), std::string::npos) << error;
      // The damaged snapshot is reported under its own path with .unreadable added.
      EXPECT_NE(error.find(newest.string() + ".unreadable"), std::string::npos) << error;
      EXPECT_NE(error.find("through index 20, but the raft log"), std::string::npos) << error;
      // The gap starts after the last index the store can offer and ends at the compaction point:
      // 20 + 1 to 30. With no snapshot left, it starts at 1.
      EXPECT_NE(error.find("entries 21..30 are in neither"), std::string::npos) << error;
    } else {
      EXPECT_NE(error.find("(no snapshot in it)"), std::string::npos) << error;
      EXPECT_NE(error.find("entries 1..30 are in neither"), std::string::npos) << error;
    }
    // The positions this log could continue from: 30, where it was compacted, up to 31, its last
    // entry.
    EXPECT_NE(error.find("an index from 30 to 31"), std::string::npos) << error;
  }
}

TEST(ManagerStartup, FreshDirectoryAndRefusals) {
  fixtures::TempDir dir;
  std::shared_ptr<FakeRaft> raft;
  // Neither "new" nor "deep" exists yet, so the start has to create the whole path, down to the
  // metadata directory inside it.
  auto fresh = fixtures::make_manager(dir.path() / "new" / "deep", raft);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new" / "deep" / "metadata"));
  EXPECT_EQ((*fresh)->get_column_families().size(), 2u);

  // Snapshots that exist but cannot be read stop the start instead of starting empty.
  std::filesystem::create_directories(dir.path() / "bad" / "metadata");
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the manager looks for snapshots.
  std::ofstream(dir.path() / "bad" / "metadata" / "snapshot_4.bin") << "torn";
  auto refused = fixtures::make_manager(dir.path() / "bad", raft);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("failed to load metadata snapshot: 1 snapshot file(s) in "))
      << refused.error();
  // The refused file must still be there, as it may be the only copy of the catalogue.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "bad" / "metadata" / "snapshot_4.bin"));

  // A plain file where the directory should be makes opening the store itself fail, which is
  // reported with another prefix than an unreadable snapshot.
  std::ofstream(dir.path() / "file") << "x";
  auto no_dir = fixtures::make_manager(dir.path() / "file", raft);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("failed to create metadata store: ")) << no_dir.error();
}

// ---- training ----

// Nodes that answer sampling with their stored vectors and record what they are sent.
class FakeNodes final : public TrainingBackend {
 public:
  // The script and the record of one node. An empty error text means that the step succeeds; asked
  // holds the limit of each sample call and trained the centroids and dimension of each push that
  // was accepted.
  struct Node {
    VectorSample sample;
    std::string connect_error;
    std::string sample_error;
    std::string train_error;
    std::vector<std::pair<std::vector<float>, std::uint32_t>> trained;
    std::vector<std::uint32_t> asked;
  };

  // Looking up an unknown address creates a node with no vectors and no errors, so tests set only
  // what they need. The connection keeps a reference to the map's element, which stays valid when
  // other nodes are added.
  std::expected<std::unique_ptr<TrainingNode>, std::string> connect(const std::string& addr) override {
    contacted.push_back(addr);
    Node& node = nodes[addr];
    if (!node.connect_error.empty()) return std::unexpected(node.connect_error);
    return std::make_unique<Connection>(node);
  }
  std::vector<float> kmeans(std::span<const float> vectors, std::uint32_t dim, std::size_t k,
                            std::uint32_t max_iter) override {
    // Calls are recorded as the number of whole vectors, k and the iteration limit. The division
    // needs a dimension above zero.
    kmeans_calls.push_back({vectors.size() / dim, k, max_iter});
    // The first min(k, n) vectors stand in for the centroids.
    const std::size_t n = std::min(k, vectors.size() / dim);
    return std::vector<float>(vectors.begin(), vectors.begin() + static_cast<std::ptrdiff_t>(n * dim));
  }

  std::map<std::string, Node> nodes;
  // Filled before the connect error is checked, so refused attempts are in the list too.
  std::vector<std::string> contacted;
  struct KmeansCall {
    std::size_t vectors, k;
    std::uint32_t max_iter;
    friend bool operator==(const KmeansCall&, const KmeansCall&) = default;
  };
  std::vector<KmeansCall> kmeans_calls;

 private:
  class Connection final : public TrainingNode {
   public:
    explicit Connection(Node& node) : node_(node) {}
    std::expected<VectorSample, std::string> sample(std::string_view, std::uint32_t max_samples) override {
      // Noted before the error is checked, so failed calls count as asked. Neither asked nor
      // trained is cleared between trainings in one test, which is why later checks look at
      // back().
      node_.asked.push_back(max_samples);
      if (!node_.sample_error.empty()) return std::unexpected(node_.sample_error);
      VectorSample answer = node_.sample;
      // Keeps to the caller's limit as a node would: 600 stored vectors asked for 1 give one
      // vector. The min stops resize from padding an answer that holds fewer floats than its count
      // claims.
      if (answer.count > max_samples) {
        answer.count = max_samples;
        answer.vectors.resize(std::min<std::size_t>(answer.vectors.size(), std::size_t{max_samples} * answer.dim));
      }
      return answer;
    }
    std::expected<void, std::string> train(std::string_view, std::span<const float> centroids,
                                           std::uint32_t dim) override {
      if (!node_.train_error.empty()) return std::unexpected(node_.train_error);
      node_.trained.emplace_back(std::vector<float>(centroids.begin(), centroids.end()), dim);
      return {};
    }

   private:
    Node& node_;
  };
};

// Builds count vectors whose floats run upwards from base, so different bases give nodes different
// values. The sizes agree here; tests that need a mismatch change the result.
VectorSample vectors(std::uint64_t count, std::uint32_t dim, float base) {
  VectorSample s{{}, dim, count};
  for (std::uint64_t i = 0; i < count * dim; ++i) s.vectors.push_back(base + static_cast<float>(i));
  return s;
}

class TrainingTest : public ManagerTest {
 protected:
  void SetUp() override {
    // Must come first, because the proposals below need the manager it creates.
    ManagerTest::SetUp();
    propose_ok(ops::RegisterNode{NodeInfo{3, "n3:1", "r"}});
    propose_ok(ops::RegisterNode{NodeInfo{5, "n5:1", "r"}});
  }
  // Always writes the index "idx", so a second call within a test replaces the record and anything
  // an earlier training stored in it. A dim of 0 means that the dimension isn't known yet.
  void create_index(VectorIndexType type, std::vector<std::uint64_t> nodes, std::uint32_t nprobe = 1,
                    std::uint32_t dim = 0) {
    VectorIndexMeta meta = fixtures::vector_index("idx", std::move(nodes));
    meta.index_type = type;
    meta.nprobe_coarse = nprobe;
    meta.dim = dim;
    propose_ok(ops::CreateVectorIndex{meta});
  }
  FakeNodes backend_;
};

TEST_F(TrainingTest, IvfIndexGetsCentroidsOnEveryNodeAndInTheCatalogue) {
  create_index(VectorIndexType::IvfPq, {3, 5}, 0, 2);
  backend_.nodes["http://n3:1"].sample = vectors(600, 2, 0);
  backend_.nodes["http://n5:1"].sample = vectors(600, 2, 10000);
  ASSERT_TRUE(manager_->train_vector_index("idx", backend_).has_value());

  // 600 vectors from each of the two nodes go into one clustering call, with 256 centroids and 20
  // iterations.
  EXPECT_EQ(backend_.kmeans_calls, (std::vector<FakeNodes::KmeansCall>{{1200, 256, 20}}));
  for (const char* addr : {"http://n3:1", "http://n5:1"}) {
    const auto& node = backend_.nodes[addr];
    // A single request per node: the record already gives dimension 2, so no vector has to be
    // fetched first to learn it.
    EXPECT_EQ(node.asked, (std::vector<std::uint32_t>{1000}));
    ASSERT_EQ(node.trained.size(), 1u);
    // 256 centroids of 2 floats each, and both nodes get the full set, not just the centroids
    // assigned to them.
    EXPECT_EQ(node.trained[0].first.size(), 512u);
    EXPECT_EQ(node.trained[0].second, 2u);
  }
  const VectorIndexMeta meta = *manager_->get_vector_index("idx");
  EXPECT_EQ(meta.dim, 2u);
  EXPECT_EQ(meta.coarse_centroids.size(), 512u);
  ASSERT_EQ(meta.centroid_node_assignments.size(), 256u);
  // Centroids go to the nodes in turn, even positions to node 3 and odd ones to node 5, so the
  // last, 255, belongs to node 5.
  EXPECT_EQ(meta.centroid_node_assignments[0], 3u);
  EXPECT_EQ(meta.centroid_node_assignments[1], 5u);
  EXPECT_EQ(meta.centroid_node_assignments[255], 5u);
  EXPECT_EQ(meta.nprobe_coarse, 1u);  // 0 is recorded as 1
  EXPECT_EQ(meta.index_type, VectorIndexType::IvfPq);
}

TEST_F(TrainingTest, OtherKindsTrainOnEachNodeAndLeaveTheCatalogueAlone) {
  create_index(VectorIndexType::Hnsw, {3, 5});
  const auto before = manager_->get_vector_index("idx");
  ASSERT_TRUE(manager_->train_vector_index("idx", backend_).has_value());
  for (const char* addr : {"http://n3:1", "http://n5:1"}) {
    const auto& node = backend_.nodes[addr];
    EXPECT_TRUE(node.asked.empty());
    ASSERT_EQ(node.trained.size(), 1u);
    // The node is told to train but gets no centroids and dimension 0, since nothing was sampled
    // for it.
    EXPECT_TRUE(node.trained[0].first.empty());
    EXPECT_EQ(node.trained[0].second, 0u);
  }
  EXPECT_EQ(manager_->get_vector_index("idx"), before);
}

TEST_F(TrainingTest, Failures) {
  EXPECT_EQ(manager_->train_vector_index("nope", backend_).error(), "vector index 'nope' not found");
  // The failures are tried in the order in which the training reaches them: connect, sample, no
  // vectors, train. Each error is cleared before the next is set, so that it can't hide the later
  // one.
  create_index(VectorIndexType::IvfSq, {3, 5});
  backend_.nodes["http://n5:1"].connect_error = "refused";
  EXPECT_EQ(manager_->train_vector_index("idx", backend_).error(), "connect http://n5:1: refused");
  backend_.nodes["http://n5:1"].connect_error.clear();
  backend_.nodes["http://n3:1"].sample_error = "status: Unavailable";
  EXPECT_EQ(manager_->train_vector_index("idx", backend_).error(), "sample from http://n3:1: status: Unavailable");
  backend_.nodes["http://n3:1"].sample_error.clear();
  EXPECT_EQ(manager_->train_vector_index("idx", backend_).error(),
            "no vectors available for training — insert vectors first");
  // Nothing has been pushed in the failed attempts so far: training a node starts only when
  // sampling has worked out for all of them.
  EXPECT_TRUE(backend_.nodes["http://n3:1"].trained.empty());
  backend_.nodes["http://n3:1"].sample = vectors(100, 4, 0);
  backend_.nodes["http://n5:1"].sample = vectors(100, 4, 0);
  backend_.nodes["http://n3:1"].train_error = "status: Internal";
  EXPECT_EQ(manager_->train_vector_index("idx", backend_).error(), "train on http://n3:1: status: Internal");

  // Node 7 is in the index but not in the catalogue, so the lookup of addresses fails before
  // sampling.
  create_index(VectorIndexType::IvfSq, {3, 7});
  EXPECT_EQ(manager_->train_vector_index("idx", backend_).error(), "node 7 not registered");
  create_index(VectorIndexType::IvfPq, {});
  EXPECT_EQ(manager_->train_vector_index("idx", backend_).error(),
            "no vectors available for training — insert vectors first");
  // With no nodes, a kind that needs no centroids has nothing to do and succeeds, whereas the IVF
  // index above fails for lack of vectors.
  create_index(VectorIndexType::Hnsw, {});
  EXPECT_TRUE(manager_->train_vector_index("idx", backend_).has_value());

  // Cleared so that the empty list below proves that the zero is refused before any node is
  // contacted.
  backend_.contacted.clear();
  EXPECT_EQ(manager_->train_coarse_routing("idx", {.nlist_coarse = 0}, backend_).error(), "nlist_coarse must be > 0");
  EXPECT_TRUE(backend_.contacted.empty());
}

TEST_F(TrainingTest, CoarseRouting) {
  create_index(VectorIndexType::Hnsw, {5});
  // A short answer contributes only its whole vectors: 10 claimed, 7.5 sent.
  VectorSample sample = vectors(10, 2, 0);
  // 20 floats cut to 15 leave 7 whole vectors of dimension 2 and one stray float, while the count
  // still says 10.
  sample.vectors.resize(15);
  backend_.nodes["http://n5:1"].sample = sample;
  auto trained = manager_->train_coarse_routing("idx", {.nlist_coarse = 16, .nprobe_coarse = 0}, backend_);
  ASSERT_TRUE(trained.has_value()) << trained.error();
  // The result is the number of centroids really made: 16 were asked for, but 7 vectors yield only
  // 7.
  EXPECT_EQ(*trained, 7u);
  // The record has no dimension yet: one vector tells it, then the node is sampled.
  EXPECT_EQ(backend_.nodes["http://n5:1"].asked, (std::vector<std::uint32_t>{1, 1000}));
  EXPECT_EQ(backend_.kmeans_calls, (std::vector<FakeNodes::KmeansCall>{{7, 16, 20}}));
  EXPECT_TRUE(backend_.nodes["http://n5:1"].trained.empty());  // nothing pushed
  const VectorIndexMeta meta = *manager_->get_vector_index("idx");
  EXPECT_EQ(meta.centroid_node_assignments, std::vector<std::uint64_t>(7, 5));
  EXPECT_EQ(meta.nprobe_coarse, 1u);
  EXPECT_EQ(meta.index_type, VectorIndexType::Hnsw);

  // Positional values for the centroid count, the probe count, the iteration limit and the sample
  // limit; the checks below find them again as 4, 3, 9 and 50.
  trained = manager_->train_coarse_routing("idx", {4, 3, 9, 50}, backend_);
  ASSERT_TRUE(trained.has_value());
  EXPECT_EQ(*trained, 4u);
  EXPECT_EQ(backend_.nodes["http://n5:1"].asked.back(), 50u);
  EXPECT_EQ(backend_.kmeans_calls.back(), (FakeNodes::KmeansCall{7, 4, 9}));
  EXPECT_EQ(manager_->get_vector_index("idx")->nprobe_coarse, 3u);

  // The new centroids reach the catalogue through a proposal, so a member that isn't the leader
  // can't finish, and the caller gets the proposal's error as it is.
  raft_->step_down("unknown");
  EXPECT_EQ(manager_->train_coarse_routing("idx", {4, 3, 9, 50}, backend_).error(), "not leader, hint: unknown");
}

// Samples of one training hold one dimension, and no message of the exchange outgrows the
// data-plane clients' 4 MiB limit: 1000 vectors of 1100 floats would.
TEST_F(TrainingTest, DimensionsAreCheckedAndMessagesFitTheLimit) {
  create_index(VectorIndexType::IvfSq, {3, 5});
  backend_.nodes["http://n3:1"].sample = vectors(2000, 1100, 0);
  backend_.nodes["http://n5:1"].sample = vectors(2000, 1100, 1);
  ASSERT_TRUE(manager_->train_vector_index("idx", backend_).has_value());
  const std::uint32_t fit = vectors_per_message(1100);
  // 1000 vectors of 1100 floats are 4,400,000 bytes, above the 4,194,304 of 4 MiB, so the usual
  // sample of 1000 has to shrink.
  EXPECT_LT(fit, 1000u);
  EXPECT_LE(std::size_t{fit} * 1100 * 4, kTrainingMessageBudget);
  // Only the first node is asked for a single vector. The dimension learned from it also sets the
  // limit for the second.
  EXPECT_EQ(backend_.nodes["http://n3:1"].asked, (std::vector<std::uint32_t>{1, fit}));
  EXPECT_EQ(backend_.nodes["http://n5:1"].asked, (std::vector<std::uint32_t>{fit}));
  EXPECT_EQ(backend_.kmeans_calls.back(), (FakeNodes::KmeansCall{2 * std::size_t{fit}, 256, 20}));

  // So wide that not even 256 centroids fit one message: fewer are trained.
  create_index(VectorIndexType::IvfSq, {3}, 1, 20000);
  backend_.nodes["http://n3:1"].sample = vectors(100, 20000, 0);
  ASSERT_TRUE(manager_->train_vector_index("idx", backend_).has_value());
  // A vector takes 80,000 bytes here, so 4 MiB holds at most 52, fewer than the 100 stored. The
  // same limit caps both the sample and the centroids, hence wide twice in the call below.
  const std::uint32_t wide = vectors_per_message(20000);
  EXPECT_EQ(backend_.nodes["http://n3:1"].asked.back(), wide);
  EXPECT_EQ(backend_.kmeans_calls.back(), (FakeNodes::KmeansCall{wide, wide, 20}));
  EXPECT_EQ(backend_.nodes["http://n3:1"].trained.back().first.size(), std::size_t{wide} * 20000);

  // Nodes that disagree on the dimension, or with the record, stop the training.
  create_index(VectorIndexType::IvfSq, {3, 5});
  backend_.nodes["http://n3:1"].sample = vectors(10, 2, 0);
  backend_.nodes["http://n5:1"].sample = vectors(10, 3, 0);
  // The record has no dimension, so the first node's answer of 2 becomes the expected one and the
  // second node is blamed. In the next case the record's own 4 is what counts.
  EXPECT_EQ(manager_->train_vector_index("idx", backend_).error(),
            "sample from http://n5:1: vectors of dimension 3 where 2 was expected");
  create_index(VectorIndexType::IvfSq, {3}, 1, 4);
  EXPECT_EQ(manager_->train_coarse_routing("idx", {.nlist_coarse = 2}, backend_).error(),
            "sample from http://n3:1: vectors of dimension 2 where 4 was expected");
  // A node without vectors has no say in the dimension.
  create_index(VectorIndexType::IvfSq, {3, 5});
  // Claims dimension 7 with a count of 0. If that were believed, node 5's vectors of dimension 3
  // would be refused.
  backend_.nodes["http://n3:1"].sample = VectorSample{{}, 7, 0};
  backend_.nodes["http://n5:1"].sample = vectors(10, 3, 0);
  ASSERT_TRUE(manager_->train_vector_index("idx", backend_).has_value());
  EXPECT_EQ(manager_->get_vector_index("idx")->dim, 3u);
}

TEST(RoundRobin, Assignment) {
  const std::uint64_t two[] = {7, 9};
  const std::uint64_t one[] = {5};
  // Position i goes to node i modulo the number of nodes, so five centroids over two nodes end on
  // the first again.
  EXPECT_EQ(round_robin_assignment(two, 5), (std::vector<std::uint64_t>{7, 9, 7, 9, 7}));
  EXPECT_EQ(round_robin_assignment(one, 4), (std::vector<std::uint64_t>{5, 5, 5, 5}));
  EXPECT_TRUE(round_robin_assignment(two, 0).empty());
  // Without nodes the result is empty, whatever the count; the modulo must not be reached with
  // zero nodes.
  EXPECT_TRUE(round_robin_assignment({}, 3).empty());
}

}  // namespace
}  // namespace zududor::metadata
