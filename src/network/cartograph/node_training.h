// The catalogue's training calls to storage nodes: each node is reached over a data-plane
// connection of its own (ZududOrClient::connect) for VectorSample and VectorTrain, and k-means
// is the vector indexes' own, so that the centroids the catalogue records are those the nodes
// and the gateway compute with.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "metadata/index_training.h"

namespace zududor::network::cartograph {

class NodeTraining final : public metadata::TrainingBackend {
 public:
  // The error is the connection's failure ("transport error: cannot connect to ...").
  std::expected<std::unique_ptr<metadata::TrainingNode>, std::string> connect(const std::string& addr) override;
  std::vector<float> kmeans(std::span<const float> vectors, std::uint32_t dim, std::size_t k,
                            std::uint32_t max_iter) override;
};

}  // namespace zududor::network::cartograph
