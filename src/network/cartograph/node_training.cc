/*
 * Carries index training to the storage nodes and runs the k-means it needs. NodeTraining::connect
 * opens a client and wraps it in a Connection, whose sample and train each make one call and turn
 * a failed status into plain text. The k-means step uses no connection and keeps no state.
 */
#include "network/cartograph/node_training.h"

#include "engine/vector/utils.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::network::cartograph {

namespace {

using grpc_service::status_text;
using grpc_service::ZududOrClient;

class Connection final : public metadata::TrainingNode {
 public:
  explicit Connection(ZududOrClient client) : client_(std::move(client)) {}

  std::expected<metadata::VectorSample, std::string> sample(std::string_view index_name,
                                                            std::uint32_t max_samples) override {
    VectorSampleRequest request;
    request.set_index_name(std::string(index_name));
    request.set_max_samples(max_samples);
    auto answer = client_.vector_sample(request);
    if (!answer) return std::unexpected(status_text(answer.error()));
    // The floats are copied out because the reply ends with this call; dim and count are passed on
    // as the node reported them.
    return metadata::VectorSample{{answer->vectors().begin(), answer->vectors().end()}, answer->dim(), answer->count()};
  }

  std::expected<void, std::string> train(std::string_view index_name, std::span<const float> centroids,
                                         std::uint32_t dim) override {
    VectorTrainRequest request;
    request.set_index_name(std::string(index_name));
    request.mutable_centroids()->Add(centroids.begin(), centroids.end());
    request.set_dim(dim);
    auto answer = client_.vector_train(request);
    if (!answer) return std::unexpected(status_text(answer.error()));
    return {};
  }

 private:
  ZududOrClient client_;
};

}  // namespace

std::expected<std::unique_ptr<metadata::TrainingNode>, std::string> NodeTraining::connect(const std::string& addr) {
  auto client = ZududOrClient::connect(addr);
  // The interface carries its error as one string, so message and cause are joined here.
  if (!client) return std::unexpected(client.error().message + ": " + client.error().cause);
  return std::make_unique<Connection>(std::move(*client));
}

std::vector<float> NodeTraining::kmeans(std::span<const float> vectors, std::uint32_t dim, std::size_t k,
                                        std::uint32_t max_iter) {
  std::vector<std::span<const float>> rows;
  // dim must not be zero: it divides here and is the step of the loop below.
  rows.reserve(vectors.size() / dim);
  // The rows are views into `vectors`, not copies. A tail shorter than dim is left out: 10 floats
  // with dim 4 give rows at 0 and 4, and 8 + 4 > 10 ends the loop.
  for (std::size_t at = 0; at + dim <= vectors.size(); at += dim) rows.push_back(vectors.subspan(at, dim));
  return engine::vector::kmeans(rows, k, dim, max_iter);
}

}  // namespace zududor::network::cartograph
