// Transport: how a core reaches the other members of its group. The gRPC transport serves
// real groups; tests and the in-process harness put their own in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "raft/messages.h"

namespace zududor::raft {

class Transport {
 public:
  template <class Response>
  using Callback = std::function<void(std::expected<Response, std::string>)>;

  virtual ~Transport() = default;

  // Each sends one request to `peer` and returns at once; `done` runs exactly once, on any
  // thread, with the peer's answer or an error text. No deadline, no retry.
  virtual void request_vote(std::uint64_t peer, const RequestVoteReq& request, Callback<RequestVoteResp> done) = 0;
  virtual void append_entries(std::uint64_t peer, AppendEntriesReq request, Callback<AppendEntriesResp> done) = 0;
  // Asks the leader `peer` for a read index (RaftCore's follower reads). A transport that does
  // not carry these answers at once with "read index requests are not carried" (the follower's
  // read is then refused).
  virtual void read_index(std::uint64_t peer, const ReadIndexReq& request, Callback<ReadIndexResp> done);
};

}  // namespace zududor::raft
