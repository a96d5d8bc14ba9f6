// Member choice and failover, client cache and the forwarded agent-state methods.
#include <gtest/gtest.h>

#include "agent_gateway/agent_fixture.h"

namespace zududor::network::agent_gateway_service::testing {
namespace {

using grpc::StatusCode;

// Calls each of the fifteen forwarded methods once with a default request.
std::vector<grpc::Status> call_every_forwarded(AgentGatewayService& service, grpc_service::CallContext& call) {
  std::vector<grpc::Status> out;
  const auto record = [&](const auto& result) { out.push_back(result ? grpc::Status::OK : result.error()); };
  record(service.fork(call, {}));
  record(service.merge_branch(call, {}));
  record(service.discard_branch(call, {}));
  record(service.list_branches(call, {}));
  record(service.branch_put(call, {}));
  record(service.branch_get(call, {}));
  record(service.add_step(call, {}));
  record(service.add_edge(call, {}));
  record(service.get_step(call, {}));
  record(service.get_content(call, {}));
  record(service.get_edges(call, {}));
  record(service.traverse(call, {}));
  record(service.cas_put(call, {}));
  record(service.expire_edge(call, {}));
  record(service.edge_history(call, {}));
  return out;
}

using AgentForwarding = AgentGatewayFixture;

TEST_F(AgentForwarding, EmptyCatalogueRefusesEveryMethodAndCreatesNoClient) {
  auto call = context();
  const auto statuses = call_every_forwarded(*service_, call);
  ASSERT_EQ(statuses.size(), 15u);
  for (const auto& status : statuses) {
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "no data nodes registered");
  }
  EXPECT_EQ(service_->clients().size(), 0u);
}

TEST_F(AgentForwarding, NodesOutsideTheAgentGroupAreNeverChosen) {
  register_node(1, "127.0.0.1:1", /*member=*/false);
  auto call = context();
  const auto refused = service_->fork(call, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error().error_message(), "agent state has no group yet: column family cf_system has no shard");
  EXPECT_EQ(service_->clients().size(), 0u);
}

TEST_F(AgentForwarding, EveryMethodGoesToTheRecordedLeaderAtItsAgentPath) {
  for (std::uint64_t id : {7, 3, 12}) add_node(id);
  set_leader(12);
  auto call = context();
  for (const auto& status : call_every_forwarded(*service_, call)) EXPECT_TRUE(status.ok()) << status.error_message();
  const std::vector<std::string> want = {
      "n12:AgentFork",     "n12:AgentMergeBranch", "n12:AgentDiscardBranch", "n12:AgentListBranches",
      "n12:AgentBranchPut", "n12:AgentBranchGet",   "n12:AgentAddStep",       "n12:AgentAddEdge",
      "n12:AgentGetStep",  "n12:AgentGetContent",  "n12:AgentGetEdges",      "n12:AgentLocalTraverse",
      "n12:AgentCasPut",   "n12:AgentExpireEdge",  "n12:AgentEdgeHistory"};
  EXPECT_EQ(log_->summary(), want);
  // Cached under the address behind "http://", one entry for all of them.
  EXPECT_EQ(service_->clients().size(), 1u);
  EXPECT_TRUE(service_->clients().contains("http://" + state_.nodes[12].data_addr));
}

TEST_F(AgentForwarding, RequestsAnswersAndNodeStatusesPassUnchangedAndCallerMetadataStaysBehind) {
  FakeAgentNode& node = add_node(1);
  AgentCasPutResponse stale;
  stale.set_success(false);
  stale.set_actual_seq(41);
  node.answer_with("AgentCasPut", stale);
  node.fail("AgentMergeBranch", grpc::Status(StatusCode::INTERNAL, "InvalidArgument(\"branch 9 not found\")"));

  auto call = context({{"authorization", "Bearer secret"}, {"x-trace", "t1"}});
  AgentCasPutRequest cas;
  cas.set_cf(2);
  cas.set_key(std::string("k\0ey", 4));
  cas.set_expected_seq(40);
  cas.set_new_value("v");
  const auto answered = service_->cas_put(call, cas);
  ASSERT_TRUE(answered.has_value()) << answered.error().error_message();
  EXPECT_EQ(answered->SerializeAsString(), stale.SerializeAsString());

  AgentMergeBranchRequest merge;
  merge.set_branch_id(9);
  const auto merged = service_->merge_branch(call, merge);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(merged.error().error_message(), "InvalidArgument(\"branch 9 not found\")");

  const auto calls = log_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, cas.SerializeAsString());
  EXPECT_EQ(calls[1].request, merge.SerializeAsString());
  for (const auto& received : calls) {
    EXPECT_EQ(received.metadata.count("authorization"), 0u);
    EXPECT_EQ(received.metadata.count("x-trace"), 0u);
  }
}

TEST_F(AgentForwarding, TraverseConvertsItsMessagesFieldForField) {
  FakeAgentNode& node = add_node(1);
  AgentLocalTraverseResponse walked;
  walked.add_step_jsons("{\"id\":1}");
  walked.add_step_jsons("{\"id\":2}");
  auto* edge = walked.add_edges();
  edge->set_peer_step_id(2);
  edge->set_edge_type("Triggers");
  edge->set_props("p");
  node.answer_with("AgentLocalTraverse", walked);

  auto call = context();
  AgentTraverseRequest request;
  request.set_start_step_id(5);
  request.set_direction("sideways");  // not checked here: the node decides
  request.set_max_depth(3);
  const auto answer = service_->traverse(call, request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->SerializeAsString(), walked.SerializeAsString());
  AgentLocalTraverseRequest sent;
  ASSERT_TRUE(sent.ParseFromString(log_->calls().at(0).request));
  EXPECT_EQ(sent.start_step_id(), 5u);
  EXPECT_EQ(sent.direction(), "sideways");
  EXPECT_EQ(sent.max_depth(), 3u);
}

// What the member asked first answers decides whether another member is asked: only answers
// that show the member did nothing send the call on. Members 1 (the recorded leader), 2 and 3.
TEST_F(AgentForwarding, OnlyAnswersThatShowNothingWasDoneGoToAnotherMember) {
  FakeAgentNode& n1 = add_node(1);
  add_node(2);
  FakeAgentNode& n3 = add_node(3);
  struct Case {
    grpc::Status first;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      // Refusals that name the leader: straight to it.
      {{StatusCode::UNAVAILABLE, "not leader, hint: " + raft_addr(3)}, {"n1:AgentFork", "n3:AgentFork"}},
      {{StatusCode::INTERNAL, "Other(\"not leader, hint: http://" + raft_addr(3) + "\")"}, {"n1:AgentFork", "n3:AgentFork"}},
      // Refusals that name none, or a node outside the group: the next member by id.
      {{StatusCode::UNAVAILABLE, "not leader, hint: unknown"}, {"n1:AgentFork", "n2:AgentFork"}},
      {{StatusCode::UNAVAILABLE, "not leader, hint: elsewhere:9"}, {"n1:AgentFork", "n2:AgentFork"}},
      {{StatusCode::UNAVAILABLE, "agent group is not open on this node"}, {"n1:AgentFork", "n2:AgentFork"}},
      {{StatusCode::UNAVAILABLE, "leadership lost"}, {"n1:AgentFork", "n2:AgentFork"}},
      // A write the member may have applied, or a refusal of the request itself: the caller's.
      {{StatusCode::INTERNAL, "Other(\"leadership lost\")"}, {"n1:AgentFork"}},
      {{StatusCode::UNAVAILABLE, "Socket closed"}, {"n1:AgentFork"}},
      {{StatusCode::INTERNAL, "InvalidArgument(\"parent branch 4 not found\")"}, {"n1:AgentFork"}},
      {{StatusCode::INVALID_ARGUMENT, "key \"_branch/not leader, hint: x\" is under the reserved prefix \"_branch/\""},
       {"n1:AgentFork"}},
  };
  for (const Case& c : cases) {
    service_ = std::make_shared<AgentGatewayService>(metadata_);  // nothing remembered
    log_->clear();
    n1.fail("AgentFork", c.first);
    auto call = context();
    const auto answer = service_->fork(call, {});
    EXPECT_EQ(log_->summary(), c.calls) << c.first.error_message();
    if (c.calls.size() == 1) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().error_message(), c.first.error_message());
    } else {
      EXPECT_TRUE(answer.has_value()) << c.first.error_message();
    }
  }

  // The member that answered is asked first from then on.
  n1.fail("AgentFork", grpc::Status(StatusCode::UNAVAILABLE, "not leader, hint: " + raft_addr(3)));
  log_->clear();
  auto call = context();
  ASSERT_TRUE(service_->fork(call, {}).has_value());
  ASSERT_TRUE(service_->list_branches(call, {}).has_value());
  EXPECT_EQ(log_->summary(), (std::vector<std::string>{"n1:AgentFork", "n3:AgentFork", "n3:AgentListBranches"}));
  n3.fail("AgentListBranches", grpc::Status(StatusCode::INTERNAL, "broken"));
  EXPECT_EQ(service_->list_branches(call, {}).error().error_message(), "broken");
}

TEST_F(AgentForwarding, AGroupWithoutAnAnsweringMemberIsTriedForSomeRoundsThenGivesUp) {
  FakeAgentNode& n1 = add_node(1);
  FakeAgentNode& n2 = add_node(2);
  register_node(3, "127.0.0.1:1");  // nothing listens there
  // Each names the other as its leader, as members in the middle of an election may.
  n1.fail("AgentAddStep", grpc::Status(StatusCode::UNAVAILABLE, "not leader, hint: " + raft_addr(2)));
  n2.fail("AgentAddStep", grpc::Status(StatusCode::UNAVAILABLE, "not leader, hint: " + raft_addr(1)));
  auto call = context();
  const auto answer = service_->add_step(call, {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_code(), StatusCode::UNAVAILABLE);
  // Every member once per round: a hint to a member already asked in the round is not followed.
  std::vector<std::string> round = {"n1:AgentAddStep", "n2:AgentAddStep"};
  std::vector<std::string> want;
  for (int i = 0; i < AgentGatewayService::kAgentRounds; ++i) want.insert(want.end(), round.begin(), round.end());
  EXPECT_EQ(log_->summary(), want);
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400),
                                                milliseconds(800)}));
  // The unreachable member's client was dropped, so its next call connects afresh.
  EXPECT_FALSE(service_->clients().contains("http://127.0.0.1:1"));
}

TEST_F(AgentForwarding, AddressesAreNormalizedAndAnUnparsableOneIsNeverCached) {
  register_node(4, "https://agents.example:7379");
  EXPECT_EQ(service_->agent_members().value(), std::vector<std::string>{"https://agents.example:7379"});
  register_node(1, "local host:1");
  auto call = context();
  const auto refused = service_->fork(call, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error().error_message(), "cannot connect to http://local host:1: invalid uri character");
  EXPECT_EQ(service_->clients().size(), 0u);
}

// A call that finds no node to connect to goes on to the next member. (One cut off on a
// connection that was open when its node stopped may have been applied: it is the caller's.)
TEST_F(AgentForwarding, AStoppedMemberHandsItsCallsToTheNextOne) {
  add_node(1);
  add_node(2);
  auto call = context();
  nodes_.erase(nodes_.begin());  // node 1, the recorded leader, stops before any call reached it
  const auto forked = service_->fork(call, {});
  ASSERT_TRUE(forked.has_value()) << forked.error().error_message();
  ASSERT_TRUE(service_->list_branches(call, {}).has_value());
  EXPECT_EQ(log_->summary(), (std::vector<std::string>{"n2:AgentFork", "n2:AgentListBranches"}));
}

}  // namespace
}  // namespace zududor::network::agent_gateway_service::testing
