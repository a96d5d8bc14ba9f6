// One shard replicated on two nodes of one process, each node with its own engine and its
// Raft and data-plane services on a loopback port: writes go through the leader only, a
// prefix delete is replicated like any write, leadership is reported, closing and reopening
// both members keeps what they acknowledged, and point reads and scans answer what the group
// committed, on either member.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "fake_catalogue.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/configured_server.h"
#include "network/grpc_service/zududor_client.h"
#include "network/service/grpc_shard_kv_service.h"
#include "network/service/kv_ops.h"

namespace zududor::datanode_testing {
namespace {

using db::testing::wait_until;
using engine::shard::ShardEngine;

constexpr std::uint32_t kUserCf = 1;

struct Node {
  Node(std::uint64_t id, const std::filesystem::path& dir, std::shared_ptr<FakeCatalogue> catalogue) {
    engine::shard::ShardEngineOptions options;
    // Elections a loaded machine (or a sanitizer build) can hold.
    options.raft_defaults.election_timeout_min_ms = 400;
    options.raft_defaults.election_timeout_max_ms = 800;
    engine = ShardEngine::create(id, dir, catalogue, options);
    auto server = network::grpc_service::configured_server();
    EXPECT_TRUE(server.add_service(network::shard_raft_service::GrpcShardRaftService::into_server(engine->raft_service())));
    EXPECT_TRUE(server.add_service(network::service::GrpcShardKvService::into_server(engine)));
    auto started = server.start("127.0.0.1:0");
    EXPECT_TRUE(started) << started.error();
    running = std::move(*started);
    catalogue->add_node(id, fmt::format("127.0.0.1:{}", running->port()));
  }
  ~Node() {
    engine->shutdown();
    running->shutdown();
  }
  std::shared_ptr<network::service::KvService> shard(std::uint64_t id) const { return engine->shard_service(id); }

  std::shared_ptr<ShardEngine> engine;
  std::unique_ptr<network::grpc_service::RunningServer> running;
};

class ReplicatedShardTest : public ::testing::Test {
 protected:
  // Opens shard 1 on both nodes and waits for its leader; index 0 or 1.
  int open_and_elect() {
    for (auto& node : nodes) EXPECT_TRUE(node->engine->open_shard(shard));
    int leader = -1;
    EXPECT_TRUE(wait_until([&] {
      for (int i = 0; i < 2; ++i) {
        if (nodes[i]->shard(1)->raft().is_leader()) leader = i;
      }
      return leader >= 0;
    }));
    return leader;
  }

  // The term of node `index`'s leadership, once its published status shows it.
  std::uint64_t leader_term(int index) {
    const auto& group = nodes[index]->shard(1)->raft();
    EXPECT_TRUE(wait_until([&] { return group.status().role == raft::Role::Leader; }));
    return group.status().current_term;
  }

  db::testing::TempDir dir;
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
  std::vector<std::unique_ptr<Node>> nodes = [&] {
    std::vector<std::unique_ptr<Node>> out;
    out.push_back(std::make_unique<Node>(1, dir / "node1", catalogue));
    out.push_back(std::make_unique<Node>(2, dir / "node2", catalogue));
    return out;
  }();
  const ShardInfo shard = [&] {
    ShardInfo info = shard_info(1, {1, 2});
    catalogue->apply(ops::CreateShard{info});
    return info;
  }();
};

TEST_F(ReplicatedShardTest, WritesAndPrefixDeletesReachBothReplicas) {
  const int leader = open_and_elect();
  ASSERT_GE(leader, 0);
  ShardEngine& lead = *nodes[leader]->engine;
  ShardEngine& follow = *nodes[1 - leader]->engine;
  const std::uint64_t leader_id = lead.node_id();
  // The report names the term the leadership was won in, by which the catalogue orders reports.
  const std::uint64_t term = leader_term(leader);
  EXPECT_TRUE(wait_until([&] {
    const auto reports = catalogue->proposed<ops::UpdateShardLeader>();
    return std::find(reports.begin(), reports.end(), ops::UpdateShardLeader{1, leader_id, term}) != reports.end();
  }));

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lead.put(kUserCf, fmt::format("p/{}", i), "v"));
  ASSERT_TRUE(lead.put(kUserCf, "q", "v"));
  const auto refused = follow.put(kUserCf, "p/9", "v");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("Other: not leader, hint: ")) << refused.error().to_string();

  const auto follower_db = nodes[1 - leader]->shard(1)->db();
  ASSERT_TRUE(wait_until([&] { return follower_db->get(kUserCf, "q").value().has_value(); }));
  const auto not_leader = follow.delete_by_prefix(kUserCf, "p/");
  ASSERT_FALSE(not_leader);
  EXPECT_NE(not_leader.error().to_string().find("not leader"), std::string::npos);
  EXPECT_EQ(follower_db->scan(kUserCf, "p/", "", 0).value().entries.size(), 5u);

  EXPECT_EQ(lead.delete_by_prefix(kUserCf, "p/").value(), 5u);
  EXPECT_TRUE(wait_until([&] { return follower_db->scan(kUserCf, "p/", "", 0).value().entries.empty(); }));

  // Both members closed and opened again: the deletes and the other write are still there.
  for (auto& node : nodes) EXPECT_TRUE(node->engine->close_shard(1));
  const int again = open_and_elect();
  ASSERT_GE(again, 0);
  for (auto& node : nodes) {
    const auto db = node->shard(1)->db();
    EXPECT_TRUE(wait_until([&] { return db->get(kUserCf, "q").value().has_value(); })) << node->engine->node_id();
    EXPECT_TRUE(db->scan(kUserCf, "p/", "", 0).value().entries.empty());
  }
}

// A BatchWrite at the leader's data plane is one entry of the shard's log: its entries take
// effect together on every replica, never one by one.
TEST_F(ReplicatedShardTest, ABatchIsOneEntryOfTheShardsLog) {
  const int leader = open_and_elect();
  ASSERT_GE(leader, 0);
  const auto& raft = nodes[leader]->shard(1)->raft();
  // A write of its own first: the log then holds everything the new leader appends by itself.
  ASSERT_TRUE(nodes[leader]->engine->put(kUserCf, "before", "v"));
  const std::uint64_t before = raft.status().last_index;

  network::grpc_service::ZududOrClient client(
      *network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", nodes[leader]->running->port())),
      network::grpc_service::MessageLimits::unlimited());
  BatchWriteRequest request;
  for (int i = 0; i < 4; ++i) {
    WriteEntry* entry = request.add_entries();
    entry->set_cf(kUserCf);
    entry->set_key(fmt::format("b/{}", i));
    entry->set_value("token");
  }
  request.mutable_entries(3)->set_op(1);  // a delete among the puts
  auto written = client.batch_write(request);
  ASSERT_TRUE(written) << written.error().error_message();
  EXPECT_EQ(raft.status().last_index, before + 1);

  const auto follower_db = nodes[1 - leader]->shard(1)->db();
  ASSERT_TRUE(wait_until([&] { return follower_db->get(kUserCf, "b/0").value().has_value(); }));
  EXPECT_EQ(follower_db->scan(kUserCf, "b/", "", 0).value().entries.size(), 3u);
}

// Guarded deletes at the leader's data plane: each key is deleted only while it holds the
// given value, decided where the entry is applied, alike on both replicas. Only the Redis
// endpoint (its reserved-prefix grant) sends them, in a batch of their own.
TEST_F(ReplicatedShardTest, GuardedDeletesRemoveOnlyKeysStillHoldingTheirValue) {
  const int leader = open_and_elect();
  ASSERT_GE(leader, 0);
  ShardEngine& lead = *nodes[leader]->engine;
  ASSERT_TRUE(lead.put(kUserCf, "g/same", "v"));
  ASSERT_TRUE(lead.put(kUserCf, "g/changed", "new"));
  network::grpc_service::ZududOrClient client(
      *network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", nodes[leader]->running->port())),
      network::grpc_service::MessageLimits::unlimited());
  const auto guarded = [](std::string_view key, std::string_view value) {
    WriteEntry entry;
    entry.set_cf(kUserCf);
    entry.set_op(1);
    entry.set_key(std::string(key));
    entry.set_value(std::string(value));
    entry.set_only_if_value(true);
    return entry;
  };
  BatchWriteRequest request;
  *request.add_entries() = guarded("g/same", "v");
  *request.add_entries() = guarded("g/changed", "old");
  *request.add_entries() = guarded("g/absent", "x");
  const network::grpc_service::Metadata grant{{std::string(network::service::kReservedPrefixGrantHeader),
                                               std::string(network::service::kFrontEndReservedPrefix)}};

  auto refused = client.batch_write(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  BatchWriteRequest mixed = request;
  WriteEntry* put = mixed.add_entries();
  put->set_cf(kUserCf);
  put->set_key("g/put");
  put->set_value("v");
  auto mixed_refused = client.batch_write(mixed, nullptr, grant);
  ASSERT_FALSE(mixed_refused);
  EXPECT_EQ(mixed_refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  auto written = client.batch_write(request, nullptr, grant);
  ASSERT_TRUE(written) << written.error().error_message();
  for (auto& node : nodes) {
    const auto db = node->shard(1)->db();
    EXPECT_TRUE(wait_until([&] { return !db->get(kUserCf, "g/same").value().has_value(); })) << node->engine->node_id();
    EXPECT_EQ(db->get(kUserCf, "g/changed").value(), "new");
    EXPECT_FALSE(db->get(kUserCf, "g/absent").value().has_value());
    EXPECT_FALSE(db->get(kUserCf, "g/put").value().has_value());
  }
}

// A leadership report the catalogue refuses (its own leader changing) is made again until it
// lands: a lost one left the catalogue naming no leader, or the previous one, for good.
TEST_F(ReplicatedShardTest, ARefusedLeadershipReportIsRetried) {
  catalogue->fail_proposals(true);
  const int leader = open_and_elect();
  ASSERT_GE(leader, 0);
  const std::uint64_t leader_id = nodes[leader]->engine->node_id();
  const std::uint64_t term = leader_term(leader);
  auto reports = [&] {
    const auto proposed = catalogue->proposed<ops::UpdateShardLeader>();
    return std::count(proposed.begin(), proposed.end(), ops::UpdateShardLeader{1, leader_id, term});
  };
  EXPECT_TRUE(wait_until([&] { return reports() >= 2; }));
  catalogue->fail_proposals(false);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& info : catalogue->get_all_shards()) {
      if (info.id == 1) return info.leader_node == leader_id;
    }
    return false;
  }));
}

// A point read on the leader answers what the group committed, not what its database holds:
// a leader elected after both members reopened (their databases rebuilt from the log only as
// entries commit again) answers every acknowledged write at once.
TEST_F(ReplicatedShardTest, LeaderPointReadsFollowTheLog) {
  const int leader = open_and_elect();
  ASSERT_GE(leader, 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(nodes[leader]->engine->put(kUserCf, fmt::format("k/{}", i), "v"));

  for (auto& node : nodes) EXPECT_TRUE(node->engine->close_shard(1));
  const int again = open_and_elect();
  ASSERT_GE(again, 0);
  for (int i = 0; i < 20; ++i) {
    const auto value = nodes[again]->engine->get(kUserCf, fmt::format("k/{}", i));
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(value->value_or("(absent)"), "v") << i;
  }
}

// A read that follows an acknowledged write sees it, on the follower (which learns the commit
// only with the leader's next request) as on the leader; a follower that cannot reach its
// leader refuses rather than answer from its copy.
TEST_F(ReplicatedShardTest, ReadsAfterAnAcknowledgedWriteSeeItOnEitherMember) {
  const int leader = open_and_elect();
  ASSERT_GE(leader, 0);
  ShardEngine& lead = *nodes[leader]->engine;
  ShardEngine& follow = *nodes[1 - leader]->engine;
  for (int i = 0; i < 20; ++i) {
    const std::string value = fmt::format("v{}", i);
    ASSERT_TRUE(lead.put(kUserCf, "r", value));
    for (ShardEngine* engine : {&follow, &lead}) {
      const auto got = engine->get(kUserCf, "r");
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->value_or("(absent)"), value) << "node " << engine->node_id();
      const auto page = engine->scan(kUserCf, "r", "", 0);
      ASSERT_TRUE(page) << page.error().to_string();
      ASSERT_EQ(page->entries.size(), 1u);
      EXPECT_EQ(page->entries[0].second, value) << "node " << engine->node_id();
    }
  }

  ASSERT_TRUE(lead.close_shard(1));
  const auto refused = follow.get(kUserCf, "r");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("Other: not leader, hint: ")) << refused.error().to_string();
}

// Point calls at a member's data plane: the leader writes, reads and deletes (and refuses a
// merge without an operator); a
// follower reads what the leader acknowledged and refuses writes with the leader's hint; a
// member whose shard is not open yet opens it for the call.
TEST_F(ReplicatedShardTest, PointCallsAtTheDataPlaneAnswerAsTheEngineDoes) {
  const int leader = open_and_elect();
  ASSERT_GE(leader, 0);
  const auto client_of = [&](int i) {
    return network::grpc_service::ZududOrClient(
        *network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", nodes[i]->running->port())),
        network::grpc_service::MessageLimits::unlimited());
  };
  const auto get = [&](int member, const std::string& key) -> std::string {
    GetRequest request;
    request.set_cf(kUserCf);
    request.set_key(key);
    auto answer = client_of(member).get(request);
    if (!answer) return "error: " + answer.error().error_message();
    return answer->found() ? answer->value() : "(absent)";
  };
  auto lead = client_of(leader);
  PutRequest put;
  put.set_cf(kUserCf);
  put.set_key("p");
  put.set_value("base");
  ASSERT_TRUE(lead.put(put));
  MergeRequest merge;
  merge.set_cf(kUserCf);
  merge.set_key("p");
  merge.set_value("+more");
  // These engines have no merge operator: the refusal keeps its code.
  auto unmergeable = lead.merge(merge);
  ASSERT_FALSE(unmergeable);
  EXPECT_EQ(unmergeable.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION)
      << unmergeable.error().error_message();
  for (const int member : {leader, 1 - leader}) EXPECT_EQ(get(member, "p"), "base") << member;

  auto refused = client_of(1 - leader).put(put);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(refused.error().error_message().starts_with("Other: not leader, hint: "))
      << refused.error().error_message();
  PutRequest reserved = put;
  reserved.set_key("_redis/expiry/p");
  EXPECT_EQ(lead.put(reserved).error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  DeleteRequest erase;
  erase.set_cf(kUserCf);
  erase.set_key("p");
  ASSERT_TRUE(lead.delete_(erase));
  for (const int member : {leader, 1 - leader}) EXPECT_EQ(get(member, "p"), "(absent)") << member;

  // A follower whose shard was closed opens it again for the call.
  ASSERT_TRUE(nodes[1 - leader]->engine->close_shard(1));
  auto reopened = client_of(1 - leader).put(put);
  ASSERT_FALSE(reopened);
  EXPECT_NE(reopened.error().error_message().find("not leader"), std::string::npos) << reopened.error().error_message();
  ASSERT_NE(nodes[1 - leader]->shard(1), nullptr);
  ASSERT_TRUE(lead.put(put));
  EXPECT_EQ(get(1 - leader, "p"), "base");
}

// A multi-get at a member's data plane answers each key as get does, in the order asked: it
// sees the writes acknowledged before it on the follower too (one read barrier covers all its
// keys), and a follower that cannot pass the barrier refuses the whole request.
TEST_F(ReplicatedShardTest, AMultiGetAnswersEveryKeyAsGetDoes) {
  const int leader = open_and_elect();
  ASSERT_GE(leader, 0);
  ShardEngine& lead = *nodes[leader]->engine;
  const auto client_of = [&](int i) {
    return network::grpc_service::ZududOrClient(
        *network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", nodes[i]->running->port())),
        network::grpc_service::MessageLimits::unlimited());
  };
  MultiGetRequest request;
  for (const char* key : {"m/2", "m/absent", "m/1", "m/2"}) {
    KeyRef* ref = request.add_keys();
    ref->set_cf(kUserCf);
    ref->set_key(key);
  }
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(lead.put(kUserCf, "m/1", fmt::format("one{}", round)));
    ASSERT_TRUE(lead.put(kUserCf, "m/2", fmt::format("two{}", round)));
    for (const int member : {1 - leader, leader}) {
      auto answer = client_of(member).multi_get(request);
      ASSERT_TRUE(answer) << answer.error().error_message();
      ASSERT_EQ(answer->values_size(), 4);
      EXPECT_EQ(answer->values(0).value(), fmt::format("two{}", round)) << member;
      EXPECT_FALSE(answer->values(1).found());
      EXPECT_EQ(answer->values(2).value(), fmt::format("one{}", round)) << member;
      EXPECT_TRUE(answer->values(3).found());
      EXPECT_EQ(answer->values(3).value(), answer->values(0).value());
    }
  }

  ASSERT_TRUE(lead.close_shard(1));
  auto refused = client_of(1 - leader).multi_get(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(refused.error().error_message().find("not leader"), std::string::npos) << refused.error().error_message();
}

}  // namespace
}  // namespace zududor::datanode_testing
