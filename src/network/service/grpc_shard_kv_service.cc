/*
 * Serves a node that holds several shards: requests go through ShardEngine to the KvService of the
 * shard concerned, and the results become gRPC replies. Requests that carry a shard epoch are
 * checked for staleness first, then against the client-access rules, then routed. The *_then forms
 * answer through a completion and fall back to the synchronous forms on a blocking pool when a
 * write needs a shard opened. Batches are split by shard, checked whole, then written shard by
 * shard, so they are atomic only within one. Node-wide calls are forwarded to a GrpcKvService,
 * agent calls to the agent group.
 */
#include "network/service/grpc_shard_kv_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "engine/shard/agent_placement.h"
#include "network/service/agent_handlers.h"
#include "network/service/batch_delete_bounds.h"
#include "network/service/batch_entry.h"
#include "network/service/kv_messages.h"
#include "network/service/node_stats.h"
#include "raft/entry_kind.h"
#include "util/blocking_pool.h"

namespace zududor::network::service {
namespace {

using grpc_service::RpcResult;

// Used for writes, whose failures are mapped by write_error; the read paths map theirs with
// internal_error. Keep the two apart when adding a handler.
template <class Response>
RpcResult<Response> answer(const Status& status) {
  if (!status) return std::unexpected(write_error(status.error()));
  return Response();
}

}  // namespace

grpc_service::ZududOrServer GrpcShardKvService::into_server(std::shared_ptr<engine::shard::ShardEngine> engine) {
  // The service is shared between the server and each registration below, so it lives as long as
  // any of them holds it.
  auto service = std::make_shared<GrpcShardKvService>(std::move(engine));
  grpc_service::ZududOrServer server(service, grpc_service::MessageLimits::unlimited());
  // These six methods are served by their completion forms. The synchronous overrides of the
  // writes are still needed: the completion forms run them on a pool thread when a shard has to be
  // opened.
  server.async_unary<&GrpcShardKvService::get_then>("Get", service);
  server.async_unary<&GrpcShardKvService::put_then>("Put", service);
  server.async_unary<&GrpcShardKvService::delete_then>("Delete", service);
  server.async_unary<&GrpcShardKvService::merge_then>("Merge", service);
  server.async_unary<&GrpcShardKvService::batch_write_then>("BatchWrite", service);
  server.async_unary<&GrpcShardKvService::multi_get_then>("MultiGet", service);
  return server;
}

// Asked of the engine on each call rather than kept, so state that opens after the server started
// is picked up by the next request. The returned shared_ptr keeps the state alive for the length
// of the call.
RpcResult<std::shared_ptr<GrpcKvService>> GrpcShardKvService::node_state() const {
  std::shared_ptr<GrpcKvService> state = engine_->node_state();
  if (!state) return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE, "node state is not open");
  return state;
}

#define ZUDUDOR_DEFINE_NODE_STATE_METHOD(operation, Request, Response)                                   \
  RpcResult<Response> GrpcShardKvService::operation(CallContext& call, const Request& request) {         \
    auto state = node_state();                                                                           \
    if (!state) return std::unexpected(state.error());                                                   \
    return (*state)->operation(call, request);                                                           \
  }
// Each listed operation becomes a plain forwarder to the method of the same name on the node's
// GrpcKvService. vector_batch_delete is written out by hand below because it changes the answer.
ZUDUDOR_NODE_STATE_METHODS(ZUDUDOR_DEFINE_NODE_STATE_METHOD)
#undef ZUDUDOR_DEFINE_NODE_STATE_METHOD

RpcResult<VectorBatchDeleteResponse> GrpcShardKvService::vector_batch_delete(CallContext& call,
                                                                             const VectorBatchDeleteRequest& request) {
  auto state = node_state();
  if (!state) return std::unexpected(state.error());
  // The forwarded call makes the same check, but the count below already uses bound_of, so the
  // bounds have to be settled before it.
  if (auto refused = bounds_refusal(request)) return std::unexpected(std::move(*refused));
  const auto& manager = *(*state)->kv()->vector_manager();
  // Counted before the delete, since afterwards the copies are gone. For ids 4, 4, 9 without
  // bounds, where only 4 is stored, this gives 1, while the forwarded call would answer 3.
  std::uint32_t present = 0;
  std::unordered_set<std::uint64_t> asked;
  for (int i = 0; i < request.vector_ids_size(); ++i) {
    const std::uint64_t id = request.vector_ids(i);
    if (!asked.insert(id).second) continue;  // a repeated id is deleted once
    // A failed read and an absent vector are treated alike: neither adds to the count.
    auto stored = manager.get_vector(request.index_name(), id);
    // With bound 7, a copy at version 6 is counted and one at version 7 is not. Bound 0 stands for
    // no bound, so whatever version is stored counts.
    const std::uint64_t bound = bound_of(request, i);
    // A bounded delete keeps a copy at or above its bound.
    if (stored && *stored && (bound == 0 || manager.version_of(request.index_name(), id) < bound)) ++present;
  }
  auto deleted = (*state)->vector_batch_delete(call, request);
  // A refusal is passed on unchanged; on success only the count is replaced.
  if (!deleted) return deleted;
  deleted->set_deleted(present);
  return deleted;
}

// Works as node_state does: looked up per call, UNAVAILABLE while the group is not open, and the
// returned pointer keeps the group alive while the caller uses it.
RpcResult<std::shared_ptr<AgentGroup>> GrpcShardKvService::agent_group() const {
  std::shared_ptr<AgentGroup> group = engine_->agent_group();
  if (!group) return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE, std::string(engine::shard::kAgentGroupNotOpen));
  return group;
}

// The method list supplies the access mode for each operation, and run receives it together with
// the handler. The handler gets its AgentContext only inside run, so it must not keep the
// reference afterwards. The local `group` holds the agent group until run has returned.
#define ZUDUDOR_DEFINE_AGENT_METHOD(operation, handler, access, Request, Response)                           \
  RpcResult<Response> GrpcShardKvService::operation(CallContext&, const Request& request) {                 \
    auto group = agent_group();                                                                              \
    if (!group) return std::unexpected(group.error());                                                       \
    return (*group)->agents().run(agent_handlers::Access::access,                                            \
                                  [&](AgentContext& agents) { return agent_handlers::handler(agents, request); }); \
  }
ZUDUDOR_AGENT_METHODS(ZUDUDOR_DEFINE_AGENT_METHOD)
#undef ZUDUDOR_DEFINE_AGENT_METHOD

grpc::Status GrpcShardKvService::agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                                        grpc_service::ServerWriter<AgentWriteEventProto>& events) {
  // The stream works on references into the group (its database and families), so this local must
  // hold the group until subscribe_writes returns.
  auto group = agent_group();
  if (!group) return group.error();
  return agent_handlers::subscribe_writes(*(*group)->db(), (*group)->agents().families(), call, request, events,
                                          "lagged");
}

RpcResult<GraphTemporalJoinResponse> GrpcShardKvService::graph_temporal_join(CallContext&,
                                                                             const GraphTemporalJoinRequest&) {
  return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, "graph: temporal_join — use gateway");
}

RpcResult<DropGraphIndexResponse> GrpcShardKvService::drop_graph_index(CallContext&, const DropGraphIndexRequest&) {
  return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, "graph: drop_graph_index not yet wired");
}

std::optional<grpc::Status> GrpcShardKvService::validate_epoch(std::uint64_t shard_id,
                                                               std::uint64_t shard_epoch) const {
  // Epoch 0, which is also what an unset protobuf field reads as, means the client makes no claim
  // about the shard, so there is nothing to compare.
  if (shard_epoch == 0) return std::nullopt;
  for (const metadata::ShardInfo& shard : engine_->metadata()->get_all_shards()) {
    if (shard.id != shard_id) continue;
    // The test is for equality, not order. With shard 3 at epoch 5, a request with epoch 4 is
    // refused with "shard moved: shard 3 epoch 5 != request epoch 4", and one with epoch 6 is
    // refused as well.
    if (shard.epoch == shard_epoch) return std::nullopt;
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        fmt::format("shard moved: shard {} epoch {} != request epoch {}", shard_id, shard.epoch,
                                    shard_epoch));
  }
  // A shard id that the local metadata does not list is not refused here; the request goes on to
  // the engine.
  return std::nullopt;
}

namespace {

// A point read's answer: the value, or found = false.
GetResponse get_response(std::optional<std::string> value) {
  // The argument is taken by value so that its string can be moved into the response. found is
  // what separates a stored empty value from an absent key.
  GetResponse response;
  response.set_found(value.has_value());
  if (value) response.set_value(std::move(*value));
  return response;
}

}  // namespace

RpcResult<GetResponse> GrpcShardKvService::get(CallContext&, const GetRequest& request) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return std::unexpected(*stale);
  auto value = engine_->get(request.cf(), request.key());
  if (!value) return std::unexpected(internal_error(value.error()));
  return get_response(std::move(*value));
}

namespace {

// The pairs hold views into the request's key strings, so the request must outlive their use.
// Order and repeats are kept, because the answers are matched to the keys by position.
std::vector<std::pair<std::uint32_t, std::string_view>> multi_get_keys(const MultiGetRequest& request) {
  std::vector<std::pair<std::uint32_t, std::string_view>> keys;
  keys.reserve(request.keys_size());
  for (const KeyRef& key : request.keys()) keys.emplace_back(key.cf(), key.key());
  return keys;
}

// Shared by the synchronous and the completion form, so both answer alike. The result is taken by
// value to let the strings be moved out, and one error fails the whole read.
RpcResult<MultiGetResponse> multi_get_response(Result<engine::shard::ShardEngine::Values> values) {
  if (!values) return std::unexpected(internal_error(values.error()));
  MultiGetResponse response;
  response.mutable_values()->Reserve(static_cast<int>(values->size()));
  for (std::optional<std::string>& value : *values) *response.add_values() = get_response(std::move(value));
  return response;
}

}  // namespace

void GrpcShardKvService::get_then(CallContext&, const GetRequest& request,
                                  grpc_service::UnaryCompletion<GetResponse> done) {
  // Every path must call `done` exactly once. On this one it is still owned here; below it has
  // been moved into the callback and must not be touched again.
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return done(std::unexpected(*stale));
  // A single read is sent as a list of one key, so its answer is the front element of the values.
  engine_->get_many_then({{request.cf(), request.key()}},
                         [done = std::move(done)](Result<engine::shard::ShardEngine::Values> values) mutable {
                           if (!values) return done(std::unexpected(internal_error(values.error())));
                           done(get_response(std::move(values->front())));
                         });
}

RpcResult<MultiGetResponse> GrpcShardKvService::multi_get(CallContext&, const MultiGetRequest& request) {
  // The request carries one shard id and epoch for all its keys, so one check covers the list.
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return std::unexpected(*stale);
  return multi_get_response(engine_->get_many(multi_get_keys(request)));
}

void GrpcShardKvService::multi_get_then(CallContext&, const MultiGetRequest& request,
                                        grpc_service::UnaryCompletion<MultiGetResponse> done) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return done(std::unexpected(*stale));
  engine_->get_many_then(multi_get_keys(request),
                         [done = std::move(done)](Result<engine::shard::ShardEngine::Values> values) mutable {
                           done(multi_get_response(std::move(values)));
                         });
}

RpcResult<PutResponse> GrpcShardKvService::put(CallContext& call, const PutRequest& request) {
  // Staleness is judged before the key, so a client with an outdated epoch learns that the shard
  // moved even if its key would be refused too.
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return std::unexpected(*stale);
  if (auto refused = refuse_client_value(request.key(), request.value(), front_end_access(call.metadata()))) return std::unexpected(*refused);
  // Takes the client's own family number. put_then, which writes to the shard's KvService
  // directly, has to translate it first.
  return answer<PutResponse>(engine_->put(request.cf(), request.key(), request.value()));
}

RpcResult<DeleteResponse> GrpcShardKvService::delete_(CallContext& call, const DeleteRequest& request) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return std::unexpected(*stale);
  // A delete carries no value, so only the key is checked.
  if (auto refused = refuse_client_key(request.key(), front_end_access(call.metadata()))) return std::unexpected(*refused);
  return answer<DeleteResponse>(engine_->delete_(request.cf(), request.key()));
}

RpcResult<MergeResponse> GrpcShardKvService::merge(CallContext& call, const MergeRequest& request) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return std::unexpected(*stale);
  if (auto refused = refuse_client_value(request.key(), request.value(), front_end_access(call.metadata()))) return std::unexpected(*refused);
  return answer<MergeResponse>(engine_->merge(request.cf(), request.key(), request.value()));
}

// Common tail of the single-key completion writes. open_route has three outcomes: an error answers
// at once, a null service means the shard is not open here, and otherwise `batch` is proposed to
// the shard and the completion answers once it reports back. `batch` and `write_now` must describe
// the same write, since only one of them is used.
template <class Response>
void GrpcShardKvService::write_one_then(std::uint32_t cf, std::string_view key, engine::wal::WriteBatch batch,
                                        std::move_only_function<RpcResult<Response>()> write_now,
                                        grpc_service::UnaryCompletion<Response> done) {
  auto service = engine_->open_route(cf, key);
  if (!service) return done(std::unexpected(write_error(service.error())));
  if (!*service) {
    // Opening a shard blocks, so the synchronous handler runs on a pool thread and the calling
    // thread is released. That handler repeats the epoch and key checks, so a shard that moved in
    // the meantime is still noticed.
    util::BlockingPool::shared().spawn(
        [write_now = std::move(write_now), done = std::move(done)]() mutable { done(write_now()); });
    return;
  }
  (*service)->write_then(batch, [done = std::move(done)](Status written) mutable {
    // `done` was moved into this callback, which is the only place left that can answer the call.
    if (!written) return done(std::unexpected(write_error(written.error())));
    done(Response());
  });
}

void GrpcShardKvService::put_then(CallContext& call, const PutRequest& request,
                                  grpc_service::UnaryCompletion<PutResponse> done) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return done(std::unexpected(*stale));
  if (auto refused = refuse_client_value(request.key(), request.value(), front_end_access(call.metadata()))) {
    return done(std::unexpected(*refused));
  }
  engine::wal::WriteBatch batch;
  // The batch goes straight to the shard's database, so the family is translated with shard_db_cf.
  // Routing below still uses the client's number.
  batch.put_with_ttl(engine::shard::shard_db_cf(request.cf()), request.key(), request.value(), 0);
  // call and request are captured by reference and may be read later on a pool thread, so both
  // have to stay alive until `done` has been called.
  auto write_now = [this, &call, &request] { return put(call, request); };
  write_one_then<PutResponse>(request.cf(), request.key(), std::move(batch), std::move(write_now), std::move(done));
}

void GrpcShardKvService::delete_then(CallContext& call, const DeleteRequest& request,
                                     grpc_service::UnaryCompletion<DeleteResponse> done) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return done(std::unexpected(*stale));
  if (auto refused = refuse_client_key(request.key(), front_end_access(call.metadata()))) {
    return done(std::unexpected(*refused));
  }
  engine::wal::WriteBatch batch;
  // Same translation as in put_then: the shard's family number in the batch, the client's number
  // for routing.
  batch.delete_(engine::shard::shard_db_cf(request.cf()), request.key());
  // Holds references to call and request under the same lifetime rule as in put_then.
  auto write_now = [this, &call, &request] { return delete_(call, request); };
  write_one_then<DeleteResponse>(request.cf(), request.key(), std::move(batch), std::move(write_now), std::move(done));
}

void GrpcShardKvService::merge_then(CallContext& call, const MergeRequest& request,
                                    grpc_service::UnaryCompletion<MergeResponse> done) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return done(std::unexpected(*stale));
  if (auto refused = refuse_client_value(request.key(), request.value(), front_end_access(call.metadata()))) {
    return done(std::unexpected(*refused));
  }
  engine::wal::WriteBatch batch;
  // The merge operand travels in the batch just as a put's value does; only the operation differs
  // from put_then.
  batch.merge_with_ttl(engine::shard::shard_db_cf(request.cf()), request.key(), request.value(), 0);
  auto write_now = [this, &call, &request] { return merge(call, request); };
  write_one_then<MergeResponse>(request.cf(), request.key(), std::move(batch), std::move(write_now), std::move(done));
}

RpcResult<ScanResponse> GrpcShardKvService::scan(CallContext& call, const ScanRequest& request) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return std::unexpected(*stale);
  // A prefix is not a single key to route by, so the engine is also given the request's shard id.
  // The caller's access goes along for the filtering of what the scan meets.
  auto page = engine_->scan(request.cf(), request.prefix(), request.cursor(), request.limit(), request.shard_id(),
                            front_end_access(call.metadata()));
  if (!page) return std::unexpected(internal_error(page.error()));
  return scan_response(std::move(*page));
}

namespace {

// Whether the batch is one of guarded deletes (split_guarded).
bool holds_guarded_delete(const BatchWriteRequest& request) {
  // One such entry is enough to send the whole batch down the guarded path, where split_guarded
  // refuses a mixture. An empty batch gives false.
  return std::any_of(request.entries().begin(), request.entries().end(),
                     [](const WriteEntry& entry) { return entry.only_if_value(); });
}

}  // namespace

// Groups the entries by shard without writing anything, so the caller can still refuse everything.
// It yields an error, or nullopt when `route` gives a null service (a shard not open here), or the
// parts. batch_write reads the parts without testing for nullopt and so depends on a route that
// opens the shard or fails.
template <class Route>
RpcResult<std::optional<GrpcShardKvService::BatchParts>> GrpcShardKvService::split_batch(
    const BatchWriteRequest& request, Route route) const {
  BatchParts parts;
  for (const WriteEntry& entry : request.entries()) {
    Result<std::shared_ptr<KvService>> service = route(entry.cf(), entry.key());
    if (!service) return std::unexpected(internal_error(service.error()));
    if (!*service) return std::nullopt;
    // Entries belong together when they route to the same KvService object. New parts go to the
    // end, so for entries bound for shards A, B, A the result is A with the first and third, then
    // B with the second; the request's order is kept within each part.
    auto part = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == *service; });
    if (part == parts.end()) part = parts.insert(parts.end(), {*service, engine::wal::WriteBatch()});
    const std::uint32_t cf = engine::shard::shard_db_cf(entry.cf());
    // Checked here, for every shard's part before any is written.
    if (entry.op() == 2) {
      // Operation 2 is a merge. Found out only when its part is written, a family without a merge
      // operator would fail the batch after earlier shards had been changed.
      if (Status mergeable = (*service)->db()->refuse_merge_without_operator(cf); !mergeable) {
        return std::unexpected(write_error(mergeable.error()));
      }
    }
    // The translated family is passed separately, since the entry itself still carries the
    // client's number.
    append_entry(part->second, cf, entry);
  }
  // A group refuses a part too large for one Raft entry, but only once the parts before it are
  // written: every part is weighed here, before any is.
  for (const auto& [service, batch] : parts) {
    // Each part is weighed alone, as each becomes its own Raft entry. A batch whose parts all fit
    // is accepted even if their sum would not fit in one entry.
    if (auto refused = refuse_entry_size(raft::batch_entry_size(batch.encoded_size()))) {
      return std::unexpected(std::move(*refused));
    }
  }
  return parts;
}

RpcResult<BatchWriteResponse> GrpcShardKvService::batch_write(CallContext& call, const BatchWriteRequest& request) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return std::unexpected(*stale);
  if (auto refused = refuse_batch(request, front_end_access(call.metadata()))) return std::unexpected(*refused);
  // This form opens shards where needed, which a guarded delete must not cause. batch_write_then
  // handles such batches itself and does not pass them on to here.
  if (holds_guarded_delete(request)) {
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "guarded deletes go to open shards only"));
  }
  // The entries of each shard go as one batch, a single Raft entry of its group: atomic
  // within the shard. Shards are written one after the other, in the order they first come.
  auto parts = split_batch(request, [&](std::uint32_t cf, std::string_view key) { return engine_->route(cf, key); });
  if (!parts) return std::unexpected(parts.error());
  // Stops at the first failure, with no undoing. If the parts are A, B, C and B fails, A stays
  // written, C is not attempted and the client gets B's error. An empty batch has no parts and
  // succeeds.
  for (const auto& [service, batch] : **parts) {
    if (Status written = service->write(batch); !written) return std::unexpected(write_error(written.error()));
  }
  return BatchWriteResponse();
}

namespace {

// A batch write whose shards are written one after the other, each once the one before it
// is applied: each step proposes one shard's part and reports its outcome.
struct ChainedWrite {
  using Step = std::move_only_function<void(std::move_only_function<void(Status)>)>;
  // Each step owns the data of its part and moves it out or hands it over when called, so a step
  // may run only once.
  std::vector<Step> steps;
  // Index of the step to run next; it equals the number of steps already started.
  std::size_t next = 0;
  // Called once: after the last step has succeeded, or at the first failure.
  grpc_service::UnaryCompletion<BatchWriteResponse> done;

  // The callback given to each step holds the shared_ptr, and that is what keeps the chain alive
  // between completions once the handler has returned.
  static void write_next(const std::shared_ptr<ChainedWrite>& chain) {
    // Also true at once for a batch without entries, which is answered as a success.
    if (chain->next == chain->steps.size()) {
      chain->done(BatchWriteResponse());
      return;
    }
    // The index is advanced before the step runs. If a step reports back before returning, the
    // nested write_next finds 1 rather than 0 and goes on to the second step instead of repeating
    // the first.
    chain->steps[chain->next++]([chain](Status written) {
      // A failure ends the chain: the steps after it are not run, and what earlier steps wrote
      // stays, as in the synchronous form.
      if (!written) {
        chain->done(std::unexpected(write_error(written.error())));
        return;
      }
      write_next(chain);
    });
  }
};

}  // namespace

RpcResult<GrpcShardKvService::GuardedParts> GrpcShardKvService::split_guarded(const BatchWriteRequest& request,
                                                                              engine::shard::FrontEndRecords access) {
  // Judged before the entries are looked at, so a caller without this access gets
  // PERMISSION_DENIED whatever else is wrong with the batch.
  if (access != engine::shard::FrontEndRecords::Reachable) {
    return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                        "guarded deletes are taken from the gateway's Redis endpoint only"));
  }
  GuardedParts parts;
  for (const WriteEntry& entry : request.entries()) {
    // Operation 1 is a delete. A put or merge that carries the flag is refused here just as an
    // unguarded entry is.
    if (entry.op() != 1 || !entry.only_if_value()) {
      return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                          "a batch holding a guarded delete holds nothing but guarded deletes"));
    }
    // Opening a shard blocks: a guarded delete (a reader's removal of an expired value) goes
    // only to a shard already open here.
    Result<std::shared_ptr<KvService>> service = engine_->open_route(entry.cf(), entry.key());
    if (!service) return std::unexpected(internal_error(service.error()));
    // Unlike split_batch, which reports a closed shard so that the caller can have it opened, this
    // ends the request. Nothing has been written yet, so entries for open shards are not applied
    // either.
    if (!*service) {
      return std::unexpected(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "the shard of a guarded delete is not open on this node"));
    }
    // Grouped as in split_batch: by service, in order of first appearance.
    auto part = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == *service; });
    if (part == parts.end()) part = parts.insert(parts.end(), {*service, {}});
    // The entry's value is not something to store: it is the value the key must still hold for the
    // delete to take effect.
    part->second.push_back(
        engine::shard::GuardedDelete{engine::shard::shard_db_cf(entry.cf()), entry.key(), entry.value()});
  }
  return parts;
}

void GrpcShardKvService::batch_write_then(CallContext& call, const BatchWriteRequest& request,
                                          grpc_service::UnaryCompletion<BatchWriteResponse> done) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return done(std::unexpected(*stale));
  // Worked out once, because both refuse_batch and split_guarded depend on it.
  const engine::shard::FrontEndRecords access = front_end_access(call.metadata());
  if (auto refused = refuse_batch(request, access)) return done(std::unexpected(*refused));
  if (holds_guarded_delete(request)) {
    auto guarded = split_guarded(request, access);
    if (!guarded) return done(std::unexpected(guarded.error()));
    // `done` moves into the chain only now, since the refusals above still had to call it
    // directly. From here on the chain alone answers.
    auto chain = std::make_shared<ChainedWrite>(ChainedWrite{{}, 0, std::move(done)});
    for (auto& [service, deletes] : *guarded) {
      // Capturing the service keeps the shard's KvService alive until its turn comes, however long
      // the earlier shards take. The lambda is mutable because it gives its deletes away when it
      // runs.
      chain->steps.emplace_back([service, deletes = std::move(deletes)](auto written) mutable {
        service->guarded_delete_then(std::move(deletes), std::move(written));
      });
    }
    return ChainedWrite::write_next(chain);
  }
  // Routing with open_route keeps this pass from opening a shard, so it can run on the calling
  // thread.
  auto parts =
      split_batch(request, [&](std::uint32_t cf, std::string_view key) { return engine_->open_route(cf, key); });
  if (!parts) return done(std::unexpected(parts.error()));
  // One closed shard sends the whole batch to the pool, entries for open shards included. Nothing
  // has been written at this point, so batch_write can check and split the request afresh without
  // applying an entry twice. It reads call and request by reference, so they must last until
  // `done` is called.
  if (!*parts) {
    // A shard to open first: opening blocks, so the synchronous form runs on a pool thread.
    util::BlockingPool::shared().spawn([this, &call, &request, done = std::move(done)]() mutable {
      done(batch_write(call, request));
    });
    return;
  }
  auto chain = std::make_shared<ChainedWrite>(ChainedWrite{{}, 0, std::move(done)});
  // One step per shard, in the order split_batch found them. The batch moves into its step, where
  // it stays valid while write_then works on it, because the chain holds the steps until the last
  // completion.
  for (auto& [service, batch] : **parts) {
    chain->steps.emplace_back(
        [service, batch = std::move(batch)](auto written) mutable { service->write_then(batch, std::move(written)); });
  }
  ChainedWrite::write_next(chain);
}

RpcResult<DeleteByPrefixResponse> GrpcShardKvService::delete_by_prefix(CallContext& call,
                                                                       const DeleteByPrefixRequest& request) {
  if (auto stale = validate_epoch(request.shard_id(), request.shard_epoch())) return std::unexpected(*stale);
  // The epoch check above covers only the shard named in the request; the same id goes to the
  // engine together with the prefix and the caller's access.
  auto deleted = engine_->delete_by_prefix(request.cf(), request.prefix(), request.shard_id(),
                                          front_end_access(call.metadata()));
  if (!deleted) return std::unexpected(internal_error(deleted.error()));
  DeleteByPrefixResponse response;
  response.set_deleted(*deleted);
  return response;
}

RpcResult<PingResponse> GrpcShardKvService::ping(CallContext&, const PingRequest&) {
  // Neither the engine nor the epoch is consulted, so this answers even while the node state and
  // the agent group are not open.
  PingResponse response;
  response.set_message("PONG");
  return response;
}

RpcResult<GetNodeStatsResponse> GrpcShardKvService::get_node_stats(CallContext&, const GetNodeStatsRequest&) {
  // The node id and the per-shard figures come from one collect_stats call, whereas the
  // single-database service fills in a fixed node 0 and shard 0. Both go through
  // node_stats_response and so give replies of the same shape.
  engine::shard::NodeStats stats = engine_->collect_stats();
  return node_stats_response(stats.node_id, stats.shard_stats, collect_system_stats());
}

}  // namespace zududor::network::service
