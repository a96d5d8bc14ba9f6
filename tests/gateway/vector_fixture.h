// A GatewayService over a catalogue replica the test writes, fake vector nodes and a fake
// catalogue service on loopback (for proposals and training).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/fake_cartograph.h"
#include "gateway/fake_vector_node.h"
#include "gateway/gateway_fixture.h"

namespace zududor::network::gateway_service::testing {

class VectorFixture : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    catalogue_ = std::make_unique<ServedCartograph>();
    auto connected = metadata_client::MetadataClient::connect(catalogue_->url());
    ASSERT_TRUE(connected.has_value());
    metadata_ = connected->client;
    publish();
    gateway_ = make_gateway();
  }

  // Serves a fake vector node and registers it under `node_id`.
  FakeVectorNode& add_vector_node(std::uint64_t node_id) {
    auto& served = vector_nodes_[node_id];
    served = std::make_unique<ServedVectorNode>();
    state_.nodes[node_id] = metadata::NodeInfo{node_id, served->address(), "unused"};
    publish();
    return *served->node;
  }
  FakeVectorNode& vnode(std::uint64_t node_id) { return *vector_nodes_.at(node_id)->node; }
  // Registers `node_id` at an address nothing serves (for placement alone).
  void register_node(std::uint64_t node_id) {
    state_.nodes[node_id] = metadata::NodeInfo{node_id, fmt::format("10.0.0.{}:7379", node_id), "unused"};
    publish();
  }
  void set_index(metadata::VectorIndexMeta index) {
    state_.vector_indexes[index.index_name] = std::move(index);
    publish();
  }
  static metadata::VectorIndexMeta index(std::string name, std::vector<std::uint64_t> node_ids,
                                         metadata::VectorIndexType type = metadata::VectorIndexType::Hnsw,
                                         std::uint32_t dim = 0, std::vector<float> centroids = {},
                                         std::vector<std::uint64_t> assignments = {}, std::uint32_t nprobe = 1) {
    return metadata::VectorIndexMeta{std::move(name), std::move(node_ids), type, dim, std::move(centroids),
                                     std::move(assignments), nprobe};
  }

  std::unique_ptr<ServedCartograph> catalogue_;
  std::map<std::uint64_t, std::unique_ptr<ServedVectorNode>> vector_nodes_;
};

}  // namespace zududor::network::gateway_service::testing
