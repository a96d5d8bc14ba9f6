// Node choice, client cache and the forwarded agent-state methods.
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

TEST_F(AgentForwarding, EveryMethodGoesToTheLowestNodeIdAtItsAgentPath) {
  for (std::uint64_t id : {7, 3, 12}) add_node(id);
  auto call = context();
  for (const auto& status : call_every_forwarded(*service_, call)) EXPECT_TRUE(status.ok()) << status.error_message();
  const std::vector<std::string> want = {
      "n3:AgentFork",     "n3:AgentMergeBranch", "n3:AgentDiscardBranch", "n3:AgentListBranches",
      "n3:AgentBranchPut", "n3:AgentBranchGet",   "n3:AgentAddStep",       "n3:AgentAddEdge",
      "n3:AgentGetStep",  "n3:AgentGetContent",  "n3:AgentGetEdges",      "n3:AgentLocalTraverse",
      "n3:AgentCasPut",   "n3:AgentExpireEdge",  "n3:AgentEdgeHistory"};
  EXPECT_EQ(log_->summary(), want);
  // Cached under the address behind "http://", one entry for all of them.
  EXPECT_EQ(service_->clients().size(), 1u);
  EXPECT_TRUE(service_->clients().contains("http://" + state_.nodes[3].data_addr));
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

TEST_F(AgentForwarding, ALowerIdThatRegistersLaterTakesOverAndTheCacheKeepsBoth) {
  add_node(5);
  auto call = context();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(service_->fork(call, {}).has_value());
  EXPECT_EQ(service_->clients().size(), 1u);
  add_node(2);
  ASSERT_TRUE(service_->fork(call, {}).has_value());
  EXPECT_EQ(log_->summary().back(), "n2:AgentFork");
  EXPECT_EQ(service_->clients().size(), 2u);
}

TEST_F(AgentForwarding, AddressesAreNormalizedAndAnUnparsableOneIsNeverCached) {
  register_node(4, "https://agents.example:7379");
  EXPECT_EQ(service_->pick_agent_node().value(), "https://agents.example:7379");
  register_node(1, "local host:1");
  auto call = context();
  const auto refused = service_->fork(call, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error().error_message(), "cannot connect to http://local host:1: invalid uri character");
  EXPECT_EQ(service_->clients().size(), 0u);
}

TEST_F(AgentForwarding, AStoppedNodeAnswersUnavailableAndItsCachedClientStays) {
  add_node(1);
  auto call = context();
  ASSERT_TRUE(service_->list_branches(call, {}).has_value());
  nodes_.clear();  // the node stops
  const auto down = service_->list_branches(call, {});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(service_->clients().size(), 1u);
}

}  // namespace
}  // namespace zududor::network::agent_gateway_service::testing
