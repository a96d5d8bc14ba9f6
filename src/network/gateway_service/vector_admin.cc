// Vector index administration through the gateway: creation, removal, training and sampling.
//
// create_vector_index asks every registered node (all_node_addrs) to create the index, at
// once; when all succeeded it proposes the catalogue record: node_ids every node asked,
// index_type from the config (0..6, anything else Hnsw), dim, nprobe_coarse raised to 1, no
// centroids yet. drop_vector_index asks the index's nodes (nodes_for_index) to drop it, then
// proposes the removal. A node failure answers the first failing node's status in node-id
// order and proposes nothing; nodes that succeeded are not rolled back.
//
// A proposal the catalogue did not apply is the answer, not a success: the client must not
// believe an index exists (or is gone) that placement does not know of (or still routes to).
// A refusal (for example "not leader") is FAILED_PRECONDITION "{what}; the catalogue did not
// record it: {error}", {what} naming the operation and what the nodes hold. A proposal whose
// outcome is unknown (proposal_outcome.h) succeeds when the catalogue replica already shows the
// change (the record with the nodes asked, or no record after a removal), and is otherwise
// UNAVAILABLE "{what}; whether the catalogue recorded it is unknown: {error}".
//
// vector_train asks the catalogue to train the index (the client's centroids are not used):
// INTERNAL "train_vector_index: {}" when that fails. vector_sample forwards the request to
// the index's lowest-id node: NOT_FOUND "no nodes host this index" when it lists none.
#include "metadata/op.h"
#include "network/gateway_service/proposal_outcome.h"
#include "network/gateway_service/vector_fan_out.h"

namespace zududor::network::gateway_service {

namespace {

// The answer to a failed proposal; nothing when its outcome was unknown and `shown` (the
// replica shows the change).
std::optional<grpc::Status> proposal_failure(std::string_view what, const std::string& error, bool shown) {
  if (!proposal_outcome_unknown(error)) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        fmt::format("{}; the catalogue did not record it: {}", what, error));
  }
  if (shown) return std::nullopt;
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      fmt::format("{}; whether the catalogue recorded it is unknown: {}", what, error));
}

metadata::VectorIndexType index_type_of(const CreateVectorIndexRequest& request) {
  if (!request.has_config()) return metadata::VectorIndexType::Hnsw;
  const std::int32_t type = request.config().index_type();
  if (type < 0 || type > 6) return metadata::VectorIndexType::Hnsw;
  return static_cast<metadata::VectorIndexType>(type);
}

}  // namespace

grpc_service::RpcResult<CreateVectorIndexResponse> GatewayService::create_vector_index(
    CallContext& call, const CreateVectorIndexRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  auto nodes = all_node_addrs();
  if (!nodes) return std::unexpected(std::move(nodes).error());
  CreateVectorIndexRequest out;
  out.set_index_name(request.index_name());
  if (request.has_config()) *out.mutable_config() = request.config();
  out.DiscardUnknownFields();
  auto asks = prepare_asks<CreateVectorIndexRequest, CreateVectorIndexResponse>(*this, *nodes,
                                                                                [&](const auto&) { return out; });
  if (!asks) return std::unexpected(std::move(asks).error());
  ask_all(*asks, &grpc_service::ZududOrClient::create_vector_index);

  metadata::VectorIndexMeta record;
  record.index_name = request.index_name();
  for (auto& ask : *asks) {
    if (!ask.answer) return std::unexpected(std::move(ask.answer).error());
    record.node_ids.push_back(ask.node_id);
  }
  record.index_type = index_type_of(request);
  record.dim = request.has_config() ? request.config().dim() : 0;
  record.nprobe_coarse = request.has_config() ? std::max<std::uint32_t>(request.config().nprobe_coarse(), 1) : 1;
  const std::vector<std::uint64_t> node_ids = record.node_ids;
  if (auto proposed = metadata_->propose_op(metadata::ops::CreateVectorIndex{std::move(record)}); !proposed) {
    const auto shown = metadata_->get_vector_index(request.index_name());
    if (auto failed = proposal_failure(
            fmt::format("create_vector_index: index {} was created on {} nodes", request.index_name(), asks->size()),
            proposed.error(), shown && shown->node_ids == node_ids)) {
      return std::unexpected(std::move(*failed));
    }
  }
  return CreateVectorIndexResponse();
}

grpc_service::RpcResult<DropVectorIndexResponse> GatewayService::drop_vector_index(CallContext& call,
                                                                                  const DropVectorIndexRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  auto nodes = nodes_for_index(request.index_name());
  if (!nodes) return std::unexpected(std::move(nodes).error());
  DropVectorIndexRequest out;
  out.set_index_name(request.index_name());
  auto asks = prepare_asks<DropVectorIndexRequest, DropVectorIndexResponse>(*this, *nodes,
                                                                            [&](const auto&) { return out; });
  if (!asks) return std::unexpected(std::move(asks).error());
  ask_all(*asks, &grpc_service::ZududOrClient::drop_vector_index);
  for (auto& ask : *asks) {
    if (!ask.answer) return std::unexpected(std::move(ask.answer).error());
  }
  if (auto proposed = metadata_->propose_op(metadata::ops::DropVectorIndex{request.index_name()}); !proposed) {
    if (auto failed = proposal_failure(
            fmt::format("drop_vector_index: index {} was dropped on {} nodes", request.index_name(), asks->size()),
            proposed.error(), !metadata_->get_vector_index(request.index_name()))) {
      return std::unexpected(std::move(*failed));
    }
  }
  return DropVectorIndexResponse();
}

grpc_service::RpcResult<VectorTrainResponse> GatewayService::vector_train(CallContext& call,
                                                                         const VectorTrainRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  if (auto trained = metadata_->train_vector_index(request.index_name()); !trained) {
    return grpc_service::rpc_error(grpc::StatusCode::INTERNAL, fmt::format("train_vector_index: {}", trained.error()));
  }
  return VectorTrainResponse();
}

grpc_service::RpcResult<VectorSampleResponse> GatewayService::vector_sample(CallContext& call,
                                                                           const VectorSampleRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  auto nodes = nodes_for_index(request.index_name());
  if (!nodes) return std::unexpected(std::move(nodes).error());
  if (nodes->empty()) return grpc_service::rpc_error(grpc::StatusCode::NOT_FOUND, "no nodes host this index");
  auto client = client_for(nodes->front().second);
  if (!client) return std::unexpected(std::move(client).error());
  VectorSampleRequest out = request;
  out.DiscardUnknownFields();
  return client->vector_sample(out);
}

}  // namespace zududor::network::gateway_service
