#include "network/grpc_service/call_stream_server.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "network/grpc_service/dispatcher.h"
#include "network/grpc_service/message_frames.h"
#include "network/grpc_service/route_operation.h"
#include "network/grpc_service/server_call.h"
#include "network/grpc_service/server_limits.h"
#include "util/blocking_pool.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

namespace {

class CallStream;

// Fires a carried call's stop token when its stream's fires.
struct StopCarried {
  std::stop_source* source;
  void operator()() const { source->request_stop(); }
};

// One unary call carried on a stream, from its reading to its answer.
struct CarriedCall final : GatedCall {
  CarriedCall(CallStream& stream, std::uint64_t id, const Route* route, Metadata metadata, std::string peer,
              std::stop_token stream_stop)
      : stream(stream),
        id(id),
        route(route),
        context(std::move(metadata), std::move(peer), stop.get_token()),
        on_stream_stop(std::move(stream_stop), StopCarried{&stop}) {}

  void cancel_at_close() override { stop.request_stop(); }

  CallStream& stream;
  const std::uint64_t id;
  const Route* const route;  // none when the path names no unary route
  std::stop_source stop;
  CallContext context;
  std::stop_callback<StopCarried> on_stream_stop;
  DecodeBudget::Charge request_charge;  // given back once the call is answered
  std::unique_ptr<google::protobuf::Message> request;
  ServiceGate* gate = nullptr;  // the gate the call entered, if any
  std::atomic<bool> answered{false};
};

// A stream is a member of the dispatcher's gate of carried calls too: when that gate closes
// (the server is stopping), the stream reads no further call, and once its calls have answered
// and the answers have gone out it finishes with UNAVAILABLE "the service is shutting down".
// Every call the client sent and saw no answer to was then never run.
class CallStream final : public ServerReactor, public GatedCall {
 public:
  CallStream(std::unique_ptr<AcceptedCall> call, const Dispatcher& dispatcher, const MessageLimits& limits,
             const ConnectionTables* connections)
      : ServerReactor(std::move(call)),
        dispatcher_(dispatcher),
        decoding_limit_(limits.decoding_limit()),
        connections_(connections),
        peer_(context().peer()) {
    for (const auto& [name, value] : context().client_metadata()) {
      stream_metadata_.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    // Entered before the lock is taken: a gate calls gate_closing under its own lock. Until
    // `started_` is set below, gate_closing only marks the stream.
    const bool admitted = dispatcher_.carried_gate().enter(*this);
    std::lock_guard lock(mutex_);
    in_gate_ = admitted;
    started_ = true;
    if (!admitted || closing_) {
      closing_ = true;
      reading_ = false;
      maybe_finish_locked();
      return;
    }
    // The first message says that this server carries calls; the client sends none before it.
    queue_answer_locked(StreamedAnswer());
    start_read(&incoming_);
  }

  // The answer of `call`, from whichever thread gives it; answers after the first are ignored.
  void answer(CarriedCall& call, UnaryAnswer result) {
    if (call.answered.exchange(true)) return;
    // The request is done with; the call frees it right after.
    call.request_charge = {};
    StreamedAnswer answer;
    answer.set_id(call.id);
    if (result) {
      auto encoded = encode_message_bytes(**result, call.route->limits.encoding_limit());
      if (encoded) {
        answer.set_response(std::move(*encoded));
      } else {
        result = std::unexpected(std::move(encoded).error());
      }
    }
    if (!result) {
      answer.set_code(result.error().error_code());
      answer.set_message(result.error().error_message());
    }
    for (auto& [name, value] : call.context.take_response_metadata()) {
      if (!legal_header(name, value)) continue;
      StreamedHeader* header = answer.add_metadata();
      header->set_name(name);
      header->set_value(value);
    }
    if (call.gate != nullptr) call.gate->leave(call);
    std::lock_guard lock(mutex_);
    --outstanding_;
    if (!stop_.stop_requested()) queue_answer_locked(answer);
    if (paused_ && outstanding_ < kMaxCallsPerConnection) {
      paused_ = false;
      if (closing_) {
        reading_ = false;
      } else {
        start_read(&incoming_);
      }
    }
    maybe_finish_locked();
  }

 private:
  void gate_closing() override {
    std::lock_guard lock(mutex_);
    closing_ = true;
    maybe_finish_locked();
  }

  void cancel_at_close() override { context().TryCancel(); }

  void on_read_done(bool ok) override {
    if (!ok) return end_reading(std::nullopt);
    {
      std::lock_guard lock(mutex_);
      if (closing_) {
        reading_ = false;  // the call read is dropped unrun, and no further one is read
        return maybe_finish_locked();
      }
    }
    const std::uint64_t length = incoming_.Length();
    if (length > decoding_limit_) return end_reading(decoded_too_large(length, decoding_limit_));
    StreamedCall call;
    if (grpc::Status decoded = decode_message(incoming_, call); !decoded.ok()) return end_reading(decoded);
    incoming_.Clear();
    if (call.id() != 0) {  // number 0 carries no call: it only opens the stream
      {
        std::lock_guard lock(mutex_);
        ++outstanding_;
      }
      start(std::move(call));
    }
    std::lock_guard lock(mutex_);
    if (closing_) {
      reading_ = false;
      return maybe_finish_locked();
    }
    if (outstanding_ >= kMaxCallsPerConnection) {
      paused_ = true;  // the next answer resumes reading
      return;
    }
    start_read(&incoming_);
  }

  // Serves one call read off the stream; its answer may come before this returns.
  void start(StreamedCall message) {
    const Dispatcher::Served* served = dispatcher_.find(message.path());
    const bool unary = served != nullptr && (served->route.unary || served->route.async_unary);
    const Route* route = unary ? &served->route : nullptr;
    Metadata metadata;
    if (unary) {
      metadata = stream_metadata_;
      for (const StreamedHeader& header : message.metadata()) metadata.emplace(header.name(), header.value());
    }
    auto call =
        std::make_shared<CarriedCall>(*this, message.id(), route, std::move(metadata), peer_, stop_.get_token());
    if (!unary) return answer(*call, rpc_error(grpc::StatusCode::UNIMPLEMENTED, ""));
    ServiceGate& gate = served->gate ? *served->gate : dispatcher_.carried_gate();
    if (!gate.enter(*call)) return answer(*call, std::unexpected(service_shutting_down()));
    call->gate = &gate;
    const std::string& request = message.request();
    if (request.size() > route->limits.decoding_limit()) {
      return answer(*call, std::unexpected(decoded_too_large(request.size(), route->limits.decoding_limit())));
    }
    call->request.reset(route->request_prototype->New());
    auto charge = decode_request(request, *call->request, route->decode_budget.get());
    if (!charge) return answer(*call, std::unexpected(std::move(charge).error()));
    call->request_charge = std::move(*charge);
    if (route->async_unary) {
      start_async_operation(*route, call->context, *call->request,
                            [call](UnaryAnswer result) { call->stream.answer(*call, std::move(result)); });
      return;
    }
    try {
      util::BlockingPool::shared().spawn([call] {
        const Route& route = *call->route;
        call->stream.answer(*call, run_guarded(route.path, [&] { return route.unary(call->context, *call->request); }));
      });
    } catch (const std::exception& e) {
      answer(*call,
             rpc_error(grpc::StatusCode::RESOURCE_EXHAUSTED, fmt::format("no thread to serve the call: {}", e.what())));
    }
  }

  void on_write_done(bool ok) override {
    std::lock_guard lock(mutex_);
    outgoing_.pop_front();
    if (!ok) outgoing_.clear();  // the call is over: nothing more reaches the client
    if (!outgoing_.empty()) {
      start_write(&outgoing_.front());
      return;
    }
    writing_ = false;
    maybe_finish_locked();
  }

  void on_cancel() override { stop_.request_stop(); }

  void on_done() override {
    report_if_cancelled(context(), connections_, peer_);
    { std::lock_guard lock(mutex_); }  // the thread that finished the call has let go of it
    if (in_gate_) dispatcher_.carried_gate().leave(*this);
    delete this;
  }

  void end_reading(std::optional<grpc::Status> failure) {
    std::lock_guard lock(mutex_);
    reading_ = false;
    if (failure && !failure_) failure_ = std::move(failure);
    maybe_finish_locked();
  }

  void queue_answer_locked(const StreamedAnswer& answer) {
    auto encoded = encode_message(answer, kNoLimit);
    if (!encoded) {
      if (!failure_) failure_ = std::move(encoded).error();
      return;
    }
    outgoing_.push_back(std::move(*encoded));
    if (writing_) return;
    writing_ = true;
    start_write(&outgoing_.front());
  }

  // Finishes the call once nothing is left to answer or write, and nothing to read unless the
  // server is stopping (a read still in flight then fails with the finish).
  void maybe_finish_locked() {
    if (!started_ || finishing_ || (reading_ && !closing_) || outstanding_ > 0 || writing_) return;
    finishing_ = true;
    start_finish(failure_.value_or(closing_ ? service_shutting_down() : grpc::Status::OK));
  }

  const Dispatcher& dispatcher_;
  const std::uint64_t decoding_limit_;
  const ConnectionTables* const connections_;
  const std::string peer_;  // as gRPC named the connection when the stream began
  Metadata stream_metadata_;
  std::stop_source stop_;
  grpc::ByteBuffer incoming_;

  std::mutex mutex_;
  std::deque<grpc::ByteBuffer> outgoing_;  // the front one is being written while writing_
  std::optional<grpc::Status> failure_;    // what ends the stream, once something failed
  int outstanding_ = 0;                    // calls read and not yet answered
  bool reading_ = true;
  bool paused_ = false;  // too many calls outstanding: the next read waits for an answer
  bool writing_ = false;
  bool closing_ = false;  // the server is stopping: no further call is read
  bool finishing_ = false;
  bool in_gate_ = false;  // admitted by the dispatcher's gate of carried calls
  bool started_ = false;  // the constructor is done
};

}  // namespace

ServiceRoutes call_streams_service() {
  ServiceRoutes service("zududor.CallStreams", MessageLimits::unlimited());
  service.carry_calls<StreamedCall, StreamedAnswer>("Open");
  return service;
}

void serve_call_stream(std::unique_ptr<AcceptedCall> call, const Dispatcher& dispatcher, const MessageLimits& limits,
                       const ConnectionTables* connections) {
  new CallStream(std::move(call), dispatcher, limits, connections);  // frees itself once done
}

}  // namespace zududor::network::grpc_service
