// ShardEngine on one node over an in-memory catalogue: routing and its errors, opening on
// demand, the members of a shard's group, leader reports, closing, the catalogue event loop
// and statistics, reads through a leader's lease, the folders of deleted shards.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "fake_catalogue.h"

namespace zududor::datanode_testing {
namespace {

using db::testing::wait_until;
using engine::shard::ShardEngine;

constexpr std::uint32_t kUserCf = 1;

class ShardEngineTest : public ::testing::Test {
 protected:
  ShardEngineTest() { catalogue->add_node(1); }

  std::shared_ptr<ShardEngine> make_engine() { return ShardEngine::create(1, dir.path(), catalogue); }

  std::vector<ShardStatus> statuses_proposed(std::uint64_t shard_id) const {
    std::vector<ShardStatus> out;
    for (const auto& update : catalogue->proposed<ops::UpdateShardStatus>()) {
      if (update.shard_id == shard_id) out.push_back(update.status);
    }
    return out;
  }

  db::testing::TempDir dir;
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
};

TEST_F(ShardEngineTest, RoutesByKeyAndOpensHostedShardsOnDemand) {
  catalogue->add_node(2);
  catalogue->add_shard(1, {1}, "", "m");
  catalogue->add_shard(2, {2}, "m", "t");
  catalogue->add_shard(3, {1}, "t", "");
  catalogue->set_status(3, ShardStatus::Recovering);
  auto engine = make_engine();

  struct Case {
    std::uint32_t cf;
    std::string key;
    std::string error;
  };
  for (const Case& c : {
           Case{9, "a", "Invalid argument: unknown cf_id=9"},
           Case{0, "a", "Invalid argument: no shard for cf=cf_system key=[97]"},
           Case{kUserCf, "n", "Invalid argument: shard 2 is not hosted on this node (node_id=1, replicas=[2])"},
           Case{kUserCf, "u\xff", "Invalid argument: no shard for cf=cf_user key=[117, 255]"},  // Recovering
       }) {
    SCOPED_TRACE(c.key);
    auto routed = engine->route(c.cf, c.key);
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().to_string(), c.error);
    EXPECT_EQ(engine->put(c.cf, c.key, "v").error().to_string(), c.error);
  }
  EXPECT_TRUE(engine->open_shard_ids().empty());

  auto first = engine->route(kUserCf, "a");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(engine->open_shard_ids(), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "shard-1"));
  ASSERT_TRUE(engine->put(kUserCf, "a", "1"));
  EXPECT_EQ(engine->get(kUserCf, "a").value(), "1");

  // An open shard is served even when the catalogue no longer lists this node.
  catalogue->apply(ops::UpdateShardReplicas{1, {2}});
  EXPECT_EQ(engine->route(kUserCf, "b").value(), *first);
}

// Two one-member groups, each leading for good: the barriers pass on the calling thread, so
// get_many_then reads there and answers before it returns, with the writes made before it.
TEST_F(ShardEngineTest, GetManyThenReadsOnTheCallingThreadThroughTheLeadersLease) {
  catalogue->add_shard(1, {1}, "", "m");
  catalogue->add_shard(2, {1}, "m", "");
  auto engine = make_engine();
  ASSERT_TRUE(engine->put(kUserCf, "a", "1"));
  ASSERT_TRUE(engine->put(kUserCf, "z", "2"));
  std::optional<Result<ShardEngine::Values>> answer;
  std::thread::id thread;
  engine->get_many_then({{kUserCf, "a"}, {kUserCf, "q"}, {kUserCf, "z"}}, [&](Result<ShardEngine::Values> values) {
    answer = std::move(values);
    thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(thread, std::this_thread::get_id());
  ASSERT_TRUE(*answer) << answer->error().to_string();
  EXPECT_EQ(**answer, (ShardEngine::Values{"1", std::nullopt, "2"}));
}

TEST_F(ShardEngineTest, ConcurrentFirstRequestsShareOneOpening) {
  catalogue->add_shard(1, {1});
  auto engine = make_engine();
  constexpr int kCallers = 8;
  std::barrier start(kCallers);
  std::vector<std::shared_ptr<engine::shard::KvService>> routed(kCallers);
  std::vector<std::string> errors(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        if (auto service = engine->route(kUserCf, "k")) {
          routed[i] = *service;
        } else {
          errors[i] = service.error().to_string();
        }
      });
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(routed[i], routed[0]) << i;
  }
  EXPECT_TRUE(engine->put(kUserCf, "k", "v"));
}

TEST_F(ShardEngineTest, GroupsAreTheCataloguesReplicas) {
  catalogue->add_node(2, "127.0.0.1:2");
  catalogue->add_node(3, "127.0.0.1:3");
  auto engine = make_engine();
  ASSERT_TRUE(engine->open_shard(shard_info(4, {1, 2, 3})));
  const raft::RaftConfig& config = engine->shard_service(4)->raft().config();
  EXPECT_EQ(config.node_id, 1u);
  EXPECT_EQ(config.shard_id, 4u);
  EXPECT_EQ(config.peers, (std::vector<raft::PeerInfo>{{1, "127.0.0.1:1"}, {2, "127.0.0.1:2"}, {3, "127.0.0.1:3"}}));
  EXPECT_EQ(config.wal_path, dir / "shard-4" / "raft.wal");
  EXPECT_TRUE(engine->raft_service()->get_node(4));

  // A group without one of its members could elect a leader of its own: no opening until
  // every replica is known.
  auto refused = engine->open_shard(shard_info(5, {1, 6, 7}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Other: shard 5 waits for replica node(s) [6, 7] to register");
  EXPECT_EQ(engine->open_shard_ids(), std::vector<std::uint64_t>{4});
  EXPECT_FALSE(std::filesystem::exists(dir / "shard-5"));
}

TEST_F(ShardEngineTest, ReportsLeadershipAndClosesCompletely) {
  catalogue->add_shard(1, {1});
  auto engine = make_engine();
  auto service = engine->route(kUserCf, "k").value();
  // A one-member group leads at once, and says so, with the term it won.
  EXPECT_TRUE(wait_until([&] { return service->raft().status().role == raft::Role::Leader; }));
  const std::uint64_t term = service->raft().status().current_term;
  EXPECT_TRUE(wait_until([&] {
    return catalogue->proposed<ops::UpdateShardLeader>() == std::vector<ops::UpdateShardLeader>{{1, 1, term}};
  }));
  ASSERT_TRUE(engine->put(kUserCf, "k", "v"));

  EXPECT_TRUE(engine->close_shard(1));
  EXPECT_TRUE(engine->open_shard_ids().empty());
  EXPECT_FALSE(engine->raft_service()->get_node(1));
  EXPECT_FALSE(service->raft().status().running);  // the core has stopped
  EXPECT_EQ(service->put(kUserCf, "k", "w").error().to_string(), "Other: raft node closed");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "shard-1"));
  EXPECT_FALSE(engine->close_shard(1));

  // Opened again over the same directory, with what it held.
  EXPECT_EQ(engine->get(kUserCf, "k").value(), "v");
  EXPECT_NE(engine->shard_service(1), service);
}

// Opening its copy of a shard leaves the shard's status alone: the other replicas serve it
// meanwhile. Only a shard left Recovering is brought back to Normal by the replica that opens.
TEST_F(ShardEngineTest, EventLoopFollowsTheCatalogue) {
  catalogue->add_node(2);
  auto engine = make_engine();
  engine->start(catalogue->subscribe());

  catalogue->add_shard(5, {2}, "a", "b");  // not this node's
  catalogue->add_shard(6, {1}, "b", "c");
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == std::vector<std::uint64_t>{6}; }));
  // A shard assigned again (the catalogue's replay after a reconnection) stays open.
  catalogue->add_shard(6, {1}, "b", "c");
  ShardInfo left_recovering = shard_info(8, {1}, "e", "f");
  left_recovering.status = ShardStatus::Recovering;
  catalogue->apply(ops::CreateShard{left_recovering});
  ASSERT_TRUE(wait_until([&] { return statuses_proposed(8).size() == 1; }));
  EXPECT_EQ(statuses_proposed(8), std::vector<ShardStatus>{ShardStatus::Normal});
  EXPECT_TRUE(statuses_proposed(6).empty());
  EXPECT_TRUE(statuses_proposed(5).empty());
  EXPECT_EQ(engine->open_shard_ids(), (std::vector<std::uint64_t>{6, 8}));
  ASSERT_TRUE(std::filesystem::is_directory(dir / "shard-6"));

  // A deleted shard closes, and its folder goes with it.
  catalogue->apply(ops::DeleteShard{6});
  catalogue->apply(ops::DeleteShard{5});
  catalogue->apply(ops::DeleteShard{8});
  ASSERT_TRUE(wait_until([&] {
    return engine->open_shard_ids().empty() && !std::filesystem::exists(dir / "shard-6") &&
           !std::filesystem::exists(dir / "shard-8");
  }));

  // A shard whose replica is unknown waits for the node to register (shard 11, created
  // after it, shows that the event loop has passed its creation), and is brought back to
  // Normal once opened when it was left Recovering.
  ShardInfo waiting = shard_info(9, {1, 3}, "c", "d");
  waiting.status = ShardStatus::Recovering;
  catalogue->apply(ops::CreateShard{waiting});
  catalogue->add_shard(11, {1}, "x", "y");
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == std::vector<std::uint64_t>{11}; }));
  catalogue->add_node(3);
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == (std::vector<std::uint64_t>{9, 11}); }));
  ASSERT_TRUE(wait_until([&] { return statuses_proposed(9).size() == 1; }));
  EXPECT_EQ(statuses_proposed(9), std::vector<ShardStatus>{ShardStatus::Normal});
  EXPECT_TRUE(statuses_proposed(11).empty());
  EXPECT_EQ(engine->shard_service(9)->raft().config().peers.size(), 2u);
}

TEST_F(ShardEngineTest, EventLoopResynchronisesAfterALag) {
  auto engine = make_engine();
  auto events = catalogue->subscribe();
  catalogue->add_shard(8, {1});
  for (int i = 0; i < 300; ++i) catalogue->set_status(99, ShardStatus::Normal);  // the shard creation is lost
  engine->start(std::move(events));
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == std::vector<std::uint64_t>{8}; }));
  // A shard left Recovering, created after the resynchronisation: its Normal shows that the
  // event loop runs again, and that the resynchronisation proposed nothing for shard 8.
  ShardInfo left_recovering = shard_info(9, {1}, "", "", "cf_system");
  left_recovering.status = ShardStatus::Recovering;
  catalogue->apply(ops::CreateShard{left_recovering});
  ASSERT_TRUE(wait_until([&] { return statuses_proposed(9).size() == 1; }));
  EXPECT_TRUE(statuses_proposed(8).empty());
}

// A deletion the event loop missed (it lagged behind the feed) still closes the shard: the
// resynchronisation closes every open shard the catalogue no longer lists, so its group stops
// instead of holding elections for ever, and removes its folder. A shard moved to another
// node closes as well but keeps its folder.
TEST_F(ShardEngineTest, ResynchronisationClosesShardsTheCatalogueDropped) {
  catalogue->add_node(2);
  catalogue->add_shard(8, {1}, "", "m");
  catalogue->add_shard(9, {1}, "m", "t");
  catalogue->add_shard(10, {1}, "t", "");
  auto engine = make_engine();
  auto dropped = engine->route(kUserCf, "a").value();
  ASSERT_TRUE(engine->route(kUserCf, "p"));
  ASSERT_TRUE(engine->route(kUserCf, "z"));
  auto events = catalogue->subscribe();
  catalogue->apply(ops::DeleteShard{8});
  catalogue->apply(ops::UpdateShardReplicas{10, {2}});
  for (int i = 0; i < 300; ++i) catalogue->set_status(99, ShardStatus::Normal);  // the changes are lost
  engine->start(std::move(events));
  // The shard leaves the open list before its group is stopped, so wait for the stop as well.
  ASSERT_TRUE(wait_until([&] {
    return engine->open_shard_ids() == std::vector<std::uint64_t>{9} && !dropped->raft().status().running;
  }));
  EXPECT_FALSE(engine->raft_service()->get_node(8));
  EXPECT_TRUE(engine->raft_service()->get_node(9));
  // Once a later shard opens, the event loop is past the resynchronisation.
  catalogue->add_shard(11, {1}, "", "", "cf_system");
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == (std::vector<std::uint64_t>{9, 11}); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "shard-8"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "shard-10"));
}

// The folders of shards deleted while the node was down go when the event loop starts, and
// so do the folders a split left aside for them ("shard-{id}.seeding", when it failed or the
// node crashed before renaming it); a folder of a listed shard, of a shard newer than the
// node's copy of the catalogue (a split's new shard that its parent's replica made here), the
// aside folders of both, and every name that is not exactly one of these stay.
TEST_F(ShardEngineTest, StartRemovesTheFoldersOfShardsDeletedWhileDown) {
  catalogue->add_shard(3, {1}, "", "m");
  catalogue->add_shard(4, {1}, "m", "");
  catalogue->apply(ops::DeleteShard{3});
  const std::set<std::string> kept{"shard-4",           "shard-12",         "shard-03",          "shard-+3",
                                   "shard-",            "agent-state",      "shard-4.seeding",   "shard-12.seeding",
                                   "shard-03.seeding",  "shard-3.seeding2", "shard-3.seeding.x", "shard-.seeding",
                                   "shard-3seeding"};
  for (const std::string& name : kept) std::filesystem::create_directories(dir / name);
  std::filesystem::create_directories(dir / "shard-3" / "sub");
  {
    std::ofstream(dir / "shard-3" / "sub" / "000001.sst") << "data";
  }
  // Shard 3's split child half made, and shard 1 (below the catalogue's next id, never listed
  // here) with only such a folder left.
  for (const char* name : {"shard-3.seeding", "shard-1.seeding"}) {
    std::filesystem::create_directories(dir / name);
    std::ofstream(dir / name / "000001.sst") << "data";
  }

  auto engine = make_engine();
  engine->start(catalogue->subscribe());
  // Once this shard opens, the event loop is past its start.
  catalogue->add_shard(5, {1}, "", "m");
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == std::vector<std::uint64_t>{5}; }));
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.insert(entry.path().filename());
  std::set<std::string> expected = kept;
  expected.insert("shard-5");
  EXPECT_EQ(left, expected);

  // A shard deleted while the node runs takes its aside folder along.
  catalogue->apply(ops::DeleteShard{4});
  ASSERT_TRUE(wait_until([&] {
    return !std::filesystem::exists(dir / "shard-4") && !std::filesystem::exists(dir / "shard-4.seeding");
  }));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "shard-12.seeding"));
}

// An opening that read the shard's record before the catalogue deleted it (a request routed
// just before, a statistics pass, the start-up) must not bring the deleted shard back once the
// deletion has been handled: the deletion wins, and no group of the shard runs.
TEST_F(ShardEngineTest, DeletionWinsOverAnOpeningFromAnOlderRecord) {
  auto engine = make_engine();
  engine->start(catalogue->subscribe());
  catalogue->add_shard(6, {1});
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == std::vector<std::uint64_t>{6}; }));
  const ShardInfo before_deletion = catalogue->get_all_shards().front();
  catalogue->apply(ops::DeleteShard{6});
  ASSERT_TRUE(
      wait_until([&] { return engine->open_shard_ids().empty() && !std::filesystem::exists(dir / "shard-6"); }));
  EXPECT_FALSE(engine->raft_service()->get_node(6));

  // Refused without making the folder again.
  const Status reopened = engine->open_shard(before_deletion);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().to_string(), "Other: shard 6 was deleted from the catalogue");
  EXPECT_TRUE(engine->open_shard_ids().empty());
  EXPECT_FALSE(engine->raft_service()->get_node(6));
  EXPECT_FALSE(std::filesystem::exists(dir / "shard-6"));

  // The same shard assigned again opens.
  catalogue->add_shard(6, {1});
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == std::vector<std::uint64_t>{6}; }));
}

TEST_F(ShardEngineTest, CollectStatsOpensAssignedShards) {
  auto engine = make_engine();
  engine::shard::NodeStats empty = engine->collect_stats();
  EXPECT_EQ(empty.node_id, 1u);
  EXPECT_TRUE(empty.shard_stats.empty());
  EXPECT_EQ(empty.wal_file_size_bytes, 0u);

  catalogue->add_node(2);
  catalogue->add_shard(1, {1}, "", "m");
  catalogue->add_shard(2, {2}, "m", "");
  const engine::shard::NodeStats stats = engine->collect_stats();
  ASSERT_EQ(stats.shard_stats.size(), 1u);
  EXPECT_EQ(stats.shard_stats[0].first, 1u);
  std::vector<std::string> families;
  for (const db::CfStats& cf : stats.shard_stats[0].second) families.push_back(cf.cf_name);
  std::sort(families.begin(), families.end());
  EXPECT_EQ(families, (std::vector<std::string>{"cf_system", "cf_user"}));
}

TEST_F(ShardEngineTest, StatusProposals) {
  auto engine = make_engine();
  engine->batch_set_shard_status({}, ShardStatus::Normal);
  EXPECT_TRUE(catalogue->proposals().empty());
  engine->batch_set_shard_status({3, 1}, ShardStatus::Normal);
  const std::vector<std::pair<std::uint64_t, ShardStatus>> updates{{3, ShardStatus::Normal}, {1, ShardStatus::Normal}};
  EXPECT_EQ(catalogue->proposed<ops::BatchUpdateShardStatus>(),
            std::vector<ops::BatchUpdateShardStatus>{{updates}});
  catalogue->fail_proposals(true);
  engine->set_shard_status(3, ShardStatus::Migrating);  // only logged
  EXPECT_EQ(catalogue->proposed<ops::UpdateShardStatus>().size(), 1u);
}

// A status change lost to a catalogue election is proposed again while the shard is open
// here, so the shard does not stay Recovering; one for a shard that is not open is not.
TEST_F(ShardEngineTest, LostStatusChangesOfOpenShardsAreProposedAgain) {
  catalogue->add_shard(1, {1}, "", "m");
  catalogue->add_shard(2, {1}, "m", "");
  catalogue->set_status(1, ShardStatus::Recovering);
  catalogue->set_status(2, ShardStatus::Recovering);
  auto engine = make_engine();
  ASSERT_TRUE(engine->open_shard(shard_info(1, {1}, "", "m")));
  // The group's leadership is reported from a thread of its own, by a proposal that would
  // otherwise take one of the failures below or add to the count, whenever the election ends.
  // A one-member group is elected once: after its report lands, this test alone proposes.
  ASSERT_TRUE(wait_until([&] { return catalogue->proposed<ops::UpdateShardLeader>().size() == 1; }));
  const std::size_t before = catalogue->proposals().size();
  const auto status_of = [&](std::uint64_t id) {
    for (const ShardInfo& shard : catalogue->get_all_shards()) {
      if (shard.id == id) return shard.status;
    }
    return ShardStatus::Migrating;
  };

  catalogue->fail_next_proposals(2, "propose_op rejected: leadership lost");
  engine->set_shard_status(1, ShardStatus::Normal);
  EXPECT_EQ(status_of(1), ShardStatus::Normal);
  EXPECT_EQ(catalogue->proposals().size(), before + 3);

  // Shard 2 is not open here: only shard 1 is proposed again.
  catalogue->set_status(1, ShardStatus::Recovering);
  catalogue->fail_next_proposals(1, "propose_op RPC failed: status: DeadlineExceeded, message: \"Deadline Exceeded\"");
  engine->batch_set_shard_status({2, 1}, ShardStatus::Normal);
  const std::vector<ops::BatchUpdateShardStatus> batches = catalogue->proposed<ops::BatchUpdateShardStatus>();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].updates, (std::vector<std::pair<std::uint64_t, ShardStatus>>{{1, ShardStatus::Normal}}));
  EXPECT_EQ(status_of(1), ShardStatus::Normal);
  EXPECT_EQ(status_of(2), ShardStatus::Recovering);

  // A catalogue that keeps failing is given up on.
  catalogue->fail_proposals(true);
  const std::size_t failing = catalogue->proposals().size();
  engine->set_shard_status(1, ShardStatus::Recovering);
  EXPECT_GT(catalogue->proposals().size(), failing + 1);
  EXPECT_EQ(status_of(1), ShardStatus::Normal);
}

TEST_F(ShardEngineTest, ShutdownClosesEveryShard) {
  catalogue->add_shard(1, {1}, "", "m");
  catalogue->add_shard(2, {1}, "m", "");
  auto engine = make_engine();
  ASSERT_TRUE(engine->put(kUserCf, "a", "1"));
  ASSERT_TRUE(engine->put(kUserCf, "z", "2"));
  EXPECT_EQ(engine->open_shard_ids(), (std::vector<std::uint64_t>{1, 2}));
  engine->shutdown();
  EXPECT_TRUE(engine->open_shard_ids().empty());
  // What the shards held was flushed: a new engine reads it back.
  engine.reset();
  auto again = make_engine();
  EXPECT_EQ(again->get(kUserCf, "a").value(), "1");
  EXPECT_EQ(again->get(kUserCf, "z").value(), "2");
}

}  // namespace
}  // namespace zududor::datanode_testing
