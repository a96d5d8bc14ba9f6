#include "network/grpc_service/server_call.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "network/grpc_service/message_frames.h"
#include "network/grpc_service/route_operation.h"
#include "util/blocking_pool.h"

namespace zududor::network::grpc_service {

void report_if_cancelled(grpc::ServerContextBase& context, const ConnectionTables* connections, std::string_view peer) {
  if (connections == nullptr || !context.IsCancelled()) return;
  for (const auto& table : *connections) table->call_cancelled(peer);
}

namespace {

// Streams a server may have open at once; further streams wait for one to end.
constexpr std::size_t kMaxOpenStreams = 4096;

util::BlockingPool& stream_pool() {
  static util::BlockingPool* const pool = new util::BlockingPool(kMaxOpenStreams);
  return *pool;
}

std::string_view view(const grpc::string_ref& s) { return {s.data(), s.size()}; }

class RefusedCall final : public ServerReactor {
 public:
  RefusedCall(std::unique_ptr<AcceptedCall> call, const ConnectionTables* connections, const grpc::Status& status)
      : ServerReactor(std::move(call)),
        connections_(connections),
        peer_(connections != nullptr ? context().peer() : "") {
    start_finish(status);
  }

 private:
  void on_done() override {
    report_if_cancelled(context(), connections_, peer_);
    delete this;
  }

  const ConnectionTables* const connections_;
  const std::string peer_;
};

class ServerCall final : public ServerReactor, private StreamSink {
 public:
  ServerCall(std::unique_ptr<AcceptedCall> call, const Route& route, const ConnectionTables* connections)
      : ServerReactor(std::move(call)), route_(route), connections_(connections), peer_(context().peer()) {
    start_read(&incoming_);
  }

 private:
  void on_read_done(bool ok) override {
    if (!ok) {
      requests_complete();
      return;
    }
    const std::uint64_t length = incoming_.Length();
    const std::uint64_t limit = route_.limits.decoding_limit();
    if (!has_first_) {
      if (length > limit) {
        finish(decoded_too_large(length, limit));
        return;
      }
      first_.Swap(&incoming_);
      has_first_ = true;
    } else if (!later_failure_) {
      // A unary request carries one message; later ones must still be sound.
      if (length > limit) {
        later_failure_ = decoded_too_large(length, limit);
      } else if (auto status = check_received(incoming_, *route_.request_prototype->GetDescriptor()); !status.ok()) {
        later_failure_ = status;
      }
    }
    incoming_.Clear();
    start_read(&incoming_);
  }

  void on_send_initial_metadata_done(bool ok) override { on_send_done(ok); }
  void on_write_done(bool ok) override { on_send_done(ok); }

  void on_cancel() override {
    stop_.request_stop();
    std::lock_guard lock(mu_);
    accepting_ = false;
    broken_ = true;
    queue_.clear();
    space_.notify_all();
  }

  void on_done() override {
    report_if_cancelled(context(), connections_, peer_);
    release();
  }

  void requests_complete() {
    if (stop_.stop_requested()) {
      finish(grpc::Status::CANCELLED);
      return;
    }
    if (!has_first_) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (route_.async_unary) {
      serve_async();
      return;
    }
    try {
      auto& pool = route_.unary ? util::BlockingPool::shared() : stream_pool();
      pool.spawn([this] { serve(); });
    } catch (const std::exception& e) {
      finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, fmt::format("no thread to serve the call: {}", e.what())));
    }
  }

  // Runs on a pool thread; its last act is to finish the call (or to leave that to the
  // completion of the last message in flight).
  void serve() {
    std::unique_ptr<google::protobuf::Message> request = decoded_request();
    if (!request) return;
    CallContext call = call_context();
    if (route_.unary) serve_unary(call, *request);
    else serve_stream(call, *request);
  }

  // The decoded first message, or nothing when the call has been finished with the failure.
  // The call holds the request's charge on the server's budget until it is answered.
  std::unique_ptr<google::protobuf::Message> decoded_request() {
    std::unique_ptr<google::protobuf::Message> request(route_.request_prototype->New());
    auto charge = decode_request(first_, *request, route_.decode_budget.get());
    if (!charge) {
      finish(charge.error());
      return nullptr;
    }
    request_charge_ = std::move(*charge);
    if (later_failure_) {
      finish(*later_failure_);
      return nullptr;
    }
    return request;
  }

  CallContext call_context() {
    Metadata metadata;
    for (const auto& [name, value] : context().client_metadata()) metadata.emplace(view(name), view(value));
    return CallContext(std::move(metadata), peer_, stop_.get_token());
  }

  void serve_unary(CallContext& call, google::protobuf::Message& request) {
    answer_unary(call, guarded([&] { return route_.unary(call, request); }));
  }

  // Runs on the gRPC thread that read the request: the operation starts its work and returns;
  // the completion answers the call from whichever thread calls it. The request and the
  // context live in the call until then.
  void serve_async() {
    async_request_ = decoded_request();
    if (!async_request_) return;
    async_call_.emplace(call_context());
    // The completion may finish the call on another thread before the operation returns:
    // the call outlives this function all the same.
    holds_.fetch_add(1);
    start_async_operation(route_, *async_call_, *async_request_,
                          [this](UnaryAnswer answer) { answer_unary(*async_call_, std::move(answer)); });
    release();
  }

  void release() {
    if (holds_.fetch_sub(1) == 1) delete this;
  }

  // Sends a unary call's answer: once per call, from any thread; later answers are ignored.
  void answer_unary(CallContext& call, UnaryAnswer result) {
    if (answered_.exchange(true)) return;
    // The request is done with; the call frees it when it ends. Given back before the answer
    // goes out, its room is free again for whatever the client sends next.
    request_charge_ = {};
    if (!result) {
      add_metadata(call.response_metadata(), /*trailing=*/true);
      finish(result.error());
      return;
    }
    auto encoded = encode_message(**result, route_.limits.encoding_limit());
    if (!encoded) {
      // The operation answered, only its message cannot go out: the headers carry the
      // answer's metadata, the trailers the encoding status.
      std::unique_lock lock(mu_);
      producer_done_ = true;
      final_ = encoded.error();
      open_locked(call.take_response_metadata(), lock);  // its completion finishes the call
      return;
    }
    add_metadata(call.response_metadata(), /*trailing=*/false);
    response_.Swap(&*encoded);
    finished_.store(true);
    start_write_and_finish(&response_, grpc::Status::OK);
  }

  void serve_stream(CallContext& call, const google::protobuf::Message& request) {
    // The response headers wait for the handler to open its stream (server_writer.h), so
    // that a handler refusing the call answers Trailers-Only.
    handler_call_ = &call;
    auto outcome = guarded([&] { return route_.stream(call, request, *this); });
    std::unique_lock lock(mu_);
    producer_done_ = true;
    accepting_ = false;
    final_ = encode_failure_ ? *encode_failure_ : outcome ? grpc::Status::OK : outcome.error();
    // A failed write opened the stream as much as a sent one: only a status returned with
    // nothing written is a refusal.
    const bool refused = !opened_ && !outcome && !encode_failure_;
    if (!opened_ && !refused) {
      open_locked(call.take_response_metadata(), lock);  // its completion finishes the call
      return;
    }
    add_metadata(call.take_response_metadata(), /*trailing=*/true);
    if (op_in_flight_) return;  // the completion of that send finishes the call
    const grpc::Status final_status = final_;
    lock.unlock();
    finish(final_status);
  }

  // Runs a handler; an exception escaping it ends the call with INTERNAL.
  template <class F>
  UnaryAnswer guarded(F&& handler) {
    return run_guarded(route_.path, std::forward<F>(handler));
  }

  void add_metadata(const Metadata& metadata, bool trailing) {
    for (const auto& [name, value] : metadata) {
      if (!legal_header(name, value)) continue;
      if (trailing) context().AddTrailingMetadata(name, value);
      else context().AddInitialMetadata(name, value);
    }
  }

  // ---- StreamSink, called by the handler's thread ----

  bool open() override {
    std::unique_lock lock(mu_);
    if (!accepting_) return false;
    if (!opened_) open_locked(handler_call_->take_response_metadata(), lock);
    return true;
  }

  bool write(const google::protobuf::Message& message) override {
    auto encoded = encoded_or_refused(message);
    if (!encoded) return false;
    std::unique_lock lock(mu_);
    space_.wait(lock, stop_.get_token(), [&] { return !accepting_ || queue_.size() < kStreamQueueCapacity; });
    if (!accepting_ || stop_.stop_requested()) return false;
    push_locked(std::move(*encoded), lock);
    return true;
  }

  WriteOutcome try_write(const google::protobuf::Message& message) override {
    {
      std::lock_guard lock(mu_);
      if (!accepting_) return WriteOutcome::Closed;
      if (queue_.size() >= kStreamQueueCapacity) return WriteOutcome::Full;
    }
    auto encoded = encoded_or_refused(message);
    if (!encoded) return WriteOutcome::Closed;
    std::unique_lock lock(mu_);
    if (!accepting_) return WriteOutcome::Closed;
    push_locked(std::move(*encoded), lock);
    return WriteOutcome::Queued;
  }

  std::stop_token stop_token() const override { return stop_.get_token(); }

  // The encoding of a stream message; a message that cannot be encoded ends the call with
  // that status once the messages before it are sent.
  std::optional<grpc::ByteBuffer> encoded_or_refused(const google::protobuf::Message& message) {
    auto encoded = encode_message(message, route_.limits.encoding_limit());
    if (encoded) return std::move(*encoded);
    std::lock_guard lock(mu_);
    if (!encode_failure_) encode_failure_ = encoded.error();
    accepting_ = false;
    return std::nullopt;
  }

  void push_locked(grpc::ByteBuffer message, std::unique_lock<std::mutex>& lock) {
    queue_.push_back(std::move(message));
    if (!opened_) open_locked(handler_call_->take_response_metadata(), lock);  // the message follows the headers
    else if (!op_in_flight_) send_next_locked(lock);
  }

  // Sends the response headers with `headers` as their metadata; messages queued meanwhile
  // follow them. The call's last use of `this` on this path once the producer is done.
  void open_locked(const Metadata& headers, std::unique_lock<std::mutex>& lock) {
    opened_ = true;
    add_metadata(headers, /*trailing=*/false);
    op_in_flight_ = true;
    lock.unlock();
    start_send_initial_metadata();
  }

  // Starts writing the front of the queue. The call's last use of `this` on this path.
  void send_next_locked(std::unique_lock<std::mutex>& lock) {
    in_flight_ = std::move(queue_.front());
    queue_.pop_front();
    op_in_flight_ = true;
    space_.notify_all();
    lock.unlock();
    start_write(&in_flight_);
  }

  void on_send_done(bool ok) {
    std::unique_lock lock(mu_);
    if (!ok) {
      accepting_ = false;
      broken_ = true;
      queue_.clear();
      space_.notify_all();
    }
    if (!broken_ && !queue_.empty()) {
      send_next_locked(lock);
      return;
    }
    op_in_flight_ = false;
    if (!producer_done_) return;
    const grpc::Status final_status = final_;
    lock.unlock();
    finish(final_status);
  }

  void finish(const grpc::Status& status) {
    if (finished_.exchange(true)) return;
    start_finish(status);
  }

  const Route route_;
  const ConnectionTables* const connections_;
  const std::string peer_;
  std::stop_source stop_;
  std::atomic<bool> finished_{false};
  // gRPC's hold, released when the call is done, and the operation's while it runs.
  std::atomic<int> holds_{1};

  // Reading (reactions only, one read at a time).
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer first_;
  bool has_first_ = false;
  std::optional<grpc::Status> later_failure_;
  // The decoded request's room on the server's budget, until the call is answered (a stream's,
  // until the call ends).
  DecodeBudget::Charge request_charge_;

  // A unary answer.
  std::atomic<bool> answered_{false};
  grpc::ByteBuffer response_;

  // An asynchronous unary call: what its operation may use until it completes.
  std::unique_ptr<google::protobuf::Message> async_request_;
  std::optional<CallContext> async_call_;

  // A stream's sending side.
  CallContext* handler_call_ = nullptr;  // the stream handler's context, used on its thread
  std::mutex mu_;
  std::condition_variable_any space_;
  std::deque<grpc::ByteBuffer> queue_;
  grpc::ByteBuffer in_flight_;
  bool opened_ = false;  // the response headers are sent or on their way
  bool op_in_flight_ = false;
  bool accepting_ = true;  // the handler may still queue messages
  bool broken_ = false;    // the client is gone: queued messages are dropped
  bool producer_done_ = false;
  std::optional<grpc::Status> encode_failure_;
  grpc::Status final_;
};

}  // namespace

void start_call(std::unique_ptr<AcceptedCall> call, const Route& route, const ConnectionTables* connections) {
  if (route.duplex) return route.duplex(std::move(call), route.limits, connections);
  new ServerCall(std::move(call), route, connections);  // frees itself once done
}

void start_refused_call(std::unique_ptr<AcceptedCall> call, const ConnectionTables* connections, grpc::Status status) {
  new RefusedCall(std::move(call), connections, status);  // frees itself once done
}

}  // namespace zududor::network::grpc_service
