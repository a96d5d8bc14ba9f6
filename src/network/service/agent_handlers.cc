/*
 * Turns decoded agent requests into calls on the managers of an AgentContext (fork, causal,
 * reactive) and turns their results into protobuf responses or gRPC statuses. Words such as edge
 * types are parsed before a manager is called, so a bad word changes nothing. The unary handlers
 * keep no state between calls. The write stream is a loop instead: it takes notifications from the
 * database's broadcast, filters them into a local backlog, and feeds that backlog to the client's
 * queue without blocking on it while the database is open.
 */
#include "network/service/agent_handlers.h"

#include <deque>
#include <optional>

#include <fmt/format.h>

#include "engine/shard/reserved_keys.h"
#include "network/service/kv_messages.h"
#include "util/clock.h"
#include "util/coding.h"

namespace zududor::network::service::agent_handlers {
namespace {

using agent::causal::CausalEdgeType;
using agent::causal::TraverseDirection;
using grpc_service::rpc_error;

// Manager failures all become INTERNAL here, so a caller can tell them apart only by the debug
// text.
std::unexpected<grpc::Status> engine_error(const DBError& error) {
  return rpc_error(grpc::StatusCode::INTERNAL, error.debug());
}

// For operations that report only success or failure: success yields an empty Response, since
// there is nothing to fill in.
template <class Response>
RpcResult<Response> answer(const Status& status) {
  if (!status) return engine_error(status.error());
  return Response();
}

// Gives the handlers that need an edge type one shared refusal, which they return unchanged.
RpcResult<CausalEdgeType> parse_edge_type_leaf(std::string_view word) {
  if (auto type = agent::causal::parse_edge_type(word)) return *type;
  return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("unknown edge_type: {}", word));
}

RpcResult<TraverseDirection> parse_direction_leaf(std::string_view word) {
  if (auto direction = agent::causal::parse_traverse_direction(word)) return *direction;
  return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("unknown direction: {}", word));
}

// The validity range defaults to 0 and 0 for rows that are sent without one, so a reader of those
// edges must not take the zeros for real times.
void fill(AgentEdgeProto& out, std::uint64_t peer, CausalEdgeType type, std::string_view props,
          std::uint64_t valid_from = 0, std::uint64_t valid_to = 0) {
  out.set_peer_step_id(peer);
  out.set_edge_type(std::string(agent::causal::name_of(type)));
  out.set_props(std::string(props));
  out.set_valid_from(valid_from);
  out.set_valid_to(valid_to);
}

}  // namespace

// ---- branches ----

RpcResult<AgentForkResponse> fork(AgentContext& context, const AgentForkRequest& request) {
  auto id = context.fork->fork_from(request.parent_branch_id(), request.label());
  if (!id) return engine_error(id.error());
  AgentForkResponse response;
  response.set_branch_id(*id);
  return response;
}

RpcResult<AgentBranchGetResponse> branch_get(AgentContext& context, const AgentBranchGetRequest& request) {
  auto value = context.fork->branch_get(request.branch_id(), request.cf(), request.key());
  if (!value) return engine_error(value.error());
  AgentBranchGetResponse response;
  // found separates a missing key from a stored empty value, which would otherwise both reach the
  // client as an empty value field.
  response.set_found(value->has_value());
  if (*value) response.set_value(std::move(**value));
  return response;
}

RpcResult<AgentBranchPutResponse> branch_put(AgentContext& context, const AgentBranchPutRequest& request) {
  // A merge copies the key into the main data: the node's own keys are not for clients.
  if (auto refused = refuse_client_value(request.key(), request.value(), engine::shard::FrontEndRecords::Hidden)) {
    return std::unexpected(*refused);
  }
  return answer<AgentBranchPutResponse>(
      context.fork->branch_put(request.branch_id(), request.cf(), request.key(), request.value()));
}

RpcResult<AgentListBranchesResponse> list_branches(AgentContext& context) {
  AgentListBranchesResponse response;
  for (const agent::BranchMeta& meta : context.fork->list_branches()) {
    AgentBranchMetaProto* out = response.add_branches();
    out->set_id(meta.id);
    out->set_parent_id(meta.parent_id);
    out->set_parent_snapshot_seq(meta.parent_snapshot_seq);
    out->set_created_at(meta.created_at);
    // The status travels as its name, so renaming a status changes what clients receive.
    out->set_status(std::string(agent::name_of(meta.status)));
    out->set_label(meta.label);
  }
  return response;
}

RpcResult<AgentMergeBranchResponse> merge_branch(AgentContext& context, const AgentMergeBranchRequest& request) {
  return answer<AgentMergeBranchResponse>(context.fork->merge_branch(request.branch_id()));
}

RpcResult<AgentDiscardBranchResponse> discard_branch(AgentContext& context, const AgentDiscardBranchRequest& request) {
  // One step under the branch's lock: a separate check could pass just before a racing merge
  // or discard wins, and the merged branch would then be marked Discarded.
  return answer<AgentDiscardBranchResponse>(context.fork->discard_branch(request.branch_id()));
}

RpcResult<AgentCasPutResponse> cas_put(AgentContext& context, const AgentCasPutRequest& request) {
  if (auto refused = refuse_client_value(request.key(), request.new_value(), engine::shard::FrontEndRecords::Hidden)) {
    return std::unexpected(*refused);
  }
  // A lost comparison is not an error: the call returns OK with success left at its default of
  // false and the sequence found in actual_seq. With expected_seq 5 and a mismatch reporting 7,
  // the client gets success false, new_seq 0 and actual_seq 7, and can retry from 7.
  auto outcome = context.reactive->cas_put(request.cf(), request.key(), request.expected_seq(), request.new_value());
  if (!outcome) return engine_error(outcome.error());
  AgentCasPutResponse response;
  if (const auto* done = std::get_if<agent::reactive::CasSuccess>(&*outcome)) {
    response.set_success(true);
    response.set_new_seq(done->new_seq);
  } else {
    response.set_actual_seq(std::get<agent::reactive::CasMismatch>(*outcome).actual_seq);
  }
  return response;
}

// ---- causal graph ----

RpcResult<AgentAddStepResponse> add_step(AgentContext& context, const AgentAddStepRequest& request) {
  // Parsed before add_step, so an unknown word is refused without a step being written.
  const auto type = agent::parse_step_type(request.step_type());
  if (!type) {
    return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("unknown step_type: {}", request.step_type()));
  }
  auto id = context.causal->add_step(request.agent_id(), *type, request.branch_id(), request.content(), std::nullopt,
                                     request.metadata());
  if (!id) return engine_error(id.error());
  AgentAddStepResponse response;
  response.set_step_id(*id);
  return response;
}

RpcResult<AgentGetStepResponse> get_step(AgentContext& context, const AgentGetStepRequest& request) {
  auto step = context.causal->get_step(request.step_id());
  if (!step) return engine_error(step.error());
  AgentGetStepResponse response;
  response.set_found(step->has_value());
  if (*step) response.set_step_json(agent::to_json(**step));
  return response;
}

RpcResult<AgentGetContentResponse> get_content(AgentContext& context, const AgentGetContentRequest& request) {
  std::string key;
  // The content is read straight from the database, so this key has to match the one the content
  // was stored under: the step id as eight big-endian bytes. Step 258 becomes 00 00 00 00 00 00 01
  // 02.
  coding::put_fixed64_be(key, request.step_id());
  auto content = context.db->get(context.causal->content_cf(), key);
  if (!content) return engine_error(content.error());
  AgentGetContentResponse response;
  response.set_found(content->has_value());
  if (*content) response.set_content(std::move(**content));
  return response;
}

RpcResult<AgentAddEdgeResponse> add_edge(AgentContext& context, const AgentAddEdgeRequest& request) {
  const auto type = parse_edge_type_leaf(request.edge_type());
  if (!type) return std::unexpected(type.error());
  // A valid_from of 0, which is also what an unset field reads as, means the edge starts now in
  // milliseconds. valid_to is passed on as sent.
  const std::uint64_t valid_from = request.valid_from() != 0 ? request.valid_from() : util::now_millis();
  return answer<AgentAddEdgeResponse>(context.causal->add_temporal_edge(
      request.src_step_id(), request.dst_step_id(), *type, valid_from, request.valid_to(), request.props()));
}

RpcResult<AgentGetEdgesResponse> get_edges(AgentContext& context, const AgentGetEdgesRequest& request) {
  // Stays empty when the request names no edge type, and the queries below then run without a type
  // filter.
  std::optional<CausalEdgeType> filter;
  if (!request.edge_type().empty()) {
    const auto type = parse_edge_type_leaf(request.edge_type());
    if (!type) return std::unexpected(type.error());
    filter = *type;
  }
  // The two words are compared exactly. An empty or differently written direction makes both flags
  // false, and each query form below refuses that itself.
  const bool forward = request.direction() == "forward";
  const bool backward = request.direction() == "backward";
  AgentGetEdgesResponse response;
  // Shared by the queries whose rows are sent without a validity range, so their valid_from and
  // valid_to go out as 0.
  const auto rows_out = [&](const std::vector<agent::causal::EdgeRow>& rows) {
    for (const auto& row : rows) fill(*response.add_edges(), row.peer, row.edge_type, row.props);
  };
  const auto direction_refused = [] {
    return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, "direction must be 'forward' or 'backward'");
  };
  const agent::causal::CausalGraphManager& causal = *context.causal;
  // The request fields choose the query, and a timestamp wins over a window. A window counts only
  // when both ends are non-zero: window_start 0 with window_end 500 falls through to the plain
  // query at the end.
  if (request.at_timestamp() != 0) {
    if (!forward && !backward) return direction_refused();
    rows_out(forward ? causal.outgoing_edges_at(request.step_id(), request.at_timestamp(), filter)
                     : causal.incoming_edges_at(request.step_id(), request.at_timestamp(), filter));
  } else if (request.window_start() != 0 && request.window_end() != 0) {
    // This branch has only an outgoing lookup, so backward, empty and unknown directions all get
    // the same refusal.
    if (!forward) {
      return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, "window query only supports 'forward' direction");
    }
    for (const auto& row :
         causal.outgoing_edges_in_window(request.step_id(), request.window_start(), request.window_end(), filter)) {
      // Window rows carry their own validity range, so they bypass rows_out and keep it in the
      // response.
      fill(*response.add_edges(), row.peer, row.edge_type, row.props, row.valid_from, row.valid_to);
    }
  } else {
    if (!forward && !backward) return direction_refused();
    rows_out(forward ? causal.outgoing_edges(request.step_id(), filter)
                     : causal.incoming_edges(request.step_id(), filter));
  }
  return response;
}

RpcResult<AgentExpireEdgeResponse> expire_edge(AgentContext& context, const AgentExpireEdgeRequest& request) {
  const auto type = parse_edge_type_leaf(request.edge_type());
  if (!type) return std::unexpected(type.error());
  return answer<AgentExpireEdgeResponse>(
      context.causal->expire_edge(request.src_step_id(), request.dst_step_id(), *type, request.expire_at()));
}

RpcResult<AgentEdgeHistoryResponse> edge_history(AgentContext& context, const AgentEdgeHistoryRequest& request) {
  const auto type = parse_edge_type_leaf(request.edge_type());
  if (!type) return std::unexpected(type.error());
  AgentEdgeHistoryResponse response;
  // A pair of steps can have several versions of one edge type, and each goes out with its own
  // range. No versions gives an empty list, not an error.
  for (const auto& version : context.causal->edge_history(request.src_step_id(), request.dst_step_id(), *type)) {
    AgentTemporalEdgeProto* out = response.add_edges();
    out->set_src(version.src);
    out->set_dst(version.dst);
    out->set_edge_type(std::string(agent::causal::name_of(version.edge_type)));
    out->set_valid_from(version.valid_from);
    out->set_valid_to(version.valid_to);
    out->set_props(version.props);
  }
  return response;
}

RpcResult<AgentLocalTraverseResponse> local_traverse(AgentContext& context, const AgentLocalTraverseRequest& request) {
  const auto direction = parse_direction_leaf(request.direction());
  if (!direction) return std::unexpected(direction.error());
  // The direction steers only which steps are visited; the edges below are read separately.
  auto steps = context.causal->traverse_internal(request.start_step_id(), *direction, request.max_depth(), std::nullopt,
                                                 std::nullopt);
  if (!steps) return engine_error(steps.error());
  AgentLocalTraverseResponse response;
  for (const auto& step : *steps) response.add_step_jsons(agent::to_json(step));
  for (const auto& step : *steps) {
    // Outgoing edges are listed even for a backward traversal, and their targets need not be among
    // the returned steps. If steps 1 and 2 come back and 2 has an edge to 3, that edge is sent
    // although step 3 is not.
    for (const auto& row : context.causal->outgoing_edges(step.id, std::nullopt)) {
      fill(*response.add_edges(), row.peer, row.edge_type, row.props);
    }
  }
  return response;
}

// ---- write stream ----

grpc::Status subscribe_writes(db::DBImpl& db, grpc_service::CallContext& call,
                              const AgentSubscribeWritesRequest& request,
                              grpc_service::ServerWriter<AgentWriteEventProto>& events, std::string_view lag_message) {
  // Subscribes before opening the stream, so a write published while the stream opens is already
  // waiting in the feed.
  auto feed = db.subscribe_writes();
  if (!events.open()) return grpc::Status::OK;
  const auto lagged = [&] { return grpc::Status(grpc::StatusCode::DATA_LOSS, std::string(lag_message)); };
  // Matching events the stream's queue had no room for yet, and how many of them each pending
  // write still holds, oldest first. While there are any, the relay keeps draining the
  // broadcast (so writers never wait on it) and retries the queue often.
  std::deque<AgentWriteEventProto> backlog;
  // The counts add up to backlog.size() and none is zero. A write with three matching keys
  // followed by one with a single match gives {3, 1} over four events; after three are queued, the
  // 3 has counted down to 0 and is removed.
  std::deque<std::size_t> pending_writes;
  constexpr auto kRetry = std::chrono::milliseconds(2);
  for (;;) {
    // Moves events in order until the backlog is empty or the queue is full. An event is popped
    // only after it was queued, so a full queue loses nothing.
    while (!backlog.empty()) {
      const auto queued = events.try_write(backlog.front());
      if (queued == grpc_service::WriteOutcome::Closed) return grpc::Status::OK;
      if (queued == grpc_service::WriteOutcome::Full) break;
      backlog.pop_front();
      if (--pending_writes.front() == 0) pending_writes.pop_front();
    }
    // With nothing to retry, the wait lasts until a message, an error or a stop. With a backlog it
    // ends after at most kRetry, so the queue is tried again even if no new write arrives.
    auto next = backlog.empty() ? feed.recv(call.stop_token())
                                : feed.recv_until(std::chrono::steady_clock::now() + kRetry, call.stop_token());
    if (!next) {
      using Kind = util::BroadcastRecvError::Kind;
      if (next.error().is(Kind::Lagged)) return lagged();
      if (next.error().is(Kind::Closed)) {
        // No more notifications can come, so there is no feed left to drain. What was already
        // accepted is still delivered, stopping at the first write that fails.
        for (const auto& event : backlog) {
          if (!events.write(event)) break;
        }
        return grpc::Status::OK;
      }
      if (next.error().is(Kind::Cancelled) || call.cancelled()) return grpc::Status::OK;
      continue;  // the retry deadline passed
    }
    std::size_t matched = 0;
    // One message holds all the notifications of one write, which is why the matches are counted
    // together.
    for (const auto& notification : *next) {
      // The family must be equal, while the key needs only the prefix; an empty prefix matches
      // every key of the family.
      if (notification.cf != request.cf() || !notification.key.starts_with(request.prefix())) continue;
      // The system's own records (the applied index written with every entry, branch data,
      // the compare-and-set version, expiry records) are hidden here as client scans hide them.
      if (engine::shard::reserved_prefix_of(notification.key)) continue;
      AgentWriteEventProto event;
      event.set_cf(notification.cf);
      event.set_key(notification.key);
      event.set_op(notification.is_delete ? "delete" : "put");
      event.set_seq(0);
      backlog.push_back(std::move(event));
      ++matched;
    }
    // Writes without a match are left out. A zero here would wrap around at the decrement above
    // and never leave the queue.
    if (matched != 0) pending_writes.push_back(matched);
    // Checked after the new write is added: 256 waiting writes are accepted and the 257th ends the
    // stream, dropping its unsent events.
    if (pending_writes.size() > kSubscriberBacklog) return lagged();
  }
}

}  // namespace zududor::network::service::agent_handlers
