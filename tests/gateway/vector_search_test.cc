// Vector search through the gateway: which nodes are asked and for how many hits, the merge of
// their lists, and that no answer looks complete without a node.
#include <gtest/gtest.h>

#include "gateway/vector_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

using metadata::VectorIndexType;
using Hits = std::vector<std::pair<std::uint64_t, float>>;

class VectorSearchTest : public VectorFixture {
 protected:
  RpcResult<VectorSearchResponse> search(const std::string& name, std::uint32_t k, std::vector<float> query = {0, 0},
                                         CallContext* call = nullptr) {
    VectorSearchRequest r;
    r.set_index_name(name);
    for (float x : query) r.add_query(x);
    r.set_k(k);
    r.set_ef_search(77);
    CallContext local = context();
    return gateway_->vector_search(call ? *call : local, r);
  }
  static Hits hits(const VectorSearchResponse& r) {
    Hits out;
    for (const auto& h : r.results()) out.emplace_back(h.id(), h.distance());
    return out;
  }
  std::uint32_t asked_k(std::uint64_t node) {
    const auto asks = vnode(node).received("vector_search");
    return asks.empty() ? 0 : asks.back().k;
  }
};

TEST_F(VectorSearchTest, MergesNearestFirstWithoutDuplicates) {
  for (std::uint64_t id : {1, 2, 3}) add_vector_node(id);
  set_index(index("emb", {2, 1, 3}));
  vnode(1).set_search_hits({{7, 0.1f}, {9, 0.5f}});
  vnode(2).set_search_hits({{7, 0.1f}, {3, 0.2f}, {4, 0.5f}});
  vnode(3).set_search_hits({{8, 0.5f}});
  auto three = search("emb", 3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(hits(*three), (Hits{{7, 0.1f}, {3, 0.2f}, {9, 0.5f}}));
  // Equal distances: the earlier node first (9 of node 1, 4 of node 2, 8 of node 3).
  EXPECT_EQ(hits(*search("emb", 10)), (Hits{{7, 0.1f}, {3, 0.2f}, {9, 0.5f}, {4, 0.5f}, {8, 0.5f}}));
  // k 0 still asks the nodes, and answers nothing.
  EXPECT_TRUE(search("emb", 0)->results().empty());
  EXPECT_EQ(vnode(3).received("vector_search").size(), 3u);
}

// Each vector is kept on one node: a search without a node's hits would look complete while
// missing every vector of that node.
TEST_F(VectorSearchTest, ASearchWithoutANodeFailsNamingIt) {
  for (std::uint64_t id : {1, 2, 3}) add_vector_node(id);
  set_index(index("emb", {1, 2, 3}));
  vnode(1).set_search_hits({{1, 0.3f}});
  vnode(3).set_search_hits({{3, 0.1f}});
  vnode(2).fail_all(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  auto missing = search("emb", 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(missing.error().error_message(), "vector_search: node 2 did not answer: connection refused");

  vnode(3).fail_all(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"));
  auto two = search("emb", 5);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(two.error().error_message(),
            "vector_search: node 2 did not answer: connection refused; node 3 did not answer: too slow");

  // Nodes that answer with a refusal: the first one's, unchanged.
  vnode(2).fail_all(grpc::Status(grpc::StatusCode::INTERNAL, "vector index 'emb' not found"));
  vnode(3).fail_with(nullptr);
  auto refused = search("emb", 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.error().error_message(), "vector index 'emb' not found");

  vnode(2).fail_with(nullptr);
  auto whole = search("emb", 5);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(hits(*whole), (Hits{{3, 0.1f}, {1, 0.3f}}));

  // An index that lists no nodes has nothing to find: an empty answer, no error.
  set_index(index("bare", {}));
  auto empty = search("bare", 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->results().empty());
}

TEST_F(VectorSearchTest, AsksForMoreHitsFromApproximateKinds) {
  for (std::uint64_t id : {1, 2}) add_vector_node(id);
  set_index(index("hnsw", {1, 2}, VectorIndexType::Hnsw));
  set_index(index("sq", {1, 2}, VectorIndexType::SqHnsw));
  ASSERT_TRUE(search("hnsw", 5).has_value());
  EXPECT_EQ(asked_k(1), 5u);
  ASSERT_TRUE(search("sq", 5).has_value());
  EXPECT_EQ(asked_k(2), 15u);
  ASSERT_TRUE(search("sq", 2000000000).has_value());
  EXPECT_EQ(asked_k(1), 4294967295u);
  ASSERT_TRUE(search("unknown", 5).has_value());
  EXPECT_EQ(asked_k(2), 5u);
  EXPECT_EQ(vnode(1).received("vector_search").back().index_name, "unknown");
}

TEST_F(VectorSearchTest, CentroidIndexAsksTheNodesOfTheNearestCentroids) {
  for (std::uint64_t id : {1, 2, 3}) add_vector_node(id);
  // Centroids (0,0) (10,10) (20,20) (30,30) on nodes 3, 1, 1, 2.
  set_index(index("ivf", {1, 2, 3}, VectorIndexType::IvfPq, 2, {0, 0, 10, 10, 20, 20, 30, 30}, {3, 1, 1, 2}, 3));
  vnode(1).set_search_hits({{11, 1.0f}});
  vnode(3).set_search_hits({{33, 1.0f}});
  // Nearest centroids to (12,12): 1, 2, 0 -> nodes 1, 1, 3: node 1 once, before node 3.
  auto found = search("ivf", 4, {12, 12});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(hits(*found), (Hits{{11, 1.0f}, {33, 1.0f}}));
  EXPECT_EQ(vnode(1).received("vector_search").size(), 1u);
  EXPECT_EQ(vnode(2).received("vector_search").size(), 0u);
  EXPECT_EQ(asked_k(3), 12u);

  // An assigned node that is not registered fails the search before any node is asked.
  set_index(index("ghost", {1, 5}, VectorIndexType::IvfPq, 2, {0, 0}, {5}, 1));
  auto ghost = search("ghost", 4);
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(ghost.error().error_message(), "node 5 not registered");
  EXPECT_EQ(vnode(1).received("vector_search").size(), 1u);
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
