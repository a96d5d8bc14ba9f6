/*
 * Each function here makes a manager call for one protobuf request and copies the result into a
 * fresh response. No state is kept between calls, so any lasting effect lies in the manager, which
 * only training takes as non-const. A failed manager call ends the function early through refused,
 * so a response is never returned half filled.
 */
#include "network/service/vector_reads.h"

namespace zududor::network::service {
namespace {

using grpc_service::rpc_error;

std::unexpected<grpc::Status> refused(std::string text) { return rpc_error(grpc::StatusCode::INTERNAL, std::move(text)); }

}  // namespace

grpc_service::RpcResult<VectorGetResponse> get_on_manager(const engine::vector::VectorIndexManager& manager,
                                                          const VectorGetRequest& request) {
  auto vector = manager.get_vector(request.index_name(), request.vector_id());
  if (!vector) return refused(std::move(vector).error());
  VectorGetResponse response;
  response.set_found(vector->has_value());
  // The result has two layers: the outer one, checked above, says whether the lookup failed, and
  // this inner optional whether the id is held. An absent id is therefore a successful reply, with
  // its version left unset.
  if (*vector) {
    response.mutable_vector()->Add((*vector)->begin(), (*vector)->end());
    response.set_version(manager.version_of(request.index_name(), request.vector_id()));
  }
  return response;
}

grpc_service::RpcResult<VectorSearchResponse> search_on_manager(const engine::vector::VectorIndexManager& manager,
                                                                const VectorSearchRequest& request) {
  const std::span<const float> query(request.query().data(), static_cast<std::size_t>(request.query().size()));
  std::optional<std::uint64_t> ef;
  // A number left out of the message reads as 0, so 0 becomes an empty optional instead of a
  // search width of zero.
  if (request.ef_search() != 0) ef = request.ef_search();
  auto found = manager.search(request.index_name(), query, request.k(), ef);
  if (!found) return refused(std::move(found).error());
  VectorSearchResponse response;
  for (const auto& neighbor : *found) {
    VectorSearchResult* result = response.add_results();
    result->set_id(neighbor.id);
    result->set_distance(neighbor.distance);
  }
  return response;
}

grpc_service::RpcResult<VectorSampleResponse> sample_on_manager(const engine::vector::VectorIndexManager& manager,
                                                                const VectorSampleRequest& request) {
  const std::uint64_t size = request.max_samples() == 0 ? 1000 : request.max_samples();
  auto sample = manager.sample_vectors(request.index_name(), size);
  if (!sample) return refused(std::move(sample).error());
  VectorSampleResponse response;
  // The vectors are laid end to end: two vectors of dim 3 give six floats with count 2, and vector
  // i starts at i * dim.
  for (const auto& vector : sample->vectors) response.mutable_vectors()->Add(vector.begin(), vector.end());
  response.set_dim(static_cast<std::uint32_t>(sample->dim));
  response.set_count(static_cast<std::uint32_t>(sample->vectors.size()));
  return response;
}

grpc_service::RpcResult<VectorTrainResponse> train_on_manager(engine::vector::VectorIndexManager& manager,
                                                              const VectorTrainRequest& request) {
  engine::vector::TextStatus trained;
  // Both parts are needed to take this branch: centroids sent with dim 0 fall through to train_pq.
  // The dim only selects the branch and is not passed on.
  if (!request.centroids().empty() && request.dim() != 0) {
    trained = manager.train_with_centroids(request.index_name(),
                                           std::vector<float>(request.centroids().begin(), request.centroids().end()));
  } else {
    trained = manager.train_pq(request.index_name());
  }
  if (!trained) return refused(std::move(trained).error());
  return VectorTrainResponse();
}

}  // namespace zududor::network::service
