// FindSimilarChains: the search over every node, the merge of the hits, and the chain phase on
// the agent node.
#include <cmath>
#include <set>
#include <limits>

#include <gtest/gtest.h>

#include "agent_gateway/agent_fixture.h"

namespace zududor::network::agent_gateway_service::testing {
namespace {

using grpc::StatusCode;

VectorSearchResponse hits(std::vector<std::pair<std::uint64_t, float>> results) {
  VectorSearchResponse response;
  for (const auto& [id, distance] : results) {
    auto* hit = response.add_results();
    hit->set_id(id);
    hit->set_distance(distance);
  }
  return response;
}

// The agent node knows the steps in `known`: their JSON is "step{id}", and a backward walk from
// one yields "walk{id}" and one edge to it.
void know_steps(FakeAgentNode& node, std::set<std::uint64_t> known) {
  node.answer("AgentGetStep", [known](const std::string& bytes) -> std::expected<std::string, grpc::Status> {
    AgentGetStepRequest request;
    request.ParseFromString(bytes);
    AgentGetStepResponse response;
    if (known.contains(request.step_id())) {
      response.set_found(true);
      response.set_step_json(fmt::format("step{}", request.step_id()));
    }
    return response.SerializeAsString();
  });
  node.answer("AgentLocalTraverse", [](const std::string& bytes) -> std::expected<std::string, grpc::Status> {
    AgentLocalTraverseRequest request;
    request.ParseFromString(bytes);
    AgentLocalTraverseResponse response;
    response.add_step_jsons(fmt::format("walk{}:{}:{}", request.start_step_id(), request.direction(), request.max_depth()));
    response.add_edges()->set_peer_step_id(request.start_step_id());
    return response.SerializeAsString();
  });
}

std::vector<std::pair<std::string, float>> anchors(const AgentFindSimilarChainsResponse& response) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& chain : response.chains()) out.emplace_back(chain.anchor_step_json(), chain.distance());
  return out;
}

AgentFindSimilarChainsRequest query(std::uint32_t k, std::uint32_t depth = 2, std::uint32_t ef = 16) {
  AgentFindSimilarChainsRequest request;
  request.add_query_embedding(0.5f);
  request.add_query_embedding(-1.0f);
  request.set_k(k);
  request.set_chain_depth(depth);
  request.set_ef(ef);
  return request;
}

using SimilarChains = AgentGatewayFixture;

TEST_F(SimilarChains, SearchesEveryNodeByIdMergesByDistanceAndExpandsOnTheAgentNode) {
  // Registered 5, 2, 9: searched 2, 5, 9; node 2 is the agent node.
  FakeAgentNode& n5 = add_node(5);
  FakeAgentNode& n2 = add_node(2);
  FakeAgentNode& n9 = add_node(9);
  n5.answer_with("VectorSearch", hits({{50, 0.3f}, {51, 0.9f}}));
  n2.answer_with("VectorSearch", hits({{20, 0.3f}, {21, 0.1f}, {22, 0.8f}}));
  // Node 9 holds no embeddings index: a storage node says so with INTERNAL and its manager's text.
  n9.fail("VectorSearch", grpc::Status(StatusCode::INTERNAL, "vector index '_agent_embeddings' not found"));
  know_steps(n2, {20, 21, 50});  // 22 and 51 are unknown, and 22 is beyond k anyway

  auto call = context();
  const auto answer = service_->find_similar_chains(call, query(4, 3, 7));
  ASSERT_TRUE(answer.has_value()) << answer.error().error_message();
  // Kept: 21 (0.1), 20 (0.3, node 2 first), 50 (0.3), 22 (0.8); 22 has no step: no chain.
  const std::vector<std::pair<std::string, float>> want = {{"step21", 0.1f}, {"step20", 0.3f}, {"step50", 0.3f}};
  EXPECT_EQ(anchors(*answer), want);
  EXPECT_EQ(answer->chains(0).step_jsons(0), "walk21:backward:3");
  EXPECT_EQ(answer->chains(0).edges(0).peer_step_id(), 21u);

  const std::vector<std::string> order = {
      "n2:VectorSearch", "n5:VectorSearch", "n9:VectorSearch",       // search phase, by id
      "n2:AgentGetStep", "n2:AgentLocalTraverse", "n2:AgentGetStep", "n2:AgentLocalTraverse",
      "n2:AgentGetStep", "n2:AgentLocalTraverse", "n2:AgentGetStep"};  // 22: found false
  EXPECT_EQ(log_->summary(), order);
  VectorSearchRequest sent;
  ASSERT_TRUE(sent.ParseFromString(log_->calls().at(0).request));
  EXPECT_EQ(sent.index_name(), "_agent_embeddings");
  EXPECT_EQ(sent.k(), 4u);
  EXPECT_EQ(sent.ef_search(), 7u);
  EXPECT_EQ(std::vector<float>(sent.query().begin(), sent.query().end()), (std::vector<float>{0.5f, -1.0f}));
}

TEST_F(SimilarChains, KeepsDuplicatesSortsNanLastAndAnswersNothingForKZero) {
  FakeAgentNode& n1 = add_node(1);
  FakeAgentNode& n2 = add_node(2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  n1.answer_with("VectorSearch", hits({{7, nan}, {8, 0.4f}}));
  n2.answer_with("VectorSearch", hits({{8, 0.2f}, {9, nan}}));
  know_steps(n1, {7, 8, 9});
  auto call = context();

  const auto all = service_->find_similar_chains(call, query(10));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->chains_size(), 4);
  EXPECT_EQ(anchors(*all)[0], (std::pair<std::string, float>{"step8", 0.2f}));
  EXPECT_EQ(anchors(*all)[1], (std::pair<std::string, float>{"step8", 0.4f}));
  EXPECT_EQ(all->chains(2).anchor_step_json(), "step7");
  EXPECT_TRUE(std::isnan(all->chains(2).distance()));
  EXPECT_EQ(all->chains(3).anchor_step_json(), "step9");

  log_->clear();
  const auto none = service_->find_similar_chains(call, query(0));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->chains_size(), 0);
  EXPECT_EQ(log_->summary(), (std::vector<std::string>{"n1:VectorSearch", "n2:VectorSearch"}));
}

TEST_F(SimilarChains, FailuresEndTheWholeCallWithTheirStatus) {
  auto call = context();
  const auto empty = service_->find_similar_chains(call, query(3));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(empty.error().error_message(), "no data nodes registered");

  FakeAgentNode& n1 = add_node(1);
  FakeAgentNode& n2 = add_node(2);
  n1.answer_with("VectorSearch", hits({{1, 0.1f}, {2, 0.2f}}));
  know_steps(n1, {1, 2});

  // A node that fails its search with anything but NOT_FOUND fails the call, hits or not.
  // Only the missing-index text about "_agent_embeddings" itself means "nothing here".
  for (const std::string text : {"search broke", "vector index 'other' not found"}) {
    n2.fail("VectorSearch", grpc::Status(StatusCode::INTERNAL, text));
    auto failed = service_->find_similar_chains(call, query(2));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(failed.error().error_message(), text);
  }

  // A traversal failure on the last hit discards the chains built before it.
  n2.fail("VectorSearch", grpc::Status(StatusCode::NOT_FOUND, "no index"));
  n1.answer("AgentLocalTraverse", [](const std::string& bytes) -> std::expected<std::string, grpc::Status> {
    AgentLocalTraverseRequest request;
    request.ParseFromString(bytes);
    if (request.start_step_id() == 2) return std::unexpected(grpc::Status(StatusCode::INTERNAL, "walk broke"));
    return AgentLocalTraverseResponse().SerializeAsString();
  });
  auto failed = service_->find_similar_chains(call, query(2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_message(), "walk broke");

  // An unreachable node fails the call with its client's status.
  n2.answer_with("VectorSearch", hits({}));
  register_node(3, "127.0.0.1:1");
  failed = service_->find_similar_chains(call, query(2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace zududor::network::agent_gateway_service::testing
