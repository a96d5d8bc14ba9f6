// WatchPrefix: a client's stream of the writes under (cf, prefix), relayed from a member of the
// agent group, whose database receives every write the group applies.
//
// Set-up: the token check, then a member chosen by on_agent_group is asked with
// AgentSubscribeWrites {shard_id 0, cf, prefix} and empty metadata (the request's agent_id
// selects nothing and goes nowhere); a member whose node cannot be reached, or that holds no
// open member, hands the subscription to the next. A failure up to the moment the node's
// response has begun refuses the call with that status (on_agent_group's statuses, "Service
// was not ready: {}", a transport failure, the node's refusal), and no stream is opened. The
// stream ends with its member's node: the client subscribes again.
//
// Relay: once the node's stream has begun, the client's stream opens (with empty response
// metadata) and every node event is converted to an AgentWatchEventProto {op, cf, key, seq;
// value empty} and sent, once and in the node's order, without filtering. The node's clean end
// ends the client's stream with OK; a node failure (error status, broken connection, an event
// that does not decode) ends it with that status after the events already sent.
//
// Back-pressure: each event waits for room in the client's stream queue before the next is
// read from the node, so a slow client holds the node's stream back through flow control.
//
// Ending with the client: the wait for the next node event also watches the client's call. A
// client that cancels or goes away, even while the prefix is quiet, ends the relay at once and
// with it the node subscription (releasing the node's stream cancels its call). No watch
// outlives its client, and the gateway keeps no list of watches.
#include "network/agent_gateway_service/agent_gateway_service.h"

namespace zududor::network::agent_gateway_service {

grpc::Status AgentGatewayService::watch_prefix(CallContext& call, const AgentWatchPrefixRequest& request,
                                               grpc_service::ServerWriter<AgentWatchEventProto>& events) {
  if (auto refused = check_token(call)) return *refused;
  AgentSubscribeWritesRequest subscription;
  subscription.set_shard_id(0);
  subscription.set_cf(request.cf());
  subscription.set_prefix(request.prefix());
  auto stream = on_agent_group<grpc_service::ClientStream<AgentWriteEventProto>>(
      [&](const grpc_service::ZududOrClient& client) { return client.agent_subscribe_writes(subscription); });
  if (!stream) return stream.error();

  if (!events.open()) return grpc::Status::OK;
  for (;;) {
    auto item = stream->next(events.stop_token());
    if (!item) {
      // A stop of the client's call surfaces here as the cancelled node call: nobody is left
      // to receive a status.
      if (events.stop_token().stop_requested()) return grpc::Status::OK;
      return std::move(item).error();
    }
    if (!item->has_value()) return grpc::Status::OK;
    const AgentWriteEventProto& written = **item;
    AgentWatchEventProto event;
    event.set_op(written.op());
    event.set_cf(written.cf());
    event.set_key(written.key());
    event.set_seq(written.seq());
    if (!events.write(event)) return grpc::Status::OK;
  }
}

}  // namespace zududor::network::agent_gateway_service
