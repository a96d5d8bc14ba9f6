// The server side of AppendEntriesStream: a leader's AppendEntries to this member on one
// long-lived call instead of one call each.
//
// Each request read off the stream goes to the handler's append_entries at once, on the queue
// thread that read it, and the next read starts without waiting for the answer: the requests of
// one stream reach the group in the order the leader sent them. Answers go back in the order
// the handler gives them (a refusal may overtake an acknowledgement waiting for its entries to
// be durable), each carrying the number of the request it answers; one write is in flight at a
// time, the rest wait in order.
//
// A request over the route's decoding limit or one that does not decode ends the stream with
// that status (OUT_OF_RANGE, INTERNAL), and so does the first failure the handler answers (a
// group not hosted here): the leader's transport then fails every request still out on the
// stream and opens another for what it sends next. The call finishes once the client closed its
// side or a failure ended it, and every request handed to the handler has been answered.
#pragma once

#include <memory>

#include "network/grpc_service/raft_servers.h"
#include "network/grpc_service/server_reactor.h"

namespace zududor::network::grpc_service {

// Serves `call` (an AppendEntriesStream call) with `handler` until it ends; a call that ends
// cancelled is reported to `connections` (when set), which must outlive it.
void serve_append_stream(std::unique_ptr<AcceptedCall> call, std::shared_ptr<RaftHandler> handler,
                         const MessageLimits& limits, const ConnectionTables* connections);

}  // namespace zududor::network::grpc_service
