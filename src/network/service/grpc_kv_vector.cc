// GrpcKvService: the vector methods and vector index creation and removal.
#include "network/service/batch_delete_bounds.h"
#include "network/service/grpc_kv_service.h"
#include "network/service/index_requests.h"
#include "network/service/kv_messages.h"
#include "network/service/vector_reads.h"

namespace zududor::network::service {
namespace {

using grpc_service::RpcResult;
using grpc_service::rpc_error;

// The status of a failed vector_write: the refusals made before proposing keep their own
// codes and texts; Raft's are INTERNAL with the display text.
grpc::Status write_refusal(const DBError& error) {
  if (error.kind() == DBError::Kind::NotFound) return grpc::Status(grpc::StatusCode::NOT_FOUND, error.message());
  if (error.kind() == DBError::Kind::InvalidArgument) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.message());
  }
  return internal_error(error);
}

// An append refused by the batch (a name too long for the encoding).
grpc::Status append_refusal(std::string text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text)); }

}  // namespace

RpcResult<VectorPutResponse> GrpcKvService::vector_put(CallContext&, const VectorPutRequest& request) {
  engine::vector::VectorWriteBatch batch;
  // Appending only fills the local batch, so a refusal here returns before anything has been
  // handed to vector_write.
  if (auto added = batch.insert_vector(request.index_name(), request.vector_id(),
                                       std::vector<float>(request.vector().begin(), request.vector().end()));
      !added) {
    return std::unexpected(append_refusal(added.error()));
  }
  auto written = kv_->vector_write(batch);
  if (!written) return std::unexpected(write_refusal(written.error()));
  VectorPutResponse response;
  // The batch holds exactly one entry, so its version is the first. at() would throw on an empty
  // list instead of reading past its end.
  response.set_version(written->at(0));
  return response;
}

RpcResult<VectorDeleteResponse> GrpcKvService::vector_delete(CallContext&, const VectorDeleteRequest& request) {
  engine::vector::VectorWriteBatch batch;
  // With older_than 7, a copy at version 6 is removed and one at version 7 or above stays.
  if (auto added = batch.delete_vector(request.index_name(), request.vector_id(), request.older_than()); !added) {
    return std::unexpected(append_refusal(added.error()));
  }
  if (auto written = kv_->vector_write(batch); !written) return std::unexpected(write_refusal(written.error()));
  return VectorDeleteResponse();
}

RpcResult<VectorBatchPutResponse> GrpcKvService::vector_batch_put(CallContext&, const VectorBatchPutRequest& request) {
  // All entries share one batch and one vector_write call. An entry that cannot be appended
  // abandons the request, including the entries appended before it.
  engine::vector::VectorWriteBatch batch;
  for (const VectorBatchPutEntry& entry : request.vectors()) {
    if (auto added = batch.insert_vector(request.index_name(), entry.vector_id(),
                                         std::vector<float>(entry.vector().begin(), entry.vector().end()));
        !added) {
      return std::unexpected(append_refusal(added.error()));
    }
  }
  auto written = kv_->vector_write(batch);
  if (!written) return std::unexpected(write_refusal(written.error()));
  VectorBatchPutResponse response;
  // Counts the entries of the request, not distinct ids: three entries, two of them for id 5,
  // answer 3.
  response.set_inserted(static_cast<std::uint32_t>(request.vectors_size()));
  response.mutable_versions()->Add(written->begin(), written->end());
  return response;
}

RpcResult<VectorBatchDeleteResponse> GrpcKvService::vector_batch_delete(CallContext&,
                                                                        const VectorBatchDeleteRequest& request) {
  // Settled before the loop, which asks bound_of for the bound at each id's position and so needs
  // the two lists to agree.
  if (auto refused = bounds_refusal(request)) return std::unexpected(std::move(*refused));
  engine::vector::VectorWriteBatch batch;
  for (int i = 0; i < request.vector_ids_size(); ++i) {
    if (auto added = batch.delete_vector(request.index_name(), request.vector_ids(i), bound_of(request, i)); !added) {
      return std::unexpected(append_refusal(added.error()));
    }
  }
  if (auto written = kv_->vector_write(batch); !written) return std::unexpected(write_refusal(written.error()));
  VectorBatchDeleteResponse response;
  // This is the number of ids asked for, repeats included, whether or not a copy was stored: ids
  // 4, 4, 9 answer 3. GrpcShardKvService::vector_batch_delete overwrites it with a count of its
  // own.
  response.set_deleted(static_cast<std::uint32_t>(request.vector_ids_size()));
  return response;
}

RpcResult<VectorGetResponse> GrpcKvService::vector_get(CallContext&, const VectorGetRequest& request) {
  // The manager is dereferenced untested here and in the methods below; open refuses a KvService
  // that has none.
  return get_on_manager(*kv_->vector_manager(), request);
}

RpcResult<VectorSearchResponse> GrpcKvService::vector_search(CallContext&, const VectorSearchRequest& request) {
  return search_on_manager(*kv_->vector_manager(), request);
}

RpcResult<VectorSampleResponse> GrpcKvService::vector_sample(CallContext&, const VectorSampleRequest& request) {
  return sample_on_manager(*kv_->vector_manager(), request);
}

RpcResult<VectorTrainResponse> GrpcKvService::vector_train(CallContext&, const VectorTrainRequest& request) {
  return train_on_manager(*kv_->vector_manager(), request);
}

RpcResult<CreateVectorIndexResponse> GrpcKvService::create_vector_index(CallContext&,
                                                                        const CreateVectorIndexRequest& request) {
  auto& manager = *kv_->vector_manager();
  // Read before the index exists: every entry applied up to here did not reach it.
  const std::uint64_t applied = kv_->raft().status().last_applied;
  // Creation comes before recording, so a request the manager refuses leaves no trace in the
  // catalogue.
  if (auto refused = create_index_on_manager(manager, request, vector_data_dir_)) return std::unexpected(*refused);
  if (catalogue_) {
    // The applied position is stored with the request. If last_applied was 120, the record tells
    // that the entries up to 120 were applied before this index existed.
    if (auto recorded = catalogue_->add_vector_index(request, applied); !recorded) {
      // Not recorded, so it would be gone after a restart: take it back.
      (void)manager.drop_index(request.index_name());
      return std::unexpected(internal_error(recorded.error()));
    }
  }
  return CreateVectorIndexResponse();
}

RpcResult<DropVectorIndexResponse> GrpcKvService::drop_vector_index(CallContext&, const DropVectorIndexRequest& request) {
  auto& manager = *kv_->vector_manager();
  // The dimension itself is not used; the call only tells whether the index exists. It runs before
  // the catalogue is touched, so an unknown name is answered NOT_FOUND without rewriting the
  // record.
  if (auto known = manager.index_dim(request.index_name()); !known) {
    return rpc_error(grpc::StatusCode::NOT_FOUND, known.error());
  }
  // The record goes first: a removal the catalogue file did not take leaves the index serving,
  // rather than dropped now and brought back at the next start without its earlier vectors.
  if (catalogue_) {
    if (auto recorded = catalogue_->remove_vector_index(request.index_name()); !recorded) {
      return std::unexpected(internal_error(recorded.error()));
    }
  }
  // The check above does not hold the name, so a concurrent removal may have dropped the index in
  // between. That is answered NOT_FOUND, the same as a name that was unknown from the start.
  if (auto dropped = manager.drop_index(request.index_name()); !dropped) {
    return rpc_error(grpc::StatusCode::NOT_FOUND, dropped.error());
  }
  return DropVectorIndexResponse();
}

}  // namespace zududor::network::service
