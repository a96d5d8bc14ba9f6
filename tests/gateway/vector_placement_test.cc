// Where the gateway places the vectors of an index: by nearest coarse centroid for the IVF
// kinds with centroids, by vector id otherwise.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "gateway/vector_fixture.h"
#include "network/gateway_service/vector_placement.h"

namespace zududor::network::gateway_service::testing {
namespace {

using metadata::VectorIndexType;

class VectorPlacementTest : public VectorFixture {
 protected:
  void SetUp() override {
    VectorFixture::SetUp();
    for (std::uint64_t id : {1, 2, 3, 7, 8, 9}) register_node(id);
  }
  // The node id node_for_vector picks, or the status text.
  std::string place(std::string_view name, std::uint64_t id, std::optional<std::vector<float>> vector) {
    std::optional<std::span<const float>> span;
    if (vector) span = std::span<const float>(*vector);
    auto node = gateway_->node_for_vector(name, id, span);
    if (!node) return fmt::format("{} {}", static_cast<int>(node.error().error_code()), node.error().error_message());
    EXPECT_EQ(node->second, fmt::format("http://10.0.0.{}:7379", node->first));
    return std::to_string(node->first);
  }
};

TEST_F(VectorPlacementTest, NearestCentroidOrVectorId) {
  const std::vector<float> centroids = {0, 0, 10, 10, 20, 20};
  set_index(index("ivf", {9, 8, 7}, VectorIndexType::IvfPq, 2, centroids, {7, 8, 9}));
  set_index(index("short", {9, 8, 7}, VectorIndexType::IvfSq, 2, centroids, {7, 8}));
  set_index(index("hnsw", {3, 1, 2}, VectorIndexType::Hnsw, 2, centroids, {7, 8, 9}));
  set_index(index("flat", {3, 1, 2}, VectorIndexType::IvfPq, 2, {}, {7, 8, 9}));
  set_index(index("dim0", {3, 1, 2}, VectorIndexType::SpfreshLsmPq, 0, centroids, {7, 8, 9}));
  set_index(index("gone", {1, 5}, VectorIndexType::Hnsw));
  set_index(index("outside", {3, 1, 2}, VectorIndexType::IvfPq, 2, centroids, {7, 8, 9}));
  set_index(index("ghost", {3, 5}, VectorIndexType::IvfPq, 2, centroids, {7, 5, 9}));
  set_index(index("empty", {}, VectorIndexType::Hnsw));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint64_t id;
    std::optional<std::vector<float>> vector;
    std::string want;
  } cases[] = {
      {"ivf", 4, std::vector<float>{19, 21}, "9"},
      {"ivf", 4, std::vector<float>{5, 5}, "7"},         // between centroids 0 and 1: the lower
      {"ivf", 4, std::vector<float>{19, 21, 500}, "9"},  // components past dim are ignored
      {"ivf", 4, std::vector<float>{}, "7"},             // an empty vector: centroid 0
      {"ivf", 4, std::vector<float>{nan, nan}, "7"},     // NaN never wins
      {"ivf", 4, std::vector<float>{11}, "8"},           // a short vector compares its first value
      {"ivf", 4, std::nullopt, "8"},                     // no vector: by id over 7, 8, 9
      {"short", 4, std::vector<float>{19, 21}, "8"},     // centroid 2 has no node: by id
      {"outside", 4, std::vector<float>{19, 21}, "2"},   // node 9 is not the index's: by id
      {"hnsw", 4, std::vector<float>{19, 21}, "2"},
      {"flat", 5, std::vector<float>{19, 21}, "3"},
      {"dim0", 6, std::vector<float>{19, 21}, "1"},
      {"unknown", 3, std::vector<float>{19, 21}, "7"},  // every registered node: 1 2 3 7 8 9
      {"gone", 0, std::nullopt, "14 node 5 for index gone not registered"},
      {"ghost", 0, std::vector<float>{10, 10}, "14 node 5 not registered"},
      {"empty", 0, std::nullopt, "5 no nodes host this index"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place(c.name, c.id, c.vector), c.want) << c.name << " id " << c.id;
  }
}

TEST_F(VectorPlacementTest, NodesForIndex) {
  set_index(index("emb", {3, 1, 2}));
  auto nodes = gateway_->nodes_for_index("emb");
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].first, 1u);
  EXPECT_EQ((*nodes)[2].first, 3u);
  EXPECT_EQ(gateway_->nodes_for_index("unknown")->size(), 6u);

  state_.nodes.clear();
  publish();
  auto none = gateway_->nodes_for_index("unknown");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(none.error().error_message(), "no data nodes registered");
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
