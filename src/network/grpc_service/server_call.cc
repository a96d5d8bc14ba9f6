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

#include "network/grpc_service/call_serving.h"
#include "network/grpc_service/message_frames.h"
#include "util/blocking_pool.h"

namespace zududor::network::grpc_service {

namespace {

// Streams a server may have open at once; further streams wait for one to end.
constexpr std::size_t kMaxOpenStreams = 4096;

util::BlockingPool& stream_pool() {
  static util::BlockingPool* const pool = new util::BlockingPool(kMaxOpenStreams);
  return *pool;
}

class UnimplementedCall final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedCall() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

class ServerCall final : public grpc::ServerGenericBidiReactor, private StreamSink {
 public:
  ServerCall(grpc::GenericCallbackServerContext* context, const Route& route) : context_(context), route_(route) {
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      requests_complete();
      return;
    }
    if (auto refusal = body_.take(incoming_)) {
      finish(*refusal);
      return;
    }
    StartRead(&incoming_);
  }

  void OnSendInitialMetadataDone(bool ok) override { on_send_done(ok); }
  void OnWriteDone(bool ok) override { on_send_done(ok); }

  void OnCancel() override {
    stop_.request_stop();
    std::lock_guard lock(mu_);
    accepting_ = false;
    broken_ = true;
    queue_.clear();
    space_.notify_all();
  }

  void OnDone() override { delete this; }

 private:
  void requests_complete() {
    if (stop_.stop_requested()) {
      finish(grpc::Status::CANCELLED);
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
    if (route_.unary) {
      serve_unary();
      return;
    }
    auto request = body_.request();
    if (!request) {
      finish(request.error());
      return;
    }
    CallContext call(request_metadata(*context_), context_->peer(), stop_.get_token());
    serve_stream(call, **request);
  }

  void serve_unary() {
    UnaryAnswer answer = answer_unary(route_, body_, *context_, stop_.get_token());
    if (answer.status.ok()) {
      add_metadata(*context_, answer.metadata, /*trailing=*/false);
      response_.Swap(&answer.message);
      finished_.store(true);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    if (!answer.headers_first) {
      add_metadata(*context_, answer.metadata, /*trailing=*/true);
      finish(answer.status);
      return;
    }
    std::unique_lock lock(mu_);
    producer_done_ = true;
    final_ = answer.status;
    open_locked(answer.metadata, lock);  // its completion finishes the call
  }

  void serve_stream(CallContext& call, const google::protobuf::Message& request) {
    // The response headers wait for the handler to open its stream (server_writer.h), so
    // that a handler refusing the call answers Trailers-Only.
    handler_call_ = &call;
    auto outcome = guarded(route_.path, [&] { return route_.stream(call, request, *this); });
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
    add_metadata(*context_, call.take_response_metadata(), /*trailing=*/true);
    if (op_in_flight_) return;  // the completion of that send finishes the call
    const grpc::Status final_status = final_;
    lock.unlock();
    finish(final_status);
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
    add_metadata(*context_, headers, /*trailing=*/false);
    op_in_flight_ = true;
    lock.unlock();
    StartSendInitialMetadata();
  }

  // Starts writing the front of the queue. The call's last use of `this` on this path.
  void send_next_locked(std::unique_lock<std::mutex>& lock) {
    in_flight_ = std::move(queue_.front());
    queue_.pop_front();
    op_in_flight_ = true;
    space_.notify_all();
    lock.unlock();
    StartWrite(&in_flight_);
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
    Finish(status);
  }

  grpc::GenericCallbackServerContext* const context_;
  const Route route_;
  std::stop_source stop_;
  std::atomic<bool> finished_{false};

  // Reading (reactions only, one read at a time).
  grpc::ByteBuffer incoming_;
  RequestBody body_{route_};

  // A unary answer.
  grpc::ByteBuffer response_;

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

grpc::ServerGenericBidiReactor* start_call(grpc::GenericCallbackServerContext* context, const Route& route) {
  return new ServerCall(context, route);
}

grpc::ServerGenericBidiReactor* start_unimplemented_call() { return new UnimplementedCall(); }

}  // namespace zududor::network::grpc_service
