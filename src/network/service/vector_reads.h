// The vector read methods over one index manager, shared by the data-plane services: each
// refusal of the manager is INTERNAL with its text ("vector index '{}' not found", ...).
//   get:    found false and an empty vector for an id the index does not hold; a held one
//           with the version it was written at;
//   search: ef_search 0 uses the index's own setting;
//   sample: max_samples 0 asks for 1000; the vectors concatenated, their dim and count;
//   train:  with centroids and a dim, train_with_centroids; otherwise train_pq.
#pragma once

#include "engine/vector/manager.h"
#include "network/grpc_service/rpc_common.h"
#include "zududor.pb.h"

namespace zududor::network::service {

grpc_service::RpcResult<VectorGetResponse> get_on_manager(const engine::vector::VectorIndexManager& manager,
                                                          const VectorGetRequest& request);
grpc_service::RpcResult<VectorSearchResponse> search_on_manager(const engine::vector::VectorIndexManager& manager,
                                                                const VectorSearchRequest& request);
grpc_service::RpcResult<VectorSampleResponse> sample_on_manager(const engine::vector::VectorIndexManager& manager,
                                                                const VectorSampleRequest& request);
grpc_service::RpcResult<VectorTrainResponse> train_on_manager(engine::vector::VectorIndexManager& manager,
                                                              const VectorTrainRequest& request);

}  // namespace zududor::network::service
