// Vector search through the gateway: which nodes are asked and for how many hits, the merge of
// their lists, and that no answer looks complete without a node.
#include <gtest/gtest.h>

#include <set>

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

// Vectors written before an index was trained stay on the nodes their ids placed them on;
// after training they must still be found, wherever the centroids now send new vectors.
TEST_F(VectorSearchTest, CentroidIndexFindsVectorsPlacedBeforeTraining) {
  for (std::uint64_t id : {1, 2, 3}) add_vector_node(id);
  set_index(index("ivf", {1, 2, 3}, VectorIndexType::IvfPq, 2));
  for (std::uint64_t id = 0; id < 6; ++id) {
    VectorPutRequest r;
    r.set_index_name("ivf");
    r.set_vector_id(id);
    r.add_vector(12.0f + static_cast<float>(id));
    r.add_vector(12.0f);
    auto call = context();
    ASSERT_TRUE(gateway_->vector_put(call, r).has_value());
  }
  ASSERT_TRUE(vnode(3).holds("ivf", 2));  // placed by id: 2 mod 3

  // Trained: the centroid nearest to every stored vector is assigned to node 1 alone.
  set_index(index("ivf", {1, 2, 3}, VectorIndexType::IvfPq, 2, {0, 0, 10, 10, 20, 20, 30, 30}, {3, 1, 1, 2}, 1));
  auto found = search("ivf", 6, {12, 12});
  ASSERT_TRUE(found.has_value()) << found.error().error_message();
  std::set<std::uint64_t> ids;
  for (const auto& [id, distance] : hits(*found)) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  for (std::uint64_t node : {1, 2, 3}) EXPECT_EQ(asked_k(node), 18u) << node;
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
