#include "network/grpc_service/call_streams.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/grpc_service/duplex_call.h"
#include "network/grpc_service/message_frames.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

namespace {

using Clock = std::chrono::steady_clock;

// One stream, from when its slot is taken to open it until it has ended. Guarded by the lock
// of the State that opened it.
struct Stream {
  explicit Stream(std::size_t slot) : slot(slot) {}

  const std::size_t slot;
  std::shared_ptr<DuplexCall> call;  // once open() returned, unless the stream had ended by then
  bool ready = false;                // the server's id-0 answer arrived
  bool ended = false;
  std::unordered_map<std::uint64_t, CallStreams::Done> pending;  // by call number
};

// The message that opens a stream at the server: the stream's headers leave with it.
grpc::ByteBuffer opening_message() { return *encode_message(StreamedCall(), kNoLimit); }

StreamedOutcome outcome_of(StreamedAnswer& answer) {
  StreamedOutcome outcome;
  outcome.status = grpc::Status(static_cast<grpc::StatusCode>(answer.code()), std::move(*answer.mutable_message()));
  if (outcome.status.ok()) outcome.response = std::move(*answer.mutable_response());
  for (StreamedHeader& header : *answer.mutable_metadata()) {
    outcome.metadata.emplace(std::move(*header.mutable_name()), std::move(*header.mutable_value()));
  }
  return outcome;
}

}  // namespace

// What the CallStreams and the handlers of its streams share. The handlers hold it until their
// stream has ended; a stream's DuplexCall is let go when it ends, which breaks the cycle.
struct CallStreams::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<CallChannel> channel, std::size_t streams)
      : channel(std::move(channel)), slots(std::max<std::size_t>(streams, 1)) {}

  // Takes an empty slot for a stream to open, when one may open now.
  std::shared_ptr<Stream> slot_to_open_locked();
  // Opens `stream`, whose slot was taken. Not under the lock: the DuplexCall may end at once,
  // on this thread, and it borrows a lent queue.
  void open(const std::shared_ptr<Stream>& stream);
  void on_message(Stream& stream, const grpc::ByteBuffer& message);
  void on_end(const std::shared_ptr<Stream>& stream, const grpc::Status& status);
  // The calls of every stream open now.
  std::vector<std::shared_ptr<DuplexCall>> open_calls();

  const std::shared_ptr<CallChannel> channel;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Stream>> slots;  // nullptr: empty
  std::size_t next = 0;                        // the slot the next call tries first
  std::size_t ready = 0;                       // slots whose stream is ready
  bool opening = false;                        // a slot's stream is opening (none other opens meanwhile)
  bool closed = false;                         // the CallStreams is gone: streams still opening are cancelled
  Clock::time_point quiet_until{};             // no stream opens before this
  std::uint64_t next_id = 1;
};

std::shared_ptr<Stream> CallStreams::State::slot_to_open_locked() {
  if (opening || closed) return nullptr;
  const auto empty = std::find(slots.begin(), slots.end(), nullptr);
  if (empty == slots.end() || Clock::now() < quiet_until) return nullptr;
  *empty = std::make_shared<Stream>(static_cast<std::size_t>(empty - slots.begin()));
  opening = true;
  return *empty;
}

void CallStreams::State::open(const std::shared_ptr<Stream>& stream) {
  DuplexCall::Handlers handlers;
  handlers.on_message = [state = shared_from_this(), stream](const grpc::ByteBuffer& message) {
    state->on_message(*stream, message);
  };
  handlers.on_end = [state = shared_from_this(), stream](const grpc::Status& status) { state->on_end(stream, status); };
  std::shared_ptr<DuplexCall> call = DuplexCall::open(*channel, kPath, std::move(handlers));
  if (call == nullptr) return;  // refused: on_end has run
  bool cancel_now = false;
  {
    std::lock_guard lock(mutex);
    if (stream->ended) return;
    stream->call = call;
    cancel_now = closed;
  }
  if (cancel_now) {
    call->cancel();
    return;
  }
  call->send(opening_message());
}

void CallStreams::State::on_message(Stream& stream, const grpc::ByteBuffer& message) {
  StreamedAnswer answer;
  const bool decoded = decode_message(message, answer).ok();
  std::shared_ptr<DuplexCall> to_cancel;
  Done done;
  {
    std::lock_guard lock(mutex);
    if (!decoded) {
      to_cancel = stream.call;
    } else if (!stream.ready) {
      if (answer.id() == 0 && answer.code() == 0) {
        stream.ready = true;
        ++ready;
        opening = false;
      } else {
        to_cancel = stream.call;
      }
    } else if (const auto it = stream.pending.find(answer.id()); it != stream.pending.end()) {
      done = std::move(it->second);
      stream.pending.erase(it);
    }
  }
  if (to_cancel) to_cancel->cancel();
  if (done) done(outcome_of(answer));
}

void CallStreams::State::on_end(const std::shared_ptr<Stream>& stream, const grpc::Status& status) {
  std::shared_ptr<DuplexCall> call;  // let go outside the lock
  std::unordered_map<std::uint64_t, Done> lost;
  {
    std::lock_guard lock(mutex);
    stream->ended = true;
    call = std::move(stream->call);
    lost = std::move(stream->pending);
    stream->pending.clear();
    if (stream->ready) {
      --ready;
    } else {
      // Only the stream opening is not ready: the server could not be reached or does not serve
      // the method, and asking again at once would most likely meet the same answer.
      opening = false;
      quiet_until = Clock::now() + kRetryPause;
    }
    if (slots[stream->slot] == stream) slots[stream->slot] = nullptr;
  }
  if (lost.empty()) return;
  const bool unrun = status.error_code() == grpc::StatusCode::UNAVAILABLE &&
                     status.error_message() == service_shutting_down().error_message();
  const grpc::Status failure =
      unrun ? status
            : grpc::Status(grpc::StatusCode::UNAVAILABLE, "the call stream to the node ended: " + status_text(status));
  for (auto& [id, done] : lost) done(StreamedOutcome{failure, {}, {}});
}

std::vector<std::shared_ptr<DuplexCall>> CallStreams::State::open_calls() {
  std::vector<std::shared_ptr<DuplexCall>> calls;
  std::lock_guard lock(mutex);
  for (const auto& stream : slots) {
    if (stream != nullptr && stream->call != nullptr) calls.push_back(stream->call);
  }
  return calls;
}

CallStreams::CallStreams(std::shared_ptr<CallChannel> channel, std::size_t streams)
    : state_(std::make_shared<State>(std::move(channel), streams)) {}

CallStreams::~CallStreams() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  cancel();
}

bool CallStreams::start(const std::string& path, std::string&& request, const Metadata& request_metadata, Done&& done) {
  if (request.size() > kMaxRequestBytes) return false;
  State& state = *state_;
  std::shared_ptr<Stream> carrier;
  std::shared_ptr<DuplexCall> carrier_call;
  std::shared_ptr<Stream> to_open;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state.mutex);
    for (std::size_t tried = 0; state.ready > 0 && tried < state.slots.size(); ++tried) {
      const std::shared_ptr<Stream>& stream = state.slots[state.next];
      state.next = (state.next + 1) % state.slots.size();
      if (stream == nullptr || !stream->ready || stream->call == nullptr) continue;
      carrier = stream;
      carrier_call = stream->call;
      id = state.next_id++;
      carrier->pending.emplace(id, std::move(done));
      break;
    }
    to_open = state.slot_to_open_locked();
  }
  if (to_open != nullptr) state.open(to_open);
  if (carrier == nullptr) return false;

  StreamedCall call;
  call.set_id(id);
  call.set_path(path);
  for (const auto& [name, value] : request_metadata) {
    StreamedHeader& header = *call.add_metadata();
    header.set_name(name);
    header.set_value(value);
  }
  call.set_request(std::move(request));
  auto encoded = encode_message(call, kNoLimit);
  if (!encoded) {
    // Longer than the codec writes: the call goes back to the caller, unless its stream ended
    // meanwhile and failed it.
    std::lock_guard lock(state.mutex);
    const auto it = carrier->pending.find(id);
    if (it == carrier->pending.end()) return true;
    done = std::move(it->second);
    carrier->pending.erase(it);
    request = std::move(*call.mutable_request());
    return false;
  }
  // A stream that is ending refuses the message; its end then fails the call.
  carrier_call->send(std::move(*encoded));
  return true;
}

void CallStreams::cancel() {
  for (const auto& call : state_->open_calls()) call->cancel();
}

std::size_t CallStreams::ready_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

}  // namespace zududor::network::grpc_service
