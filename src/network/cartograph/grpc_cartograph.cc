/*
 * Serves the catalogue over gRPC: each handler turns a request into a call on the shared
 * MetadataManager and its result into a response message. Reads answer from the manager's current
 * state, while changes go through the manager, which may refuse them. Refusals of a proposed
 * operation or a registration travel inside an OK response, whereas malformed requests and failed
 * training become gRPC error statuses. The shard event stream is the one long-lived call: it sends
 * a full catalogue first and then the operations that follow it.
 */
#include "network/cartograph/grpc_cartograph.h"

#include "metadata/router.h"
#include "metadata/state_codec.h"
#include "network/cartograph/catalogue_messages.h"
#include "network/cartograph/node_training.h"
#include "util/logging/logging.h"

namespace zududor::network::cartograph {

namespace {
constexpr std::string_view kLogTarget = "zududor::network::cartograph";
using grpc_service::rpc_error;
}  // namespace

// `training` may be null, in which case NodeTraining does the work; training_ is thus set before a
// handler dereferences it.
GrpcCartograph::GrpcCartograph(std::shared_ptr<metadata::MetadataManager> manager,
                               std::shared_ptr<metadata::TrainingBackend> training)
    : manager_(std::move(manager)),
      training_(training ? std::move(training) : std::make_shared<NodeTraining>()) {}

grpc_service::CartographServer GrpcCartograph::into_server(std::shared_ptr<metadata::MetadataManager> manager,
                                                           std::shared_ptr<metadata::TrainingBackend> training) {
  return grpc_service::CartographServer(std::make_shared<GrpcCartograph>(std::move(manager), std::move(training)));
}

grpc_service::RpcResult<GetShardsResponse> GrpcCartograph::get_shards(CallContext&, const GetShardsRequest&) {
  GetShardsResponse response;
  for (const metadata::ShardInfo& shard : manager_->get_all_shards()) *response.add_shards() = shard_to_proto(shard);
  return response;
}

grpc_service::RpcResult<GetColumnFamiliesResponse> GrpcCartograph::get_column_families(
    CallContext&, const GetColumnFamiliesRequest&) {
  GetColumnFamiliesResponse response;
  for (const metadata::CfMetadata& cf : manager_->get_column_families()) {
    CfMetadataProto* out = response.add_column_families();
    out->set_name(cf.name);
    out->set_id(cf.cf_id);
  }
  return response;
}

// The caller has to look at two places for a failure. Text that does not parse ends the call with
// INVALID_ARGUMENT; an operation the manager refuses ends it with an OK status, `success` left
// false and the reason in `error`.
grpc_service::RpcResult<ProposeMetadataOpResponse> GrpcCartograph::propose_op(CallContext&,
                                                                              const ProposeMetadataOpRequest& request) {
  auto op = metadata::MetadataOp::deserialize(request.op_json());
  if (!op) return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, "invalid op json: " + op.error());
  ProposeMetadataOpResponse response;
  // The entry carries the operation written anew, one canonical encoding.
  if (auto proposed = manager_->propose(std::move(*op)); proposed) {
    response.set_success(true);
    // An operation that was accepted but yields no id is answered with 0, so `success` and not the
    // id tells whether it went through.
    response.set_assigned_id(proposed->value_or(0));
  } else {
    response.set_error(proposed.error());
  }
  return response;
}

grpc_service::RpcResult<GetShardForKeyResponse> GrpcCartograph::get_shard_for_key(CallContext&,
                                                                                   const GetShardForKeyRequest& request) {
  GetShardForKeyResponse response;
  // A key that no shard covers is an ordinary answer, not an error: `found` stays false and the
  // shard is left unset.
  if (auto shard = metadata::ShardRouter(manager_->state()).route(request.cf(), request.key())) {
    response.set_found(true);
    *response.mutable_shard() = shard_to_proto(*shard);
  }
  return response;
}

grpc_service::RpcResult<RegisterNodeResponse> GrpcCartograph::register_node(CallContext&,
                                                                            const RegisterNodeRequest& request) {
  // Reading an absent message field in protobuf gives a default instance, so without this test a
  // node nobody described would be registered.
  if (!request.has_node()) return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, "missing node info");
  RegisterNodeResponse response;
  if (auto registered = manager_->register_node(node_from_proto(request.node())); registered) {
    response.set_success(true);
  } else {
    response.set_error(registered.error());
  }
  return response;
}

grpc_service::RpcResult<ReportNodeStatsResponse> GrpcCartograph::report_node_stats(
    CallContext&, const ReportNodeStatsRequest& request) {
  manager_->report_node_stats(stats_from_request(request));
  return ReportNodeStatsResponse();
}

grpc_service::RpcResult<TrainVectorIndexResponse> GrpcCartograph::train_vector_index(
    CallContext&, const TrainVectorIndexRequest& request) {
  // The call returns only after training has ended, and a failure of any kind reported by the
  // manager reaches the client as INTERNAL with its text.
  if (auto trained = manager_->train_vector_index(request.index_name(), *training_); !trained) {
    return rpc_error(grpc::StatusCode::INTERNAL, "train_vector_index: " + trained.error());
  }
  return TrainVectorIndexResponse();
}

grpc_service::RpcResult<TrainCoarseRoutingResponse> GrpcCartograph::train_coarse_routing(
    CallContext&, const TrainCoarseRoutingRequest& request) {
  // The initialiser is positional, so the four request values must stay in the order of the fields
  // of CoarseRoutingParams.
  const metadata::CoarseRoutingParams params{request.nlist_coarse(), request.nprobe_coarse(), request.max_iter(),
                                             request.samples_per_node()};
  auto trained = manager_->train_coarse_routing(request.index_name(), params, *training_);
  if (!trained) return rpc_error(grpc::StatusCode::INTERNAL, "train_coarse_routing: " + trained.error());
  TrainCoarseRoutingResponse response;
  response.set_num_centroids(*trained);
  return response;
}

// Sends a snapshot with its position, then the operations with higher positions, until the client
// leaves, the feed ends or this receiver falls behind. If the snapshot stands at 41, operations 40
// and 41 that are waiting in the feed are dropped, and 42 is the first one sent.
grpc::Status GrpcCartograph::subscribe_shard_events(CallContext& call, const SubscribeShardEventsRequest&,
                                                    grpc_service::ServerWriter<ShardEventProto>& events) {
  // The receiver first, the catalogue second: every operation received is then either in the
  // catalogue sent (its position at or below) or after it.
  auto feed = manager_->feed().subscribe();
  ShardEventProto first;
  // The state is encoded inside the callback that also receives its position, so the two belong
  // together. A position read separately could be that of a later state, and the operations
  // between would be skipped below.
  const std::uint64_t position = manager_->state()->read_at([&](const metadata::MetadataState& state, std::uint64_t at) {
    first.set_catalogue(metadata::encode_state(state));
    return at;
  });
  first.set_position(position);
  if (!events.write(first)) return grpc::Status::OK;  // the client is gone

  for (;;) {
    // The call's stop token is passed in so that a cancelled call ends the wait even when no
    // operation arrives.
    auto next = feed.recv(call.stop_token());
    if (!next) {
      // A lagged receiver has missed operations for good. Continuing would leave the client with a
      // catalogue that lacks them, so the stream ends with an error, and a new subscription begins
      // from a fresh snapshot.
      if (next.error().is(util::BroadcastRecvError::Kind::Lagged)) {
        LOG_WARN("subscribe_shard_events: lagged {} events — closing stream", next.error().missed);
        return grpc::Status(grpc::StatusCode::DATA_LOSS,
                            fmt::format("lagged {} events, please reconnect", next.error().missed));
      }
      return grpc::Status::OK;  // the feed restarted, or the call is over
    }
    // Subscribing before the snapshot was read means an operation can be both in the snapshot and
    // in the feed; this keeps the client from applying it twice.
    if (next->position <= position) continue;
    ShardEventProto item;
    item.set_op_json(next->op.serialize());
    item.set_position(next->position);
    if (!events.write(item)) return grpc::Status::OK;
  }
}

}  // namespace zududor::network::cartograph
