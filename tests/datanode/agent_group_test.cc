// The agent group of a shard-mode cluster, its members hosted by storage-node engines of one
// process, each with its Raft and data-plane services on a fixed loopback port: the agent state
// is replicated over the members of cf_system's first shard, survives the loss of its leader,
// comes back whole on a restarted member, and lives where no client write reaches it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>
#include <thread>

#include "agent/causal/edge.h"
#include "common/free_port.h"
#include "db/db_test_util.h"
#include "engine/shard/agent_placement.h"
#include "fake_catalogue.h"
#include "network/grpc_service/configured_server.h"
#include "network/service/grpc_shard_kv_service.h"
#include "util/coding.h"

namespace zududor::datanode_testing {
namespace {

using db::testing::wait_until;
using engine::shard::ShardEngine;
using grpc::StatusCode;
using network::service::GrpcShardKvService;

template <class M>
using RpcResult = network::grpc_service::RpcResult<M>;

constexpr std::uint64_t kSystemShard = 1;
constexpr std::uint64_t kUserShard = 2;

std::string step_key(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

// One storage node: its engine and its services, on ports that stay the same across restarts.
class Node {
 public:
  Node(std::uint64_t id, std::filesystem::path dir, std::shared_ptr<FakeCatalogue> catalogue)
      : id_(id), dir_(std::move(dir)), catalogue_(std::move(catalogue)), port_(test_support::free_port()) {}
  ~Node() { stop(); }

  // Starts the engine over the node's folder, opens the shards placed here and the agent group.
  void start() {
    engine::shard::ShardEngineOptions options;
    // Elections a loaded machine (or a sanitizer build) can hold.
    options.raft_defaults.election_timeout_min_ms = 400;
    options.raft_defaults.election_timeout_max_ms = 800;
    engine_ = ShardEngine::create(id_, dir_, catalogue_, options);
    service_ = std::make_shared<GrpcShardKvService>(engine_);
    auto server = network::grpc_service::configured_server();
    ASSERT_TRUE(server.add_service(network::shard_raft_service::GrpcShardRaftService::into_server(engine_->raft_service())));
    auto started = server.start(fmt::format("127.0.0.1:{}", port_));
    ASSERT_TRUE(started) << started.error();
    running_ = std::move(*started);
    for (const ShardInfo& shard : catalogue_->get_all_shards()) {
      if (std::find(shard.replicas.begin(), shard.replicas.end(), id_) != shard.replicas.end()) {
        ASSERT_TRUE(engine_->open_shard(shard));
      }
    }
    engine_->open_agent_group();
  }
  void stop() {
    if (!engine_) return;
    service_.reset();
    engine_->shutdown();
    engine_.reset();
    if (running_) running_->shutdown();  // not started when start() failed on the server
    running_.reset();
  }

  bool running() const { return engine_ != nullptr; }
  std::string raft_addr() const { return fmt::format("127.0.0.1:{}", port_); }
  ShardEngine& engine() { return *engine_; }
  GrpcShardKvService& service() { return *service_; }
  bool leads() const {
    const auto group = engine_ ? engine_->agent_group() : nullptr;
    return group && group->raft().is_leader();
  }

 private:
  std::uint64_t id_;
  std::filesystem::path dir_;
  std::shared_ptr<FakeCatalogue> catalogue_;
  int port_;
  std::shared_ptr<ShardEngine> engine_;
  std::shared_ptr<GrpcShardKvService> service_;
  std::unique_ptr<network::grpc_service::RunningServer> running_;
};

class AgentGroupTest : public ::testing::Test {
 protected:
  // `count` nodes registered, cf_system's and cf_user's first shards on all of them, each
  // node started.
  void start_cluster(std::uint64_t count) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= count; ++id) {
      nodes.push_back(std::make_unique<Node>(id, dir / fmt::format("node{}", id), catalogue));
      catalogue->add_node(id, nodes.back()->raft_addr());
      ids.push_back(id);
    }
    catalogue->add_shard(kSystemShard, ids, "", "", "cf_system");
    catalogue->add_shard(kUserShard, ids, "", "", "cf_user");
    for (auto& node : nodes) ASSERT_NO_FATAL_FAILURE(node->start());
  }

  // The running node whose member leads the agent group, once one does; when none does
  // within the wait, the test fails with an exception that says so.
  Node& leader() {
    Node* found = nullptr;
    wait_until([&] {
      for (auto& node : nodes) {
        if (node->running() && node->leads()) found = node.get();
      }
      return found != nullptr;
    });
    if (found == nullptr) throw std::runtime_error("no running member leads the agent group");
    return *found;
  }

  // A write as a client makes it: to the member that leads, again to the next leader while
  // members refuse it ("not leader"), which they do before anything is written.
  template <class Response, class Call>
  RpcResult<Response> write(Call call) {
    RpcResult<Response> answer = std::unexpected(grpc::Status(StatusCode::UNAVAILABLE, "no leader"));
    wait_until([&] {
      answer = call(leader().service());
      return answer || answer.error().error_message().find("not leader") == std::string::npos;
    });
    return answer;
  }

  std::uint64_t add_step(const std::string& content) {
    AgentAddStepRequest request;
    request.set_agent_id("agent");
    request.set_step_type("Think");
    request.set_content(content);
    auto added = write<AgentAddStepResponse>([&](GrpcShardKvService& s) { return s.agent_add_step(call, request); });
    EXPECT_TRUE(added) << added.error().error_message();
    return added ? added->step_id() : 0;
  }

  db::testing::TempDir dir;
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
  std::vector<std::unique_ptr<Node>> nodes;
  network::grpc_service::CallContext call{{}, "test", {}};
};

TEST_F(AgentGroupTest, SurvivesTheLossOfItsLeaderAndARestartedMemberCatchesUp) {
  ASSERT_NO_FATAL_FAILURE(start_cluster(3));
  const std::uint64_t first = add_step("first");
  const std::uint64_t second = add_step("second");
  ASSERT_LT(first, second);
  AgentAddEdgeRequest edge;
  edge.set_src_step_id(first);
  edge.set_dst_step_id(second);
  edge.set_edge_type("Triggers");
  edge.set_valid_from(1000);
  ASSERT_TRUE(write<AgentAddEdgeResponse>([&](auto& s) { return s.agent_add_edge(call, edge); }));
  AgentForkRequest fork;
  fork.set_label("plan");
  auto forked = write<AgentForkResponse>([&](auto& s) { return s.agent_fork(call, fork); });
  ASSERT_TRUE(forked) << forked.error().error_message();
  AgentCasPutRequest cas;
  cas.set_cf(1);
  cas.set_key("cas-key");
  cas.set_new_value("first");
  auto swapped = write<AgentCasPutResponse>([&](auto& s) { return s.agent_cas_put(call, cas); });
  ASSERT_TRUE(swapped && swapped->success()) << (swapped ? "mismatch" : swapped.error().error_message());

  // A member that does not lead refuses writes before looking at them, naming the leader (a
  // leader refuses this request for its empty step type), and every member answers reads with
  // what the group acknowledged.
  RpcResult<AgentAddStepResponse> refused = AgentAddStepResponse();
  ASSERT_TRUE(wait_until([&] {
    Node& lead = leader();
    refused = (&lead == nodes[0].get() ? nodes[1] : nodes[0])->service().agent_add_step(call, AgentAddStepRequest());
    return !refused && refused.error().error_code() == StatusCode::UNAVAILABLE;
  }));
  EXPECT_TRUE(refused.error().error_message().starts_with("not leader, hint: ")) << refused.error().error_message();
  AgentGetEdgesRequest edges;
  edges.set_step_id(first);
  edges.set_direction("forward");
  for (auto& node : nodes) {
    auto seen = node->service().agent_get_edges(call, edges);
    ASSERT_TRUE(seen) << seen.error().error_message();
    ASSERT_EQ(seen->edges_size(), 1);
    EXPECT_EQ(seen->edges(0).peer_step_id(), second);
  }

  // The leader goes; the others elect one that continues from what the old one wrote.
  Node& lead = leader();
  lead.stop();
  const std::uint64_t third = add_step("third");
  EXPECT_GT(third, second);  // an id handed out again would overwrite that step
  AgentBranchPutRequest put;
  put.set_branch_id(forked->branch_id());
  put.set_cf(1);
  put.set_key("k");
  put.set_value("v");
  EXPECT_TRUE(write<AgentBranchPutResponse>([&](auto& s) { return s.agent_branch_put(call, put); }));
  cas.set_new_value("second");
  auto stale = write<AgentCasPutResponse>([&](auto& s) { return s.agent_cas_put(call, cas); });
  ASSERT_TRUE(stale) << stale.error().error_message();
  EXPECT_FALSE(stale->success());
  EXPECT_EQ(stale->actual_seq(), 1u);

  // The old leader comes back and catches up: its reads wait for what the group committed.
  ASSERT_NO_FATAL_FAILURE(lead.start());
  for (const auto& [id, content] : std::vector<std::pair<std::uint64_t, std::string>>{
           {first, "first"}, {second, "second"}, {third, "third"}}) {
    AgentGetContentRequest get;
    get.set_step_id(id);
    RpcResult<AgentGetContentResponse> got = std::unexpected(grpc::Status());
    // Until the restarted member has heard from the leader, its barrier has no index to wait for.
    ASSERT_TRUE(wait_until([&] { return (got = lead.service().agent_get_content(call, get)).has_value(); }))
        << got.error().error_message();
    EXPECT_TRUE(got->found());
    EXPECT_EQ(got->content(), content);
  }
  auto listed = lead.service().agent_list_branches(call, {});
  ASSERT_TRUE(listed) << listed.error().error_message();
  ASSERT_EQ(listed->branches_size(), 1);
  AgentBranchGetRequest branch_get;
  branch_get.set_branch_id(forked->branch_id());
  branch_get.set_cf(1);
  branch_get.set_key("k");
  auto branch_value = lead.service().agent_branch_get(call, branch_get);
  ASSERT_TRUE(branch_value) << branch_value.error().error_message();
  EXPECT_EQ(branch_value->value(), "v");
}

// Keys and values a client chooses, at the very bytes under which the agent keeps its steps,
// contents and edges: written through the key-value path and through the agent's own
// compare-and-set and branch writes. None of them reads as the agent's records, before or after
// a restart, and the node opens.
TEST_F(AgentGroupTest, ClientWritesNeverReachTheAgentsRecords) {
  nodes.push_back(std::make_unique<Node>(1, dir / "node1", catalogue));
  catalogue->add_node(1, nodes[0]->raft_addr());
  ASSERT_NO_FATAL_FAILURE(nodes[0]->start());
  GrpcShardKvService& before = nodes[0]->service();
  // No member here before the catalogue places the group.
  auto absent = before.agent_list_branches(call, {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(absent.error().error_message(), engine::shard::kAgentGroupNotOpen);
  nodes[0]->stop();
  catalogue->add_shard(kSystemShard, {1}, "", "", "cf_system");
  catalogue->add_shard(kUserShard, {1}, "", "", "cf_user");
  ASSERT_NO_FATAL_FAILURE(nodes[0]->start());

  const std::uint64_t step = add_step("the agent's content");
  const std::uint64_t next = add_step("next");
  AgentAddEdgeRequest edge;
  edge.set_src_step_id(step);
  edge.set_dst_step_id(next);
  edge.set_edge_type("Informs");
  edge.set_valid_from(5);
  ASSERT_TRUE(write<AgentAddEdgeResponse>([&](auto& s) { return s.agent_add_edge(call, edge); }));

  const std::string forged_step = R"({"id":3,"agent_id":"intruder","step_type":"Act","timestamp":1,)"
                                  R"("branch_id":0,"embedding_id":null,"metadata":[]})";
  const std::string forward = agent::causal::forward_edge_key(next, agent::causal::CausalEdgeType::Triggers, step, 9);
  const std::string reverse = agent::causal::reverse_edge_key(next, agent::causal::CausalEdgeType::Triggers, step, 9);
  const std::string edge_value = agent::causal::encode_edge_value(0, "forged");
  // Each (family, key, value) the agent's layout in a shared family would have read as its own.
  const std::vector<std::tuple<std::uint32_t, std::string, std::string>> hostile = {
      {0, step_key(step), "\xff not json"},
      {0, step_key(3), forged_step},
      {1, step_key(step), "intruder's content"},
      {0, forward, edge_value},
      {1, reverse, edge_value},
      {0, step_key(next), std::string(1, '\0')},
  };
  ShardEngine& engine = nodes[0]->engine();
  for (const auto& [cf, key, value] : hostile) {
    ASSERT_TRUE(engine.put(cf, key, value));
    AgentCasPutRequest cas;
    cas.set_cf(cf);
    cas.set_key(key);
    cas.set_new_value(value);
    auto probe = nodes[0]->service().agent_cas_put(call, cas);  // learns the version
    ASSERT_TRUE(probe) << probe.error().error_message();
    if (!probe->success()) {
      cas.set_expected_seq(probe->actual_seq());
      auto swapped = nodes[0]->service().agent_cas_put(call, cas);
      ASSERT_TRUE(swapped && swapped->success());
    }
  }
  const auto check = [&](GrpcShardKvService& service) {
    AgentGetStepRequest get;
    get.set_step_id(step);
    auto own = service.agent_get_step(call, get);
    ASSERT_TRUE(own) << own.error().error_message();
    ASSERT_TRUE(own->found());
    EXPECT_NE(own->step_json().find("\"agent_id\":\"agent\""), std::string::npos) << own->step_json();
    get.set_step_id(3);
    auto forged = service.agent_get_step(call, get);
    ASSERT_TRUE(forged) << forged.error().error_message();
    EXPECT_FALSE(forged->found()) << forged->step_json();
    AgentGetContentRequest content;
    content.set_step_id(step);
    auto kept = service.agent_get_content(call, content);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->content(), "the agent's content");
    AgentGetEdgesRequest edges;
    edges.set_step_id(next);
    edges.set_direction("forward");
    auto out_of_next = service.agent_get_edges(call, edges);
    ASSERT_TRUE(out_of_next);
    EXPECT_EQ(out_of_next->edges_size(), 0);
    AgentLocalTraverseRequest walk;
    walk.set_start_step_id(step);
    walk.set_direction("both");
    walk.set_max_depth(3);
    auto walked = service.agent_local_traverse(call, walk);
    ASSERT_TRUE(walked) << walked.error().error_message();
    EXPECT_EQ(walked->step_jsons_size(), 2);
  };
  ASSERT_NO_FATAL_FAILURE(check(nodes[0]->service()));

  // The families of the agent's records take no client write at all.
  for (std::uint32_t cf = 2; cf <= 5; ++cf) {
    AgentCasPutRequest cas;
    cas.set_cf(cf);
    cas.set_key(step_key(step));
    cas.set_new_value("x");
    auto refused = nodes[0]->service().agent_cas_put(call, cas);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().error_message(), fmt::format("column family {} holds the agent's own records", cf));
    AgentForkRequest fork;
    auto branch = nodes[0]->service().agent_fork(call, fork);
    ASSERT_TRUE(branch);
    AgentBranchPutRequest put;
    put.set_branch_id(branch->branch_id());
    put.set_cf(cf);
    put.set_key(step_key(step));
    put.set_value("x");
    EXPECT_EQ(nodes[0]->service().agent_branch_put(call, put).error().error_code(), StatusCode::INVALID_ARGUMENT);
  }

  nodes[0]->stop();
  ASSERT_NO_FATAL_FAILURE(nodes[0]->start());
  ASSERT_TRUE(wait_until([&] { return nodes[0]->leads(); }));
  ASSERT_NO_FATAL_FAILURE(check(nodes[0]->service()));
}

}  // namespace
}  // namespace zududor::datanode_testing
