// Agent state on a DataNode whose Raft group has three members in one process, each with its
// own database, WAL and Raft endpoint on loopback: the agent writes of one leader are carried
// to the others through the group, and a member that takes over as leader continues from them
// (step ids, compare-and-set version, branches, edges) instead of from what it held at open,
// and a member that follows answers from what the group applied to it. Leadership may move at
// any time on a loaded machine: the test writes as a client would, to whichever member leads.
#include <gtest/gtest.h>

#include <algorithm>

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

  // Sends `call` to member `pick()` until it answers as a client would have it: a member that
  // does not lead refuses a write before it writes, and a write or read barrier of one that
  // lost its leadership during the call fails ("leadership lost"; such a write may still have
  // been applied). The checks below hold either way.
  template <class Response, class Pick, class Call>
  grpc_service::RpcResult<Response> at_member(Pick pick, Call call) {
    grpc_service::RpcResult<Response> answer = std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no leader"));
    EXPECT_TRUE(wait_until([&] {
      const std::size_t at = pick();
      if (at == kMembers) return false;
      answer = call(service(at));
      if (answer) return true;
      const std::string& message = answer.error().error_message();
      return message.find("not leader") == std::string::npos && message.find("leadership lost") == std::string::npos;
    }));
    return answer;
  }
  template <class Response, class Call>
  grpc_service::RpcResult<Response> on_leader(Call call) {
    return at_member<Response>([&] { return leader(); }, call);
  }

  std::uint64_t add_step(const std::string& content) {
    AgentAddStepRequest request;
    request.set_agent_id("agent");
    request.set_step_type("Think");
    request.set_content(content);
    auto added = on_leader<AgentAddStepResponse>([&](GrpcKvService& at) { return at.agent_add_step(call, request); });
    EXPECT_TRUE(added) << added.error().error_message();
    return added ? added->step_id() : 0;
  }

  db::testing::TempDir dir;
  std::array<Member, kMembers> members;
  grpc_service::CallContext call{{}, "test", {}};
};

TEST_F(ReplicatedAgentStateTest, NewLeaderContinuesFromTheAgentWritesOfTheOldOne) {
  const std::uint64_t first = add_step("first");
  const std::uint64_t second = add_step("second");
  ASSERT_LT(first, second);
  AgentAddEdgeRequest edge;
  edge.set_src_step_id(first);
  edge.set_dst_step_id(second);
  edge.set_edge_type("Triggers");
  edge.set_valid_from(1000);  // so that a write applied twice (sent again) is one edge
  ASSERT_TRUE(on_leader<AgentAddEdgeResponse>([&](GrpcKvService& at) { return at.agent_add_edge(call, edge); }));
  AgentForkRequest fork;
  fork.set_label("plan");
  auto forked = on_leader<AgentForkResponse>([&](GrpcKvService& at) { return at.agent_fork(call, fork); });
  ASSERT_TRUE(forked) << forked.error().error_message();
  AgentCasPutRequest cas;
  cas.set_cf(1);
  cas.set_key("cas-key");
  cas.set_expected_seq(0);
  cas.set_new_value("first");
  auto swapped = on_leader<AgentCasPutResponse>([&](GrpcKvService& at) { return at.agent_cas_put(call, cas); });
  ASSERT_TRUE(swapped) << swapped.error().error_message();
  // A mismatch at version 1 is this very write, applied by a leader that lost its leadership
  // before it answered (nothing else writes).
  ASSERT_TRUE(swapped->success() || swapped->actual_seq() == 1u);

  // Every acknowledged write was applied by the member that acknowledged it, so the highest
  // applied index covers them. The group settles there before its leader is taken away, so
  // that both members left hold the writes and either can be elected.
  std::uint64_t written_up_to = 0;
  for (const Member& member : members) {
    written_up_to = std::max(written_up_to, member.node->raft().status().last_applied);
  }
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(members.begin(), members.end(), [&](const Member& member) {
      return member.node->raft().status().last_applied >= written_up_to;
    });
  }));

  // A member that follows answers from what the group applied to it.
  const std::size_t follower = (leader() + 1) % kMembers;
  AgentGetEdgesRequest edges;
  edges.set_step_id(first);
  edges.set_direction("forward");
  const auto at_follower = [&] { return follower; };
  auto seen =
      at_member<AgentGetEdgesResponse>(at_follower, [&](GrpcKvService& at) { return at.agent_get_edges(call, edges); });
  ASSERT_TRUE(seen) << seen.error().error_message();
  ASSERT_EQ(seen->edges_size(), 1);
  EXPECT_EQ(seen->edges(0).peer_step_id(), second);
  auto branches = at_member<AgentListBranchesResponse>(
      at_follower, [&](GrpcKvService& at) { return at.agent_list_branches(call, {}); });
  ASSERT_TRUE(branches) << branches.error().error_message();
  ASSERT_GE(branches->branches_size(), 1);
  EXPECT_TRUE(std::any_of(branches->branches().begin(), branches->branches().end(),
                          [&](const auto& branch) { return branch.id() == forked->branch_id(); }));

  // The member that leads goes; the next leader continues from what the group holds.
  const std::size_t old_leader = leader();
  ASSERT_LT(old_leader, kMembers);
  members[old_leader].stop();

  // A step id already handed out would overwrite that step.
  EXPECT_GT(add_step("third"), second);
  AgentGetStepRequest step_one;
  step_one.set_step_id(first);
  auto kept = on_leader<AgentGetStepResponse>([&](GrpcKvService& at) { return at.agent_get_step(call, step_one); });
  ASSERT_TRUE(kept) << kept.error().error_message();
  EXPECT_TRUE(kept->found());

  auto found = on_leader<AgentGetEdgesResponse>([&](GrpcKvService& at) { return at.agent_get_edges(call, edges); });
  ASSERT_TRUE(found) << found.error().error_message();
  EXPECT_EQ(found->edges_size(), 1);

  AgentBranchPutRequest put;
  put.set_branch_id(forked->branch_id());
  put.set_cf(1);
  put.set_key("k");
  put.set_value("v");
  auto written = on_leader<AgentBranchPutResponse>([&](GrpcKvService& at) { return at.agent_branch_put(call, put); });
  EXPECT_TRUE(written) << written.error().error_message();

  // The version the old leader advanced to 1: a caller that expects 0 has missed that write.
  cas.set_new_value("second");
  auto stale = on_leader<AgentCasPutResponse>([&](GrpcKvService& at) { return at.agent_cas_put(call, cas); });
  ASSERT_TRUE(stale) << stale.error().error_message();
  EXPECT_FALSE(stale->success());
  EXPECT_EQ(stale->actual_seq(), 1u);
}

}  // namespace
}  // namespace zududor::network::service
