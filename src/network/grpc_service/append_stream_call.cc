/*
 * Serves one AppendEntries stream as a reactor that deletes itself when done. Reads run one at a
 * time: each message is decoded and handed to the handler, whose completion, on whatever thread,
 * encodes the response and queues it for the single write in flight. These paths meet in the
 * fields under mutex_, and maybe_finish ends the call once the last of the work is settled.
 */
#include "network/grpc_service/append_stream_call.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "network/grpc_service/message_frames.h"
#include "network/grpc_service/server_call.h"

namespace zududor::network::grpc_service {

namespace {

class AppendStreamCall final : public ServerReactor {
 public:
  AppendStreamCall(std::unique_ptr<AcceptedCall> call, std::shared_ptr<RaftHandler> handler,
                   const MessageLimits& limits, const ConnectionTables* connections)
      : ServerReactor(std::move(call)),
        handler_(std::move(handler)),
        decoding_limit_(limits.decoding_limit()),
        connections_(connections),
        call_(client_metadata(), context().peer(), stop_.get_token()) {
    // Comes last, since on_read_done may run on another thread as soon as the read starts.
    start_read(&incoming_);
  }

 private:
  Metadata client_metadata() {
    Metadata metadata;
    for (const auto& [name, value] : context().client_metadata()) {
      metadata.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    return metadata;
  }

  void on_read_done(bool ok) override {
    if (!ok) return end_reading(std::nullopt);
    const std::uint64_t length = incoming_.Length();
    if (length > decoding_limit_) return end_reading(decoded_too_large(length, decoding_limit_));
    AppendEntriesStreamRequest request;
    if (grpc::Status decoded = decode_message(incoming_, request); !decoded.ok()) return end_reading(decoded);
    incoming_.Clear();
    {
      // Counted before the handler runs, because it may answer before append_entries returns;
      // answered would then take the unsigned count below zero.
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    const std::uint64_t sequence = request.sequence();
    handler_->append_entries(
        call_, request.request(),
        UnaryCompletion<AppendEntriesResponse>(
            AnyUnaryCompletion([this, sequence](UnaryAnswer answer, bool) { answered(sequence, std::move(answer)); })));
    std::lock_guard lock(mutex_);
    if (failure_) {
      reading_ = false;  // a failure answered at once ends the stream: no further read
      maybe_finish();
      return;
    }
    start_read(&incoming_);
  }

  void on_write_done(bool ok) override {
    std::lock_guard lock(mutex_);
    // The buffer had to stay at the front until now, as the write was given a pointer to it;
    // push_back on a deque leaves that pointer valid.
    outgoing_.pop_front();
    if (!ok) outgoing_.clear();  // the call is over: nothing more reaches the leader
    if (!outgoing_.empty()) {
      start_write(&outgoing_.front());
      return;
    }
    writing_ = false;
    maybe_finish();
  }

  // Only signals the handler: the call still waits for the outstanding answers before it finishes.
  void on_cancel() override { stop_.request_stop(); }

  void on_done() override {
    report_if_cancelled(context(), connections_, call_.peer());
    delete this;
  }

  void end_reading(std::optional<grpc::Status> failure) {
    std::lock_guard lock(mutex_);
    reading_ = false;
    if (failure && !failure_) failure_ = std::move(failure);
    maybe_finish();
  }

  // The handler's answer to request `sequence`, from whichever thread gave it.
  void answered(std::uint64_t sequence, UnaryAnswer answer) {
    std::optional<grpc::ByteBuffer> encoded;
    std::optional<grpc::Status> failure;
    if (answer) {
      AppendEntriesStreamResponse response;
      response.set_sequence(sequence);
      response.mutable_response()->Swap(static_cast<AppendEntriesResponse*>(answer->get()));
      if (auto bytes = encode_message(response, kNoLimit); bytes) {
        encoded = std::move(*bytes);
      } else {
        failure = std::move(bytes.error());
      }
    } else {
      failure = std::move(answer.error());
    }
    // The count drops and the answer is queued under one lock. With two, another thread could in
    // between see nothing outstanding and nothing being written, and finish the call without this
    // answer.
    std::lock_guard lock(mutex_);
    --outstanding_;
    if (failure && !failure_) failure_ = std::move(failure);
    // Responses queued before a failure still go out. With 7 being written, 8 queued and 9
    // failing, writing_ holds the finish back until 8 is written, then 9's status ends the stream.
    // A success arriving after the failure is dropped.
    if (encoded && !failure_ && !stop_.stop_requested()) {
      outgoing_.push_back(std::move(*encoded));
      if (!writing_) {
        writing_ = true;
        start_write(&outgoing_.front());
        return;
      }
    }
    maybe_finish();
  }

  // Finishes the call once nothing is left to read, answer or write. Under mutex_.
  void maybe_finish() {
    // A failure stands in for the end of reading, as a read may still be pending. The outstanding
    // count must reach zero even then, because each completion holds a bare this and on_done
    // deletes the object.
    if (finishing_ || (reading_ && !failure_) || outstanding_ > 0 || writing_) return;
    finishing_ = true;
    start_finish(failure_.value_or(grpc::Status::OK));
  }

  const std::shared_ptr<RaftHandler> handler_;
  const std::uint64_t decoding_limit_;
  const ConnectionTables* const connections_;
  // Declared before call_, whose initializer takes a token from it: members are initialized in
  // declaration order.
  std::stop_source stop_;
  CallContext call_;  // shared by the stream's requests
  grpc::ByteBuffer incoming_;

  std::mutex mutex_;
  std::deque<grpc::ByteBuffer> outgoing_;  // the front one is being written while writing_
  std::optional<grpc::Status> failure_;    // what ends the stream, once something failed
  std::size_t outstanding_ = 0;            // requests handed to the handler, not yet answered
  bool reading_ = true;
  bool writing_ = false;
  bool finishing_ = false;
};

}  // namespace

void serve_append_stream(std::unique_ptr<AcceptedCall> call, std::shared_ptr<RaftHandler> handler,
                         const MessageLimits& limits, const ConnectionTables* connections) {
  new AppendStreamCall(std::move(call), std::move(handler), limits, connections);  // frees itself once done
}

}  // namespace zududor::network::grpc_service
