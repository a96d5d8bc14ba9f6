// The life of one routed server call, the same for every method of every service:
//
// 1. A compressed request never gets here: the server accepts the identity encoding only,
//    and gRPC refuses any other with UNIMPLEMENTED (configured_server.h).
// 2. The request body is read message by message. The first message longer than the route's
//    decoding limit ends the call with OUT_OF_RANGE (the decoded-length text); a body without
//    any message ends it with INTERNAL "Missing request message.". Messages after the first
//    are checked the same way, decoded and dropped.
// 3. On a pool thread: the first message is decoded (INTERNAL with the decoder's text when it
//    does not decode), then the handler runs. Unary handlers run on the process-wide
//    BlockingPool; streaming handlers on a pool of their own, so that long-lived streams never
//    hold up unary calls. The server's queue threads (server_queues.h) never wait for a
//    handler. An asynchronous unary route decodes and starts its operation on the queue
//    thread that took the end of the request; the operation returns at once and answers
//    through its completion from any thread (unary_completion.h), which sends the answer of
//    step 4 from that thread. An operation that throws ends the call with INTERNAL "handler
//    failed: {}" unless it answered first; a completion dropped uncalled, with INTERNAL
//    "handler dropped the call".
// 4. Every status from steps 1 to 3, and every failure a handler answers before it sent
//    anything, is a Trailers-Only answer: one header block carrying the status and the
//    handler's metadata, no body. A unary answer is the response headers, one message under
//    the route's encoding limit, then status OK; an answer over that limit sends the headers,
//    then the encoding status in the trailers. A stream sends its response headers when its
//    handler opens it (ServerWriter::open or the first write, or returning OK), then its
//    messages in order as the client reads them, then the handler's status in the trailers.
// 5. When the client cancels or the connection closes, the call's stop token fires at once;
//    the call ends when the handler has returned (an asynchronous one: when its completion
//    has been called or dropped). A call that ends cancelled, routed or not, is reported to
//    the ConnectionTables of the server's listeners (when there are) by its connection's name.
#pragma once

#include <string_view>

#include "network/grpc_service/connection_table.h"
#include "network/grpc_service/server_reactor.h"
#include "network/grpc_service/service_routes.h"

namespace zududor::network::grpc_service {

// A call served by `route`; a duplex route takes the call over instead (service_routes.h), and
// what is said above of reading and answering is then up to it. The call takes its own copy of
// the route (and with it a reference to the handler), so a route table may go away while calls
// still run. `connections`, when set, must outlive the call.
void start_call(std::unique_ptr<AcceptedCall> call, const Route& route, const ConnectionTables* connections);

// Tells `connections` (when set) that the call of `context`, on the connection `peer`, ended
// cancelled, if it did; only the table of the listener that accepted the connection knows
// it. gRPC names the connection of a call only until the call is cancelled: `peer` is what it
// said when the call started.
void report_if_cancelled(grpc::ServerContextBase& context, const ConnectionTables* connections, std::string_view peer);

// A call refused before it is routed (UNIMPLEMENTED with no message for a path no route
// serves, or a call without the cluster secret): `status` alone answers it, the request
// unread. `connections`, when set, must outlive the call.
void start_refused_call(std::unique_ptr<AcceptedCall> call, const ConnectionTables* connections, grpc::Status status);

}  // namespace zududor::network::grpc_service
