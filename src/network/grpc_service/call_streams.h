// CallStreams: a client's call streams to one server, long-lived bidirectional calls that each
// carry many unary calls.
//
// Setting up a gRPC call costs far more than one message on a call already open: on our test
// machine a unary round trip takes about 200 µs at the median, a message round trip on an open
// stream about 73 µs. So a client that makes many small calls to one server (the gateway's
// point calls to a storage node) sends them as messages on a few streams it keeps open, and
// falls back to unary calls whenever no stream can take them.
//
// On the wire (service CallStreams, method Open, in zududor.proto) each call is a StreamedCall:
// the client's number for it (from 1, never reused by one CallStreams), its method's path, its
// own request headers and its encoded request. The stream's own headers, the cluster secret
// among them, apply to every call it carries. The server answers each call with a
// StreamedAnswer of the same number, in any order: the call's status code and message, its
// response metadata and, on success, its encoded response. The server's first message, id 0
// with code 0, says that it serves the stream. The client's first message is a StreamedCall
// with id 0 and nothing else: a DuplexCall sends its headers with its first message, so this
// one is what opens the stream at the server. It is no call (no call has number 0), and
// whatever a server answers to it is dropped.
//
// Streams. There are at most `streams` of them, each a DuplexCall in a slot of its own. A
// slot is opened when start() finds it empty and no other slot is opening, so they fill one
// at a time as calls come; a slot is ready once its id-0 answer has arrived, and start()
// sends calls only on ready slots, in turn. When none is ready start() returns false, sends
// nothing, and the caller makes the call some other way (a plain unary call). A stream that
// ends without ever becoming ready (the server cannot be reached, or does not serve the method
// and answers UNIMPLEMENTED) is not tried again for kRetryPause: start() checks the time, no
// timer or thread waits for it.
//
// Answers. Each answer goes to the `done` of its call, exactly once, on the thread that read
// it. An answer with a number no pending call has is dropped. A message that does not decode,
// or a first message other than id 0 with code 0, means the server does not speak this
// protocol: the stream is cancelled. When a stream ends, each call still pending on it fails,
// on the thread that saw the end, with UNAVAILABLE "the call stream to the node ended:
// {status_text}": its connection was lost under it, so the server may have done it, as for a
// unary call whose connection broke. A stream the server ends because it is stopping (with
// exactly service_shutting_down()) is the exception: the server answers every call it read
// before it ends the stream, so a call still pending was never run, and it fails with that
// same status, as a unary call the stopping server refused unread would (never_sent). Either
// way the slot empties and a later start() opens it again.
//
// Threads and lifetime. start() and cancel() may be called from any thread; `done` never runs
// under a lock of this class, and on a queue thread, so it must not block. The streams' handlers
// hold the state they share, never the CallStreams itself: destroying it cancels every stream
// (their pending calls fail as above). Callers that wait for an answer hold a shared_ptr to the
// CallStreams meanwhile, so that dropping it elsewhere (a client evicted from a pool) does not
// cut the calls in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "network/grpc_service/endpoint.h"
#include "network/grpc_service/rpc_common.h"

namespace zududor::network::grpc_service {

// How one call carried on a stream ended.
struct StreamedOutcome {
  // The status the server answered (code and message as it sent them), or UNAVAILABLE when the
  // stream ended before the answer came.
  grpc::Status status;
  // The encoded response message, when the status is OK (possibly empty: a message with every
  // field at its default encodes to nothing).
  std::string response;
  // The response metadata the server sent with the answer.
  Metadata metadata;
};

class CallStreams {
 public:
  static constexpr const char* kPath = "/zududor.CallStreams/Open";
  static constexpr std::size_t kDefaultStreams = 4;
  static constexpr std::chrono::seconds kRetryPause{1};
  // The longest request a stream carries. A longer one goes as a call of its own: on a stream
  // it would hold up the calls behind it, and one near the server's request limit would take
  // the stream, with every call on it, past that limit.
  static constexpr std::size_t kMaxRequestBytes = 1 << 20;

  using Done = std::move_only_function<void(StreamedOutcome)>;

  // Streams through `channel` (each picks its connection when it opens), at most `streams`
  // (at least one). Nothing opens before the first start().
  explicit CallStreams(std::shared_ptr<CallChannel> channel, std::size_t streams = kDefaultStreams);
  // cancel(): the calls pending fail, on the threads that see their streams end.
  ~CallStreams();
  CallStreams(const CallStreams&) = delete;
  CallStreams& operator=(const CallStreams&) = delete;

  // Sends the call of the method at `path` with the encoded `request` on a ready stream, and
  // true: `done` then runs once with its outcome. False when no stream is ready or the request
  // is longer than kMaxRequestBytes: nothing is sent, and `request` and `done` are left as they
  // were, for the caller to make the call some other way. It may open a stream (see above).
  bool start(const std::string& path, std::string&& request, const Metadata& request_metadata, Done&& done);

  // Ends every stream open now, as destruction does; later start() calls open new ones. Takes
  // no loan of a lent queue nor returns one (lent_queues.h), so a QueueBorrower's cancel() may
  // call it.
  void cancel();

  // The streams ready now (for inspection).
  std::size_t ready_streams() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zududor::network::grpc_service
