// RaftTransport: how a Raft group's core reaches the other members over gRPC. It keeps one
// connection per peer, of the group's own (no other group's calls share it), made on first
// use from the peer's configured address ("http://" in front: no TLS) and kept for the group's
// life: a peer that comes back is reached through the same channel. One connection keeps a
// leader's back-to-back AppendEntries in the order they were sent; spread over several, a later
// request often overtook an earlier one, found the follower's log short and was refused, and
// the leader had to send again from there.
//
// Every call is asynchronous and has a deadline, so a dead or stalled peer costs its calls no
// more than that and never holds up the core: votes and heartbeats (AppendEntries without
// entries) get half the shortest election timeout, AppendEntries carrying entries and read
// index requests (the leader answers after a round of heartbeats, or once its term's first
// entry committed) five times the longest. Message sizes are not limited on the client side;
// the sender caps what it puts in one request (raft/limits.h).
//
// Streaming. AppendEntries carrying entries go to a peer on one long-lived AppendEntriesStream
// call instead of a call each: no call to set up per request, and the requests reach the peer
// in the order sent. Each request is numbered and its answer found by its number. The stream
// has no deadline of its own: a request out longer than the entries deadline ends the stream
// when the next request to that peer is sent (the heartbeats of every tick among them), and
// every request still out on a stream that ends fails with the stream's status; the next one
// opens a new stream. A peer that answers the stream UNIMPLEMENTED (a member without it) gets
// its requests as unary AppendEntries from then on. Heartbeats, votes and read index requests
// stay unary calls.
//
// The service the calls go to is a parameter: "zududor.RaftService" for the storage nodes'
// groups, "zududor.MetadataRaftService" for the catalogue group. Every request carries the
// configuration's shard_id.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "network/grpc_service/duplex_call.h"
#include "network/grpc_service/endpoint.h"
#include "raft/config.h"
#include "raft/transport.h"
#include "zududor.pb.h"

namespace zududor::network::raft_service {

inline constexpr const char* kRaftServiceName = "zududor.RaftService";
inline constexpr const char* kMetadataRaftServiceName = "zududor.MetadataRaftService";

class RaftTransport final : public raft::Transport {
 public:
  explicit RaftTransport(raft::RaftConfig config, std::string service = kRaftServiceName);
  // Ends its streams and waits for the calls in flight to end (each ends by its deadline), so
  // that no channel is released on a gRPC thread.
  ~RaftTransport() override;
  RaftTransport(const RaftTransport&) = delete;
  RaftTransport& operator=(const RaftTransport&) = delete;

  // The peer's client, made on first use; "unknown peer {}" for an id outside the
  // configuration, or the channel's error text for an unusable address (nothing is kept then).
  std::expected<std::shared_ptr<grpc_service::CallChannel>, std::string> get_client(std::uint64_t peer);

  // `done` gets the answer, or the text of the failed call's status (the get_client error
  // when there is no client). No retry.
  void request_vote(std::uint64_t peer, const raft::RequestVoteReq& request,
                    Callback<raft::RequestVoteResp> done) override;
  void append_entries(std::uint64_t peer, raft::AppendEntriesReq request,
                      Callback<raft::AppendEntriesResp> done) override;
  void read_index(std::uint64_t peer, const raft::ReadIndexReq& request, Callback<raft::ReadIndexResp> done) override;

  std::chrono::milliseconds short_deadline() const;    // votes and heartbeats
  std::chrono::milliseconds entries_deadline() const;  // AppendEntries with entries
  const std::string& service() const { return service_; }

 private:
  // The stream to one peer and the requests out on it, by number.
  struct PeerStream {
    struct Out {
      Callback<raft::AppendEntriesResp> done;
      std::chrono::steady_clock::time_point sent;
    };
    std::shared_ptr<grpc_service::DuplexCall> call;
    std::mutex mutex;
    std::map<std::uint64_t, Out> out;  // guarded by mutex
    bool ended = false;                // guarded by mutex
  };

  // The open stream to `peer`, opened when there is none; nothing when the peer takes unary
  // calls only or no stream could be opened.
  std::shared_ptr<PeerStream> stream_to(std::uint64_t peer);
  // Sends `request` on `stream`; false (nothing sent, `done` untouched) when the stream ended.
  bool send_on_stream(PeerStream& stream, const raft::AppendEntriesReq& request,
                      Callback<raft::AppendEntriesResp>& done);
  // Ends the stream to `peer` when its oldest request is out longer than the entries deadline.
  void end_overdue_stream(std::uint64_t peer);
  void stream_answered(PeerStream& stream, const grpc::ByteBuffer& message);
  void stream_ended(std::uint64_t peer, const std::shared_ptr<PeerStream>& stream, const grpc::Status& status);
  void call_started();

  template <class Response, class Converted>
  void call(std::uint64_t peer, const std::string& path, const google::protobuf::Message& request,
            std::chrono::milliseconds deadline, Callback<Converted> done, Converted (*convert)(const Response&));
  void call_ended();

  const raft::RaftConfig config_;
  const std::string service_;
  const std::string vote_path_;
  const std::string append_path_;
  const std::string read_index_path_;

  std::mutex clients_mutex_;
  std::map<std::uint64_t, std::shared_ptr<grpc_service::CallChannel>> clients_;  // guarded by clients_mutex_

  const std::string stream_path_;

  std::mutex streams_mutex_;
  std::map<std::uint64_t, std::shared_ptr<PeerStream>> streams_;  // guarded by streams_mutex_
  std::set<std::uint64_t> unary_only_;                            // guarded by streams_mutex_
  std::uint64_t next_sequence_ = 0;                               // guarded by streams_mutex_

  // Calls and streams under way: the transport waits for all of them to end.
  std::mutex calls_mutex_;
  std::condition_variable calls_cv_;
  std::uint64_t calls_in_flight_ = 0;  // guarded by calls_mutex_
};

}  // namespace zududor::network::raft_service
