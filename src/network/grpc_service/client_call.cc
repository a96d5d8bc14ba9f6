#include "network/grpc_service/client_call.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "network/grpc_service/call_streams.h"
#include "network/grpc_service/cluster_secret.h"
#include "network/grpc_service/message_frames.h"
#include "network/grpc_service/server_reactor.h"
#include "util/thread_name.h"

namespace zududor::network::grpc_service {

grpc::Status refusal_status(const ChannelRefusal& refusal) {
  if (refusal.kind == ChannelRefusal::Kind::NotReady) {
    return {grpc::StatusCode::UNKNOWN, fmt::format("Service was not ready: {}", refusal.text)};
  }
  return {grpc::StatusCode::UNAVAILABLE, refusal.text};
}

namespace {

void append(Metadata& out, const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  for (const auto& [name, value] : in)
    out.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

// The connection and the encoded request of a call about to start, or why it cannot.
struct Departure {
  std::shared_ptr<grpc::Channel> channel;
  grpc::ByteBuffer request;
};
// `encoded_bytes`, when given, is the request already encoded under the limit.
std::expected<Departure, grpc::Status> depart(CallChannel& channel, const google::protobuf::Message& request,
                                              const MessageLimits& limits,
                                              std::optional<std::string> encoded_bytes = std::nullopt) {
  auto picked = channel.pick();
  if (!picked) return std::unexpected(refusal_status(picked.error()));
  if (encoded_bytes) return Departure{std::move(*picked), buffer_of(std::move(*encoded_bytes))};
  auto encoded = encode_message(request, limits.encoding_limit());
  if (!encoded) return std::unexpected(encoded.error());
  return Departure{std::move(*picked), std::move(*encoded)};
}

// What a unary call hands back to its caller.
struct UnaryOutcome {
  grpc::Status status;
  grpc::ByteBuffer first;
  bool has_first = false;
  std::optional<grpc::Status> too_large;
  Metadata metadata;
};

// Shuts down a queue whose operations have all completed and takes what is left on it, as
// gRPC requires before the queue is destroyed.
void shut_down_and_drain(grpc::CompletionQueue& queue) {
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
}

// The call's status, with its first message decoded into `response`.
grpc::Status finish_unary(UnaryOutcome& outcome, google::protobuf::Message& response, Metadata* response_metadata) {
  if (outcome.too_large) return *outcome.too_large;
  if (outcome.has_first) {
    if (auto decoded = decode_message(outcome.first, response); !decoded.ok()) return decoded;
  }
  if (!outcome.status.ok()) return outcome.status;
  if (!outcome.has_first) return {grpc::StatusCode::INTERNAL, "Missing response message."};
  if (response_metadata != nullptr) *response_metadata = std::move(outcome.metadata);
  return grpc::Status::OK;
}

}  // namespace

struct UnaryCalls::Queue {
  grpc::CompletionQueue queue;
};

// One call of the set. The request leaves with its headers and the end of the request stream
// in one batch; the status is asked for at once beside the first read, and reads go on until
// the answer's end (gRPC hands out the status only once every message was read). A call
// carried on a stream (`streamed`) uses only the outcome, which its answer fills as a unary
// call's completions would (take_streamed).
struct UnaryCalls::Call {
  enum Step { kWrite, kRead, kFinish };
  // An operation's completion-queue tag, armed when the operation starts and taken by
  // whichever thread reads the queue.
  struct Tag final : QueueTag {
    Tag(Call* call, Step step) : call(call), step(step) {}
    Call* call;
    Step step;
    void complete(bool ok) override { call->set->take(call, step, ok); }
  };

  UnaryCalls* set = nullptr;
  google::protobuf::Message* response = nullptr;
  Metadata* response_metadata = nullptr;
  std::uint64_t decoding_limit = 0;
  std::optional<grpc::Status> refused;  // the call could not start
  std::shared_ptr<CallStreams> streams;  // the streams it may go on, held until its answer is taken
  bool streamed = false;                 // it went on one of them
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer incoming;
  UnaryOutcome outcome;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;  // destroyed before the context
  Tag tags[3] = {{this, kWrite}, {this, kRead}, {this, kFinish}};

  // Takes one completed operation: a message read is kept (the first; or refused for its
  // size) or dropped, and the next read is started, which `pending` counts.
  void advance(Step step, bool ok, std::atomic<int>& pending) {
    if (step != kRead || !ok) return;
    if (!outcome.has_first && !outcome.too_large) {
      const std::uint64_t length = incoming.Length();
      if (length > decoding_limit) {
        outcome.too_large = decoded_too_large(length, decoding_limit);
        context.TryCancel();
      } else {
        outcome.first.Swap(&incoming);
        outcome.has_first = true;
      }
    }
    incoming.Clear();
    ++pending;
    stream->Read(&incoming, tags[kRead].arm());  // until the answer's end
  }
};

UnaryCalls::UnaryCalls() = default;

UnaryCalls::UnaryCalls(CallDriver& driver) : driver_(&driver), pending_(1) {}

UnaryCalls::~UnaryCalls() {
  if (driver_ == nullptr && !waited_) drive(/*cancel=*/true);
}

grpc::CompletionQueue& UnaryCalls::queue() {
  if (reader_ == nullptr) reader_ = &choose_queue();
  return *reader_;
}

grpc::CompletionQueue& UnaryCalls::choose_queue() {
  using Reader = LentQueues::Reader;
  loan_ = LentQueues::borrow(*this, driver_ != nullptr ? Reader::QueueThread : Reader::Caller);
  if (loan_) return loan_.queue();
  if (driver_ != nullptr) return driver_->queue();
  queue_ = std::make_unique<Queue>();
  return queue_->queue;
}

void UnaryCalls::cancel() {
  std::lock_guard lock(mutex_);
  for (auto& call : calls_) {
    call->context.TryCancel();
    // A call on a stream ends with the stream: every call it carries fails, the set's own
    // among them, and the streams reopen for later calls.
    if (call->streams) call->streams->cancel();
  }
}

std::size_t UnaryCalls::start(CallChannel& channel, const std::string& path, const google::protobuf::Message& request,
                              google::protobuf::Message& response, const MessageLimits& limits,
                              Metadata* response_metadata, const Metadata& request_metadata,
                              std::optional<std::chrono::milliseconds> timeout) {
  return start_call(nullptr, channel, path, request, response, limits, response_metadata, request_metadata, timeout);
}

std::size_t UnaryCalls::start(const std::shared_ptr<CallStreams>& streams, CallChannel& channel,
                              const std::string& path, const google::protobuf::Message& request,
                              google::protobuf::Message& response, const MessageLimits& limits,
                              Metadata* response_metadata, const Metadata& request_metadata) {
  return start_call(driver_ != nullptr ? streams : nullptr, channel, path, request, response, limits, response_metadata,
                    request_metadata, std::nullopt);
}

std::size_t UnaryCalls::start_call(std::shared_ptr<CallStreams> streams, CallChannel& channel, const std::string& path,
                                   const google::protobuf::Message& request, google::protobuf::Message& response,
                                   const MessageLimits& limits, Metadata* response_metadata,
                                   const Metadata& request_metadata, std::optional<std::chrono::milliseconds> timeout) {
  auto owned = std::make_unique<Call>();
  Call& started = *owned;
  started.set = this;
  started.response = &response;
  started.response_metadata = response_metadata;
  started.decoding_limit = limits.decoding_limit();
  started.streams = std::move(streams);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(owned));
    index = calls_.size() - 1;
  }
  std::optional<std::string> encoded;
  if (started.streams) {
    auto bytes = encode_message_bytes(request, limits.encoding_limit());
    if (!bytes) {
      started.refused = std::move(bytes).error();
      return index;
    }
    // Counted first: the answer may be taken before start() returns.
    ++pending_;
    started.streamed = true;
    auto take = [this, &started](StreamedOutcome answer) { take_streamed(started, std::move(answer)); };
    if (started.streams->start(path, std::move(*bytes), request_metadata, std::move(take))) return index;
    // No stream is ready: the call goes on its own, with the bytes encoded.
    --pending_;
    started.streamed = false;
    encoded = std::move(*bytes);
    std::lock_guard lock(mutex_);
    started.streams.reset();
  }
  auto departure = depart(channel, request, limits, std::move(encoded));
  if (!departure) {
    started.refused = std::move(departure.error());
    return index;
  }
  started.channel = std::move(departure->channel);
  started.request = std::move(departure->request);
  started.context.set_initial_metadata_corked(true);
  if (timeout) started.context.set_deadline(std::chrono::system_clock::now() + *timeout);
  for (const auto& [name, value] : request_metadata) started.context.AddMetadata(name, value);
  attach_cluster_secret(started.context);
  grpc::GenericStub stub(started.channel);
  // Counted first: on a driver the operations may complete before this returns.
  pending_ += 3;
  started.stream = stub.PrepareCall(&started.context, path, &queue());
  started.stream->StartCall(nullptr);  // corked: nothing happens before the write below
  started.stream->WriteLast(started.request, grpc::WriteOptions(), started.tags[Call::kWrite].arm());
  started.stream->Read(&started.incoming, started.tags[Call::kRead].arm());
  started.stream->Finish(&started.outcome.status, started.tags[Call::kFinish].arm());
  return index;
}

void UnaryCalls::drive(bool cancel) {
  waited_ = true;
  if (cancel) this->cancel();
  if (queue_) {
    while (pending_ > 0) take_next(queue_->queue);
  } else {
    // A lent queue's thread takes the completions (take), or no call started.
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return pending_ == 0; });
  }
  for (auto& call : calls_) call->stream.reset();
  if (queue_) {
    shut_down_and_drain(queue_->queue);
    queue_.reset();
  }
  loan_.reset();
}

void UnaryCalls::take(Call* call, int step, bool ok) {
  if (driver_ != nullptr) return take_driven(call, step, ok);
  std::lock_guard lock(mutex_);
  call->advance(static_cast<Call::Step>(step), ok, pending_);
  if (--pending_ == 0) ended_.notify_all();
}

std::vector<grpc::Status> UnaryCalls::statuses() {
  std::vector<grpc::Status> statuses;
  statuses.reserve(calls_.size());
  for (auto& call : calls_) {
    if (call->refused) {
      statuses.push_back(std::move(*call->refused));
      continue;
    }
    if (!call->streamed) {
      append(call->outcome.metadata, call->context.GetServerInitialMetadata());
      append(call->outcome.metadata, call->context.GetServerTrailingMetadata());
    }
    statuses.push_back(finish_unary(call->outcome, *call->response, call->response_metadata));
  }
  return statuses;
}

std::vector<grpc::Status> UnaryCalls::wait() {
  drive(/*cancel=*/false);
  return statuses();
}

void UnaryCalls::then(std::unique_ptr<UnaryCalls> calls, Done done) {
  UnaryCalls* set = calls.release();  // from here on the set ends itself
  set->done_ = std::move(done);
  set->take_driven(nullptr, 0, false);
}

void UnaryCalls::take_streamed(Call& call, StreamedOutcome answer) {
  UnaryOutcome& outcome = call.outcome;
  outcome.status = std::move(answer.status);
  if (outcome.status.ok()) {
    // As a unary call's first message: refused for its length, or decoded by finish_unary.
    if (answer.response.size() > call.decoding_limit) {
      outcome.too_large = decoded_too_large(answer.response.size(), call.decoding_limit);
    } else {
      outcome.first = buffer_of(std::move(answer.response));
      outcome.has_first = true;
    }
  }
  outcome.metadata = std::move(answer.metadata);
  take_driven(nullptr, 0, false);
}

void UnaryCalls::take_driven(Call* call, int step, bool ok) {
  if (call != nullptr) call->advance(static_cast<Call::Step>(step), ok, pending_);
  if (--pending_ > 0) return;
  for (auto& each : calls_) each->stream.reset();
  Done done = std::move(done_);
  std::vector<grpc::Status> answers = statuses();
  // The set, with its channels, goes before `done` runs: it may be the last user of them and
  // the callback may hand everything it waited for on.
  delete this;
  done(std::move(answers));
}

CallDriver::CallDriver(std::size_t threads)
    : queue_(std::make_unique<UnaryCalls::Queue>()), threads_wanted_(std::max<std::size_t>(threads, 1)) {}

grpc::CompletionQueue& CallDriver::queue() {
  std::call_once(started_, [&] {
    for (std::size_t i = 0; i < threads_wanted_; ++i) {
      threads_.emplace_back([&queue = queue_->queue] {
        util::name_this_thread("rpc-driver");
        while (take_next(queue)) {
        }
      });
    }
  });
  return queue_->queue;
}

CallDriver::~CallDriver() {
  if (threads_.empty()) {
    shut_down_and_drain(queue_->queue);
    return;
  }
  queue_->queue.Shutdown();
  for (auto& thread : threads_) thread.join();
}

grpc::Status unary_call(CallChannel& channel, const std::string& path, const google::protobuf::Message& request,
                        google::protobuf::Message& response, const MessageLimits& limits, Metadata* response_metadata,
                        const Metadata& request_metadata, std::optional<std::chrono::milliseconds> timeout) {
  UnaryCalls calls;
  calls.start(channel, path, request, response, limits, response_metadata, request_metadata, timeout);
  return std::move(calls.wait().front());
}

namespace {

// The driver of every start_unary_call: made on first use and never destroyed, so that calls
// still ending while the process exits find it (its threads end with the process). Two threads
// read the answers; the callbacks they run must not block.
CallDriver& shared_driver() {
  static CallDriver* const driver = new CallDriver(2);
  return *driver;
}

}  // namespace

grpc::CompletionQueue& shared_driver_queue() { return shared_driver().queue(); }

void start_unary_call(CallChannel& channel, const std::string& path, const google::protobuf::Message& request,
                      std::unique_ptr<google::protobuf::Message> response, const MessageLimits& limits,
                      std::chrono::milliseconds timeout, UnaryCallback done) {
  auto calls = std::make_unique<UnaryCalls>(shared_driver());
  google::protobuf::Message& target = *response;
  calls->start(channel, path, request, target, limits, nullptr, {}, timeout);
  UnaryCalls::then(std::move(calls), [response = std::move(response),
                                      done = std::move(done)](std::vector<grpc::Status> statuses) mutable {
    done(std::move(statuses.front()), std::move(response));
  });
}

namespace detail {

// A server-streaming call, driven by the thread that reads it: the request leaves with its
// headers in one batch, then the reader waits for the response headers, reads one message at
// a time as it asks for them (so a reader that stops reading slows the server down), and
// finally collects the status. Its operations complete on a lent queue, whose thread hands
// them over, or on a queue of its own that the reader takes them from. Only the reader's
// thread uses it; cancel() may come from any thread.
class StreamCall final : private QueueBorrower {
 public:
  StreamCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ByteBuffer request, const std::string& path)
      : request_(std::move(request)) {
    context_.set_initial_metadata_corked(true);
    attach_cluster_secret(context_);
    loan_ = LentQueues::borrow(*this, LentQueues::Reader::Caller);
    if (!loan_) own_queue_ = std::make_unique<grpc::CompletionQueue>();
    grpc::GenericStub stub(channel);
    stream_ = stub.PrepareCall(&context_, path, loan_ ? &loan_.queue() : own_queue_.get());
    stream_->StartCall(nullptr);  // corked: the headers leave with the request below
    start(kWrite);
    stream_->WriteLast(request_, grpc::WriteOptions(), tag(kWrite));
  }

  ~StreamCall() {
    if (!finished_) {
      context_.TryCancel();
      finish();
    }
  }

  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // Waits for the response headers: false when the answer ended without any (a failure
  // answered in the trailers only).
  bool wait_headers(Metadata& headers) {
    start(kHeaders);
    stream_->ReadInitialMetadata(tag(kHeaders));
    const bool ok = wait_for(kHeaders) && !trailers_only();
    if (ok) append(headers, context_.GetServerInitialMetadata());
    return ok;
  }

  // Reads the next message into `message`: true with one, false at the end of the messages
  // or once the call was cancelled, by `stop` among others.
  bool read(grpc::ByteBuffer& message, std::stop_token stop) {
    std::stop_callback cancel_on_stop(stop, [this] { context_.TryCancel(); });
    start(kRead);
    stream_->Read(&message, tag(kRead));
    return wait_for(kRead);
  }

  void cancel() override { context_.TryCancel(); }

  // The call's status, once every operation started has completed. Called once.
  grpc::Status finish() {
    finished_ = true;
    grpc::Status status;
    start(kFinish);
    stream_->Finish(&status, tag(kFinish));
    wait_until([&] { return pending_ == 0; });
    stream_.reset();
    if (own_queue_) shut_down_and_drain(*own_queue_);
    loan_.reset();
    return status;
  }

 private:
  enum Op { kWrite, kHeaders, kRead, kFinish, kOps };

  // An operation's tag: its completion is recorded for the reader.
  struct OpTag final : QueueTag {
    StreamCall* call = nullptr;
    Op op = kWrite;
    void complete(bool ok) override { call->completed(op, ok); }
  };

  // Whether the answer came as trailers only. The completion-queue API completes the header
  // read of such an answer successfully, with no headers; gRPC tells callback reactors apart
  // with this check of its own, which any reactor object can make.
  bool trailers_only() {
    struct Probe final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {};
    return Probe().InternalTrailersOnly(context_.c_call());
  }

  void* tag(Op op) {
    tags_[op].call = this;
    tags_[op].op = op;
    return tags_[op].arm();
  }
  void start(Op op) {
    std::lock_guard lock(mutex_);
    done_[op] = false;
    ++pending_;
  }
  void completed(Op op, bool ok) {
    std::lock_guard lock(mutex_);
    done_[op] = true;
    ok_[op] = ok;
    --pending_;
    changed_.notify_all();
  }
  // Waits until `op` completes; its success.
  bool wait_for(Op op) {
    wait_until([&] { return done_[op]; });
    return ok_[op];
  }
  // Waits until `ready` holds: takes completions off the call's own queue, or sleeps while a
  // lent queue's thread takes them.
  template <class Ready>
  void wait_until(Ready ready) {
    if (own_queue_) {
      while (!ready()) take_next(*own_queue_);
      return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, ready);
  }

  grpc::ClientContext context_;
  std::unique_ptr<grpc::CompletionQueue> own_queue_;  // when no queue was lent
  grpc::ByteBuffer request_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;  // destroyed before the context
  OpTag tags_[kOps];
  std::mutex mutex_;  // guards the completions below between a lent queue's thread and the reader
  std::condition_variable changed_;
  bool done_[kOps] = {};
  bool ok_[kOps] = {};
  int pending_ = 0;
  bool finished_ = false;
  QueueLoan loan_;  // returned first when the call goes, before its context
};

}  // namespace detail

RawClientStream::RawClientStream(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<detail::StreamCall> call,
                                 Metadata headers, std::uint64_t decoding_limit)
    : channel_(std::move(channel)), call_(std::move(call)), headers_(std::move(headers)), decoding_limit_(decoding_limit) {}

RawClientStream::RawClientStream(RawClientStream&& other) noexcept
    : channel_(std::move(other.channel_)), call_(std::move(other.call_)), headers_(std::move(other.headers_)),
      decoding_limit_(other.decoding_limit_), end_(std::move(other.end_)) {}

RawClientStream& RawClientStream::operator=(RawClientStream&& other) noexcept {
  if (this != &other) {
    abandon();
    channel_ = std::move(other.channel_);
    call_ = std::move(other.call_);
    headers_ = std::move(other.headers_);
    decoding_limit_ = other.decoding_limit_;
    end_ = std::move(other.end_);
  }
  return *this;
}

RawClientStream::~RawClientStream() { abandon(); }

void RawClientStream::abandon() {
  call_.reset();  // a call not at its end is cancelled and drained
  channel_.reset();
}

RpcResult<bool> RawClientStream::next(google::protobuf::Message& message, std::stop_token stop) {
  if (end_) return *end_;
  grpc::ByteBuffer buffer;
  if (call_->read(buffer, stop)) {
    if (buffer.Length() > decoding_limit_) return finish(decoded_too_large(buffer.Length(), decoding_limit_));
    if (auto decoded = decode_message(buffer, message); !decoded.ok()) return finish(decoded);
    return true;
  }
  if (stop.stop_requested()) {
    return finish(grpc::Status(grpc::StatusCode::CANCELLED, "the stream was cancelled by its reader"));
  }
  return finish(std::nullopt);
}

RpcResult<bool> RawClientStream::finish(std::optional<grpc::Status> failure) {
  if (failure) call_->cancel();
  const grpc::Status status = call_->finish();
  if (failure) end_ = std::unexpected(std::move(*failure));
  else if (!status.ok()) end_ = std::unexpected(status);
  else end_ = false;
  return *end_;
}

RpcResult<RawClientStream> open_raw_stream(CallChannel& channel, const std::string& path,
                                           const google::protobuf::Message& request, const MessageLimits& limits) {
  auto departure = depart(channel, request, limits);
  if (!departure) return std::unexpected(departure.error());
  auto call = std::make_unique<detail::StreamCall>(departure->channel, std::move(departure->request), path);
  Metadata headers;
  const bool headers_ok = call->wait_headers(headers);
  RawClientStream stream(std::move(departure->channel), std::move(call), std::move(headers), limits.decoding_limit());
  if (!headers_ok) {
    // The answer failed, or ended, before any headers: a trailers-only answer.
    auto end = stream.finish(std::nullopt);
    if (!end) return std::unexpected(std::move(end).error());
  }
  return stream;
}

}  // namespace zududor::network::grpc_service
