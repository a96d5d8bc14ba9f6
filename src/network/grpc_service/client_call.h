// Client calls of any method, the one mechanism behind every client of the system.
//
// A call picks its connection from its CallChannel (a refusal ends it: NotReady as UNKNOWN
// "Service was not ready: {}", Unavailable as UNAVAILABLE), encodes its request under the
// encoding limit (OUT_OF_RANGE with the encoded-length text, nothing sent), and sends it
// uncompressed on the method's path, with the deadline the caller gives (none by default;
// start_unary_call: always one). A call whose deadline passes fails with DEADLINE_EXCEEDED,
// whatever the server did with it. Then:
// - unary: the first response message is taken, later ones are dropped. A first message
//   longer than the decoding limit fails with OUT_OF_RANGE (the decoded-length text; a
//   message of exactly the limit is accepted), one that does not decode with INTERNAL and the
//   decoder's text. A non-OK status from the server is returned unchanged; an OK answer
//   without a message fails with INTERNAL "Missing response message.". The response metadata
//   is the response headers merged with the trailers.
// - server streaming: open_stream returns once the response headers arrived (or with the
//   status of an answer that failed before them); the stream then yields each message,
//   decoded as above, and ends cleanly or with the server's status. Messages are read as the
//   caller asks for them, so a caller that stops reading slows the server down.
// Every call is driven through completion queues, never through gRPC's callback API, which
// hands each step of a call to gRPC's own callback threads. While a server runs in the
// process, a call completes on a queue that one of its queue threads reads (lent_queues.h);
// otherwise on a queue of the call's own, or a CallDriver's.
// Calls block the calling thread (start_unary_call and UnaryCalls over a CallDriver apart):
// never make them from a gRPC reaction, and never drop the last reference to a client or
// stream on a gRPC thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "network/grpc_service/endpoint.h"
#include "network/grpc_service/lent_queues.h"
#include "network/grpc_service/rpc_common.h"

namespace grpc {
class CompletionQueue;
}  // namespace grpc

namespace zududor::network::grpc_service {

class CallDriver;
class CallStreams;
struct StreamedOutcome;

// Unary calls made side by side: start() sends each call at once, and the status of each (as
// unary_call returns it) comes back once every call started has ended.
//
// A set made without a driver is used by one thread, which waits for the answers (wait(), at
// most once). While a server runs and the thread is not one of its queue threads, the calls
// complete on a lent queue and the thread sleeps until they have; otherwise wait() drives them
// on a completion queue of the set's own, so the thread that reads an answer off its
// connection wakes this one directly. Either way calls to several nodes take no thread each,
// and a handler may make them. Destroying such a set before wait() cancels the calls still
// open and waits for their end.
//
// A set made over a CallDriver blocks nobody: once every call is started, then() hands it on,
// and the thread that takes its last answer runs its callback: the queue thread that started
// it, when one did, another queue thread of a running server, or else one of the driver's own
// (then() runs it itself when every call had already ended). Such a set must be handed to
// then(), never destroyed by its maker.
//
// A call of a set over a CallDriver may also go on a call stream (call_streams.h) instead of a
// call of its own: it then ends as the same unary call would (the request refused over the
// encoding limit before anything is sent, the server's status unchanged, the decoding limit,
// the response metadata on success), except that a stream lost under it fails it with
// UNAVAILABLE "the call stream to the node ended: ...". Its answer is taken on the thread that
// read it off the stream, which may run the set's callback.
class UnaryCalls final : private QueueBorrower {
 public:
  UnaryCalls();
  explicit UnaryCalls(CallDriver& driver);
  ~UnaryCalls();
  UnaryCalls(const UnaryCalls&) = delete;
  UnaryCalls& operator=(const UnaryCalls&) = delete;

  // Starts one call; the answer is decoded into `response` and the response metadata into
  // `response_metadata` (when given, on success) before the statuses are handed back, so both
  // must stay alive until then. `request_metadata` goes out as request headers beside the
  // standard ones; `timeout`, when given, bounds the whole call. Returns the call's place
  // among the statuses.
  std::size_t start(CallChannel& channel, const std::string& path, const google::protobuf::Message& request,
                    google::protobuf::Message& response, const MessageLimits& limits,
                    Metadata* response_metadata = nullptr, const Metadata& request_metadata = {},
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // As above without a time-out, for a call that may be carried on one of `streams`: in a set
  // made over a driver, it goes on a ready stream when `streams` has one (start() there), and
  // holds `streams` until its answer is taken; otherwise, and in a set made without a driver,
  // it is the call above.
  std::size_t start(const std::shared_ptr<CallStreams>& streams, CallChannel& channel, const std::string& path,
                    const google::protobuf::Message& request, google::protobuf::Message& response,
                    const MessageLimits& limits, Metadata* response_metadata = nullptr,
                    const Metadata& request_metadata = {});

  // The status of every call started, in the order started, once all of them have ended.
  // For a set made without a driver.
  std::vector<grpc::Status> wait();

  // For a set made over a driver, once its calls are started: `done` gets the statuses, as
  // wait() returns them, on the thread that took the last answer once every call has ended
  // (on the calling thread at once when none was started), and the set is destroyed after it.
  // `done` must not block: it holds a thread that serves other calls.
  using Done = std::move_only_function<void(std::vector<grpc::Status>)>;
  static void then(std::unique_ptr<UnaryCalls> calls, Done done);

 private:
  friend class CallDriver;
  struct Queue;
  struct Call;
  // The queue the set's calls complete on, chosen when the first call starts.
  grpc::CompletionQueue& queue();
  grpc::CompletionQueue& choose_queue();
  // Starts one call, on one of `streams` when they are given and one is ready.
  std::size_t start_call(std::shared_ptr<CallStreams> streams, CallChannel& channel, const std::string& path,
                         const google::protobuf::Message& request, google::protobuf::Message& response,
                         const MessageLimits& limits, Metadata* response_metadata, const Metadata& request_metadata,
                         std::optional<std::chrono::milliseconds> timeout);
  // Waits for every call started (cancelling them first when asked), then ends them.
  void drive(bool cancel);
  // Takes one completed operation of `call`, on the thread that read it off the queue.
  void take(Call* call, int step, bool ok);
  // Takes the answer of `call`, carried on a stream: like the last completion of a unary call.
  void take_streamed(Call& call, StreamedOutcome answer);
  // Takes one completed operation of `call` of a driven set (none: the hold then() releases);
  // the last one hands the statuses on.
  void take_driven(Call* call, int step, bool ok);
  std::vector<grpc::Status> statuses();
  void cancel() override;

  CallDriver* driver_ = nullptr;
  grpc::CompletionQueue* reader_ = nullptr;  // the queue chosen, once a call started
  std::unique_ptr<Queue> queue_;             // the set's own, when it reads one
  bool waited_ = false;
  // Guards calls_ against cancel() from another thread; with a lent queue, also the calls'
  // state between the queue's thread and the waiting one.
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::unique_ptr<Call>> calls_;
  // Operations started whose completion was not taken off the queue yet (a call on a stream
  // counts one, for its answer); a driven set counts one more until then() is called, so that
  // it cannot end while calls are still starting.
  std::atomic<int> pending_ = 0;
  Done done_;
  QueueLoan loan_;  // returned first when the set goes, before its calls
};

// Threads that drive the completion queue of the UnaryCalls made over it while no server's
// queue threads can: each reads the answers that arrive and runs the callbacks of the sets
// whose calls have all ended. The threads start with the first set that needs them. Every set
// must have ended before the driver is destroyed.
class CallDriver {
 public:
  explicit CallDriver(std::size_t threads);
  ~CallDriver();
  CallDriver(const CallDriver&) = delete;
  CallDriver& operator=(const CallDriver&) = delete;

 private:
  friend class UnaryCalls;
  friend grpc::CompletionQueue& shared_driver_queue();
  // The driver's queue, its threads started.
  grpc::CompletionQueue& queue();

  std::unique_ptr<UnaryCalls::Queue> queue_;
  const std::size_t threads_wanted_;
  std::once_flag started_;
  std::vector<std::thread> threads_;
};

// The queue of the driver of every start_unary_call and DuplexCall while no server runs, its
// threads started; the callbacks they run must not block.
grpc::CompletionQueue& shared_driver_queue();

// The status of a call whose channel refused it: NotReady as UNKNOWN "Service was not ready:
// {}", Unavailable as UNAVAILABLE.
grpc::Status refusal_status(const ChannelRefusal& refusal);

// One unary call (a UnaryCalls of one); the answer is decoded into `response`.
// `request_metadata` goes out as request headers beside the standard ones; `timeout`, when
// given, bounds the whole call.
grpc::Status unary_call(CallChannel& channel, const std::string& path, const google::protobuf::Message& request,
                        google::protobuf::Message& response, const MessageLimits& limits,
                        Metadata* response_metadata = nullptr, const Metadata& request_metadata = {},
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// A unary call that does not block: `done` runs exactly once with the call's status (as
// unary_call would return it) and `response`, decoded when the status is OK. It runs where
// the answer of a set over a process-wide CallDriver is taken (UnaryCalls::then), or on the
// calling thread when the call cannot start, so it must not block. The call fails with DEADLINE_EXCEEDED once `timeout`
// has passed. The channel must stay alive until `done` has run.
using UnaryCallback = std::function<void(grpc::Status, std::unique_ptr<google::protobuf::Message>)>;
void start_unary_call(CallChannel& channel, const std::string& path, const google::protobuf::Message& request,
                      std::unique_ptr<google::protobuf::Message> response, const MessageLimits& limits,
                      std::chrono::milliseconds timeout, UnaryCallback done);

template <class Response>
RpcResult<Response> call_unary(CallChannel& channel, const std::string& path, const google::protobuf::Message& request,
                               const MessageLimits& limits, Metadata* response_metadata = nullptr,
                               const Metadata& request_metadata = {},
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  Response response;
  grpc::Status status =
      unary_call(channel, path, request, response, limits, response_metadata, request_metadata, timeout);
  if (!status.ok()) return std::unexpected(std::move(status));
  return response;
}

namespace detail {
class StreamCall;
}  // namespace detail

// The messages of one server-streaming call, untyped. Read from one thread at a time.
// Destroying the stream before its end cancels the call.
class RawClientStream {
 public:
  RawClientStream(RawClientStream&& other) noexcept;
  RawClientStream& operator=(RawClientStream&& other) noexcept;
  ~RawClientStream();

  // Reads the next message into `message`: true when one was read, false at the clean end of
  // the stream, or the status that ended it. When `stop` fires first the call is cancelled and
  // CANCELLED returned. After the end every further read repeats it.
  RpcResult<bool> next(google::protobuf::Message& message, std::stop_token stop = {});

  // The response headers.
  const Metadata& headers() const { return headers_; }

 private:
  friend RpcResult<RawClientStream> open_raw_stream(CallChannel&, const std::string&, const google::protobuf::Message&,
                                                    const MessageLimits&);
  RawClientStream(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<detail::StreamCall> call, Metadata headers,
                  std::uint64_t decoding_limit);
  RpcResult<bool> finish(std::optional<grpc::Status> failure);
  void abandon();

  std::shared_ptr<grpc::Channel> channel_;  // outlives the call
  std::unique_ptr<detail::StreamCall> call_;
  Metadata headers_;
  std::uint64_t decoding_limit_ = 0;
  std::optional<RpcResult<bool>> end_;
};

RpcResult<RawClientStream> open_raw_stream(CallChannel& channel, const std::string& path,
                                           const google::protobuf::Message& request, const MessageLimits& limits);

// The messages of one server-streaming call, as messages of type M.
template <class M>
class ClientStream {
 public:
  explicit ClientStream(RawClientStream raw) : raw_(std::move(raw)) {}

  // The next message, std::nullopt at the clean end, or the status that ended the stream.
  RpcResult<std::optional<M>> next(std::stop_token stop = {}) {
    M message;
    auto read = raw_.next(message, std::move(stop));
    if (!read) return std::unexpected(std::move(read).error());
    if (!*read) return std::optional<M>();
    return std::optional<M>(std::move(message));
  }

  const Metadata& headers() const { return raw_.headers(); }

 private:
  RawClientStream raw_;
};

template <class M>
RpcResult<ClientStream<M>> open_stream(CallChannel& channel, const std::string& path,
                                       const google::protobuf::Message& request, const MessageLimits& limits) {
  auto raw = open_raw_stream(channel, path, request, limits);
  if (!raw) return std::unexpected(std::move(raw).error());
  return ClientStream<M>(std::move(*raw));
}

}  // namespace zududor::network::grpc_service
