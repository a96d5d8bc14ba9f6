/*
 * Sends a group's Raft requests to its peers as asynchronous gRPC calls and hands each answer, or
 * an error text, to the request's callback. Votes, read-index requests and appends without entries
 * are unary calls. Appends with entries first try a long-lived stream per peer, where a sequence
 * number matches answers to requests, and fall back to a unary call when the stream cannot take
 * them. Handlers use the transport itself, so unary calls, open streams and requests out on them
 * are all counted, and the destructor waits until the count is zero.
 */
#include "network/raft_service/raft_transport.h"

#include <fmt/format.h>
#include <grpc/impl/codegen/grpc_types.h>

#include <algorithm>

#include "network/grpc_service/client_call.h"
#include "network/grpc_service/codec.h"
#include "network/grpc_service/message_frames.h"
#include "network/raft_service/append_stream_encoding.h"
#include "network/raft_service/raft_messages.h"

namespace zududor::network::raft_service {

// The paths are built from the member service_, as the parameter has been moved from. Members are
// initialised in declaration order, so service_ must stay declared before them.
RaftTransport::RaftTransport(raft::RaftConfig config, std::string service)
    : config_(std::move(config)),
      service_(std::move(service)),
      vote_path_(fmt::format("/{}/RequestVote", service_)),
      append_path_(fmt::format("/{}/AppendEntries", service_)),
      read_index_path_(fmt::format("/{}/ReadIndex", service_)),
      stream_path_(fmt::format("/{}/AppendEntriesStream", service_)) {}

RaftTransport::~RaftTransport() {
  // The streams are copied out first because stream_to takes a stream's mutex and then
  // streams_mutex_; locking a stream while holding streams_mutex_ would reverse that order and
  // could deadlock.
  std::vector<std::shared_ptr<PeerStream>> streams;
  {
    std::lock_guard lock(streams_mutex_);
    for (const auto& [peer, stream] : streams_) streams.push_back(stream);
  }
  for (const auto& stream : streams) {
    std::lock_guard lock(stream->mutex);
    if (stream->call) stream->call->cancel();
  }
  std::unique_lock lock(calls_mutex_);
  // Unary calls are not cancelled, so this can last until their deadlines pass.
  calls_cv_.wait(lock, [&] { return calls_in_flight_ == 0; });
}

std::chrono::milliseconds RaftTransport::short_deadline() const {
  // Half the shortest election timeout: 150 ms gives 75 ms. A minimum of 0 or 1 would halve to 0
  // and is raised to 1 ms.
  return std::chrono::milliseconds(std::max<std::uint64_t>(1, config_.election_timeout_min_ms / 2));
}

std::chrono::milliseconds RaftTransport::entries_deadline() const {
  // Five times the longest election timeout, but at least a second: 300 ms gives 1500 ms, 150 ms
  // gives 1000 ms. It is also the age at which a request makes its stream overdue.
  return std::chrono::milliseconds(std::max<std::uint64_t>(1000, 5 * config_.election_timeout_max_ms));
}

std::expected<std::shared_ptr<grpc_service::CallChannel>, std::string> RaftTransport::get_client(std::uint64_t peer) {
  {
    std::lock_guard lock(clients_mutex_);
    if (const auto it = clients_.find(peer); it != clients_.end()) return it->second;
  }
  const std::optional<std::string> address = config_.peer_addr(peer);
  if (!address) return std::unexpected(fmt::format("unknown peer {}", peer));
  auto endpoint = grpc_service::configured_endpoint("http://" + *address);
  if (!endpoint) return std::unexpected(endpoint.error());
  // A connection of the group's own: the group's requests to the peer keep their order on it.
  endpoint->set_argument(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = std::make_shared<grpc_service::EndpointChannel>(*endpoint);
  std::lock_guard lock(clients_mutex_);
  // The lock was free while the channel was made, so another thread may have stored one meanwhile.
  // try_emplace keeps the first and both callers get that one.
  return clients_.try_emplace(peer, std::move(channel)).first->second;
}

template <class Response, class Converted>
void RaftTransport::call(std::uint64_t peer, const std::string& path, const google::protobuf::Message& request,
                         std::chrono::milliseconds deadline, Callback<Converted> done,
                         Converted (*convert)(const Response&)) {
  auto client = get_client(peer);
  if (!client) {
    // With no channel, `done` runs on the caller's thread before this returns, and nothing is
    // counted.
    done(std::unexpected(client.error()));
    return;
  }
  // Counted before the start, since the call may end on another thread before start_unary_call
  // returns.
  call_started();
  grpc_service::start_unary_call(
      **client, path, request, std::make_unique<Response>(), grpc_service::MessageLimits::unlimited(), deadline,
      [this, done = std::move(done), convert](grpc::Status status, std::unique_ptr<google::protobuf::Message> answer) {
        if (status.ok()) {
          // The cast relies on the call giving back the Response object it was passed.
          done(convert(static_cast<const Response&>(*answer)));
        } else {
          done(std::unexpected(status.error_message()));
        }
        // Comes after `done`, as the last use of `this`: once the count is zero the destructor may
        // finish.
        call_ended();
      });
}

void RaftTransport::call_started() {
  std::lock_guard lock(calls_mutex_);
  ++calls_in_flight_;
}

void RaftTransport::call_ended() {
  std::lock_guard lock(calls_mutex_);
  // Notifying under the lock keeps the waiting destructor from returning, and destroying
  // calls_cv_, before notify_all is done.
  if (--calls_in_flight_ == 0) calls_cv_.notify_all();
}

void RaftTransport::request_vote(std::uint64_t peer, const raft::RequestVoteReq& request,
                                 Callback<raft::RequestVoteResp> done) {
  call<RequestVoteResponse>(peer, vote_path_, vote_req_to_proto(request, config_.shard_id), short_deadline(),
                            std::move(done), &vote_resp_from_proto);
}

void RaftTransport::append_entries(std::uint64_t peer, raft::AppendEntriesReq request,
                                   Callback<raft::AppendEntriesResp> done) {
  // Checked on appends without entries too, so a stalled stream is noticed even when there is
  // nothing new to replicate.
  end_overdue_stream(peer);
  // Read before `request` is moved into the conversion below.
  const bool carries_entries = !request.entries.empty();
  if (carries_entries) {
    // `done` goes by reference and is moved from only when the stream accepts the request, so
    // after a refusal it is still whole for the unary call.
    if (auto stream = stream_to(peer); stream && send_on_stream(*stream, request, done)) return;
  }
  call<AppendEntriesResponse>(peer, append_path_, ae_req_to_proto(std::move(request), config_.shard_id),
                              carries_entries ? entries_deadline() : short_deadline(), std::move(done),
                              &ae_resp_from_proto);
}

std::shared_ptr<RaftTransport::PeerStream> RaftTransport::stream_to(std::uint64_t peer) {
  {
    std::lock_guard lock(streams_mutex_);
    if (unary_only_.contains(peer)) return nullptr;
    if (const auto it = streams_.find(peer); it != streams_.end()) return it->second;
  }
  auto client = get_client(peer);
  if (!client) return nullptr;
  auto stream = std::make_shared<PeerStream>();
  call_started();  // ended by stream_ended
  // The call's handlers hold the stream until the call ends; the stream lets the call go then.
  auto call = grpc_service::DuplexCall::open(
      **client, stream_path_,
      {[this, stream](const grpc::ByteBuffer& message) { stream_answered(*stream, message); },
       [this, stream, peer](const grpc::Status& status) { stream_ended(peer, stream, status); }});
  std::lock_guard lock(stream->mutex);
  // The handlers may run before open returns; `ended`, read under the stream's mutex, shows
  // whether that happened.
  if (!call || stream->ended) return nullptr;  // it ended already: stream_ended has run
  stream->call = std::move(call);
  std::lock_guard streams_lock(streams_mutex_);
  // Stored while the stream's mutex is held: stream_ended needs that mutex before it looks in the
  // map, so it cannot miss this entry and leave a dead stream behind.
  streams_[peer] = stream;
  return stream;
}

bool RaftTransport::send_on_stream(PeerStream& stream, const raft::AppendEntriesReq& request,
                                   Callback<raft::AppendEntriesResp>& done) {
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(streams_mutex_);
    // One counter serves all peers and starts handing out numbers after an increment. A request
    // refused below leaves a gap, which is harmless since answers are found by exact number.
    sequence = ++next_sequence_;
  }
  // Encoded before the stream's mutex is taken, so answers arriving meanwhile are not held up.
  grpc::ByteBuffer encoded = encode_append_stream_request(sequence, request, config_.shard_id);
  std::lock_guard lock(stream.mutex);
  // Too large for the codec (the unary call reports it), or too late.
  if (encoded.Length() > grpc_service::kMaxMessageBytes || stream.ended) return false;
  call_started();  // ended when the answer or the stream's end comes
  // Recorded under the lock before sending, so even an immediate answer finds its request.
  stream.out.emplace(sequence, PeerStream::Out{std::move(done), std::chrono::steady_clock::now()});
  // Refused only once the call is ending: its end fails the request.
  (void)stream.call->send(std::move(encoded));
  return true;
}

void RaftTransport::end_overdue_stream(std::uint64_t peer) {
  std::shared_ptr<PeerStream> stream;
  {
    std::lock_guard lock(streams_mutex_);
    const auto it = streams_.find(peer);
    if (it == streams_.end()) return;
    stream = it->second;
  }
  std::lock_guard lock(stream->mutex);
  // The map is ordered by sequence, so its first element is the lowest number still unanswered.
  // With a deadline of 1500 ms, one sent 1600 ms ago ends the stream.
  if (stream->out.empty() ||
      std::chrono::steady_clock::now() - stream->out.begin()->second.sent <= entries_deadline()) {
    return;
  }
  // Cancelling only starts the end; stream_ended then fails the requests still out.
  if (stream->call) stream->call->cancel();
}

void RaftTransport::stream_answered(PeerStream& stream, const grpc::ByteBuffer& message) {
  AppendEntriesStreamResponse answer;
  Callback<raft::AppendEntriesResp> done;
  {
    std::lock_guard lock(stream.mutex);
    if (!grpc_service::decode_message(message, answer).ok()) {
      if (stream.call) stream.call->cancel();  // the requests out fail when it ends
      return;
    }
    const auto it = stream.out.find(answer.sequence());
    // An unknown number, such as a second answer to one request, is ignored, so a callback cannot
    // run twice.
    if (it == stream.out.end()) return;
    done = std::move(it->second.done);
    stream.out.erase(it);
  }
  // Called with the mutex released, because the callback may send the next append, which locks the
  // same stream.
  done(ae_resp_from_proto(answer.response()));
  call_ended();
}

void RaftTransport::stream_ended(std::uint64_t peer, const std::shared_ptr<PeerStream>& stream,
                                 const grpc::Status& status) {
  std::map<std::uint64_t, PeerStream::Out> out;
  std::shared_ptr<grpc_service::DuplexCall> call;  // let go here: its handlers hold the stream
  {
    std::lock_guard lock(stream->mutex);
    // Set together with the swap: from here send_on_stream refuses, so no request can join a
    // stream whose end has already been handled.
    stream->ended = true;
    out.swap(stream->out);
    call = std::move(stream->call);
  }
  {
    std::lock_guard lock(streams_mutex_);
    // Compared by pointer, since a newer stream may already stand in the peer's place.
    if (const auto it = streams_.find(peer); it != streams_.end() && it->second == stream) streams_.erase(it);
    // The peer does not serve the stream method; stream_to then returns null for it and its
    // entries go by unary calls.
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) unary_only_.insert(peer);
  }
  const std::string text = status.ok() ? "the replication stream ended" : status.error_message();
  for (auto& [sequence, request] : out) {
    // This failure leaves the outcome open: the peer may have appended the entries before the
    // stream broke.
    request.done(std::unexpected(text));
    call_ended();
  }
  // Balances the count taken in stream_to, and stays last because the transport may be destroyed
  // after it.
  call_ended();
}

void RaftTransport::read_index(std::uint64_t peer, const raft::ReadIndexReq& request,
                               Callback<raft::ReadIndexResp> done) {
  // Gets the longer deadline though it carries no entries: in Raft, a leader usually confirms its
  // leadership with a quorum before answering.
  call<ReadIndexResponse>(peer, read_index_path_, read_req_to_proto(request, config_.shard_id), entries_deadline(),
                          std::move(done), &read_resp_from_proto);
}

}  // namespace zududor::network::raft_service
