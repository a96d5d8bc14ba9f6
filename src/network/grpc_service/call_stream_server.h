// The server side of call streams (CallStreams.Open): unary calls to the server's other routes
// carried on one long-lived call, so that a client making many calls to one server sets up a
// call once instead of once per call.
//
// The stream's first message out is a StreamedAnswer with id 0 and status OK, which tells the
// client that it may send calls on it. A StreamedCall numbered 0 carries no call and is not
// answered: a client sends one to open the stream, whose headers leave with its first message.
// Every other StreamedCall read off the stream is served as a unary call to its path would be
// (server_call.h), without waiting for the calls before it, and answered by a StreamedAnswer
// with its id, in the order the answers come:
// - its metadata is the stream's request headers (which the dispatcher admitted: the cluster
//   secret is checked once, for the stream) followed by the call's own; its peer is the
//   stream's connection;
// - a path of no unary route answers UNIMPLEMENTED with no message. A call runs inside its
//   route's gate, or the dispatcher's gate of carried calls for a route without one (closed
//   when the server stops, before the streams end): the gate waits for it and cancels it like
//   a call of its own, and once closed refuses it, unrun, with UNAVAILABLE "the service is
//   shutting down";
// - a request longer than the route's decoding limit answers OUT_OF_RANGE (the decoded-length
//   text), one that does not decode INTERNAL with the decoder's text;
// - an asynchronous route's operation starts on the queue thread that read the call, a
//   synchronous one runs on the blocking pool (route_operation.h for exceptions and dropped
//   completions);
// - the answer carries the status, the headers the handler added (those a unary answer could
//   carry) and, on success, the encoded response; past the route's encoding limit, OUT_OF_RANGE
//   with the encoded-length text instead.
// At most kMaxCallsPerConnection calls of one stream run at once: the stream reads no further
// call until one of them has answered, as HTTP/2 holds a connection's calls.
//
// The stream ends once the client has closed its side (or cancelled it, or the connection
// broke) and every call it carried has answered: with OK, or with the status of a stream
// message longer than the stream route's decoding limit (OUT_OF_RANGE) or one that does not
// decode (INTERNAL), after which nothing more is read. When the stream is cancelled, the calls
// still running see their stop tokens fire, and their answers reach nobody.
//
// When the server stops (Dispatcher::end_carried_calls), a stream reads no further call; once
// its calls have answered and their answers have gone out, it ends with UNAVAILABLE "the
// service is shutting down". A call the client saw no answer to on a stream that ended so was
// never run, and may go to another server.
#pragma once

#include <memory>

#include "network/grpc_service/connection_table.h"
#include "network/grpc_service/server_reactor.h"
#include "network/grpc_service/service_routes.h"

namespace zududor::network::grpc_service {

class Dispatcher;

// The CallStreams service: its Open method carries calls to the other routes of the server it
// is added to. Added without a gate: each call it carries passes the gate of its own route.
ServiceRoutes call_streams_service();

// Serves `call` (a call of a call-stream route, under its route's `limits`) with the routes of
// `dispatcher`, which must outlive it; a call that ends cancelled is reported to `connections`
// (when set), which must outlive it too.
void serve_call_stream(std::unique_ptr<AcceptedCall> call, const Dispatcher& dispatcher, const MessageLimits& limits,
                       const ConnectionTables* connections);

}  // namespace zududor::network::grpc_service
