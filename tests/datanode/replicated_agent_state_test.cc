// Agent state on a DataNode whose Raft group has three members in one process, each with its
// own database, WAL and Raft endpoint on loopback: the agent writes of one leader are carried
// to the others through the group, and a member that takes over as leader continues from them
// (step ids, compare-and-set version, branches, edges) instead of from what it held at open,
// and a member that follows answers from what the group applied to it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/free_port.h"
#include "db/db_test_util.h"
#include "network/grpc_service/configured_server.h"
#include "network/raft_service/grpc_raft_service.h"
#include "network/raft_service/raft_transport.h"
#include "network/service/data_node.h"

namespace zududor::network::service {
namespace {

using db::testing::wait_until;

constexpr std::size_t kMembers = 3;

struct Member {
  std::unique_ptr<DataNode> node;
  std::unique_ptr<grpc_service::RunningServer> raft_server;

  void stop() {
    node.reset();
    if (raft_server) raft_server->shutdown();
    raft_server.reset();
  }
};

class ReplicatedAgentStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<raft::PeerInfo> peers;
    for (std::size_t i = 0; i < kMembers; ++i) {
      peers.push_back({i + 1, fmt::format("127.0.0.1:{}", test_support::free_port())});
    }
    for (std::size_t i = 0; i < kMembers; ++i) {
      raft::RaftConfig config;
      config.node_id = i + 1;
      config.peers = peers;
      // Elections a loaded machine (or a sanitizer build) can hold.
      config.election_timeout_min_ms = 400;
      config.election_timeout_max_ms = 800;
      const std::filesystem::path member_dir = dir / fmt::format("member{}", i + 1);
      std::filesystem::create_directories(member_dir);
      config.wal_path = raft::wal_path_in(member_dir);
      DataNodeOptions options;
      options.raft = config;
      options.deps.transport = std::make_shared<raft_service::RaftTransport>(config);
      options.db_options = db::testing::small_options();
      auto opened = DataNode::open(member_dir, std::move(options));
      ASSERT_TRUE(opened) << opened.error();
      members[i].node = std::move(*opened);
      auto server = grpc_service::configured_server();
      ASSERT_TRUE(server.add_service(raft_service::GrpcRaftService::into_server(members[i].node->raft())));
      auto running = server.start(peers[i].addr);
      ASSERT_TRUE(running) << running.error();
      members[i].raft_server = std::move(*running);
    }
  }
  void TearDown() override {
    for (Member& member : members) member.stop();
  }

  // The index of the running member that leads, once one does.
  std::size_t leader() {
    std::size_t found = kMembers;
    EXPECT_TRUE(wait_until([&] {
      for (std::size_t i = 0; i < kMembers; ++i) {
        if (members[i].node && members[i].node->raft().is_leader()) found = i;
      }
      return found < kMembers;
    }));
    return found;
  }
  GrpcKvService& service(std::size_t i) { return *members[i].node->service(); }

  std::uint64_t add_step(std::size_t i) {
    AgentAddStepRequest request;
    request.set_agent_id("agent");
    request.set_step_type("Think");
    request.set_content(fmt::format("content at member {}", i + 1));
    auto added = service(i).agent_add_step(call, request);
    EXPECT_TRUE(added) << added.error().error_message();
    return added ? added->step_id() : 0;
  }

  db::testing::TempDir dir;
  std::array<Member, kMembers> members;
  grpc_service::CallContext call{{}, "test", {}};
};

TEST_F(ReplicatedAgentStateTest, NewLeaderContinuesFromTheAgentWritesOfTheOldOne) {
  const std::size_t first = leader();
  ASSERT_LT(first, kMembers);
  EXPECT_EQ(add_step(first), 1u);
  EXPECT_EQ(add_step(first), 2u);
  AgentAddEdgeRequest edge;
  edge.set_src_step_id(1);
  edge.set_dst_step_id(2);
  edge.set_edge_type("Triggers");
  ASSERT_TRUE(service(first).agent_add_edge(call, edge));
  AgentForkRequest fork;
  fork.set_label("plan");
  auto forked = service(first).agent_fork(call, fork);
  ASSERT_TRUE(forked) << forked.error().error_message();
  AgentCasPutRequest cas;
  cas.set_cf(1);
  cas.set_key("cas-key");
  cas.set_expected_seq(0);
  cas.set_new_value("first");
  auto swapped = service(first).agent_cas_put(call, cas);
  ASSERT_TRUE(swapped && swapped->success());

  // A member that follows answers from what the group applied to it.
  const std::size_t follower = (first + 1) % kMembers;
  const std::uint64_t written_up_to = members[first].node->raft().status().last_applied;
  ASSERT_TRUE(wait_until([&] { return members[follower].node->raft().status().last_applied >= written_up_to; }));
  AgentGetEdgesRequest edges;
  edges.set_step_id(1);
  edges.set_direction("forward");
  auto seen = service(follower).agent_get_edges(call, edges);
  ASSERT_TRUE(seen) << seen.error().error_message();
  EXPECT_EQ(seen->edges_size(), 1);
  auto branches = service(follower).agent_list_branches(call, {});
  ASSERT_TRUE(branches) << branches.error().error_message();
  EXPECT_EQ(branches->branches_size(), 1);

  members[first].stop();
  const std::size_t next = leader();
  ASSERT_LT(next, kMembers);

  // A step id already handed out would overwrite that step.
  EXPECT_EQ(add_step(next), 3u);
  AgentGetStepRequest step_one;
  step_one.set_step_id(1);
  auto kept = service(next).agent_get_step(call, step_one);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->found());

  auto found = service(next).agent_get_edges(call, edges);
  ASSERT_TRUE(found) << found.error().error_message();
  EXPECT_EQ(found->edges_size(), 1);

  AgentBranchPutRequest put;
  put.set_branch_id(forked->branch_id());
  put.set_cf(1);
  put.set_key("k");
  put.set_value("v");
  auto written = service(next).agent_branch_put(call, put);
  EXPECT_TRUE(written) << written.error().error_message();

  // The version the old leader advanced to 1: a caller that expects 0 has missed that write.
  cas.set_new_value("second");
  auto stale = service(next).agent_cas_put(call, cas);
  ASSERT_TRUE(stale) << stale.error().error_message();
  EXPECT_FALSE(stale->success());
  EXPECT_EQ(stale->actual_seq(), 1u);
}

}  // namespace
}  // namespace zududor::network::service
