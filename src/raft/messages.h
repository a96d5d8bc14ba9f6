// The requests and answers of the Raft RPCs as the core sees them, and RaftMsg: the messages
// of a core's inbox, its only input besides its timers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error/db_error.h"
#include "raft/clock.h"
#include "raft/log.h"
#include "raft/state_machine.h"

namespace zududor::raft {

struct RequestVoteReq {
  std::uint64_t term = 0;
  std::uint64_t candidate_id = 0;
  std::uint64_t last_log_index = 0;
  std::uint64_t last_log_term = 0;
  // A pre-vote: would the vote in `term` be given? The member asked changes nothing, neither
  // its term nor its vote (RaftCore, "Pre-votes").
  bool pre_vote = false;
};

struct RequestVoteResp {
  std::uint64_t term = 0;
  bool vote_granted = false;

  friend bool operator==(const RequestVoteResp&, const RequestVoteResp&) = default;
};

struct AppendEntriesReq {
  std::vector<LogEntry> entries;
  std::uint64_t term = 0;
  std::uint64_t leader_id = 0;
  std::uint64_t prev_log_index = 0;
  std::uint64_t prev_log_term = 0;
  std::uint64_t leader_commit = 0;
  // Every member holds the entries up to this index, all committed: no member compacts its
  // log past it, so whoever leads next can still bring every member up to date.
  std::uint64_t compaction_floor = 0;
};

struct AppendEntriesResp {
  std::uint64_t term = 0;
  std::uint64_t conflict_term = 0;
  std::uint64_t conflict_index = 0;
  bool success = false;

  friend bool operator==(const AppendEntriesResp&, const AppendEntriesResp&) = default;
};

struct InstallSnapshotReq {
  std::string data;
  std::uint64_t term = 0;
  std::uint64_t leader_id = 0;
  std::uint64_t last_included_index = 0;
  std::uint64_t last_included_term = 0;
};

struct InstallSnapshotResp {
  std::uint64_t term = 0;

  friend bool operator==(const InstallSnapshotResp&, const InstallSnapshotResp&) = default;
};

// A read index asked of the leader by another member, which then waits until it has applied
// that far before it reads (RaftCore's reads).
struct ReadIndexReq {
  std::uint64_t from = 0;  // the asking member
};

// The leader's answer: the read index when `error` is empty, else why it gave none (the
// group's texts, "not leader, hint: {}" and the like).
struct ReadIndexResp {
  std::uint64_t read_index = 0;
  std::string error;

  friend bool operator==(const ReadIndexResp&, const ReadIndexResp&) = default;
};

// A read index, or the group's text for why there is none.
using ReadIndexResult = std::expected<std::uint64_t, std::string>;

// A request's one-shot reply: the requester's callback, run once on the thread that sets the
// reply (the core's, for the core's answers), or with nothing when the reply is dropped unset
// (the group stopped first). Made from a promise, a dropped reply is a broken promise. The
// callback must not block: on the core's thread it holds up the group.
template <class T>
class Reply {
 public:
  using Callback = std::move_only_function<void(std::optional<T>)>;

  explicit Reply(Callback done) : done_(std::move(done)) {}
  Reply(std::promise<T> promise)  // NOLINT(google-explicit-constructor): requests built from promises
      : done_([promise = std::move(promise)](std::optional<T> value) mutable {
          if (value) promise.set_value(std::move(*value));
        }) {}
  Reply(Reply&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      done_ = std::exchange(other.done_, nullptr);
    }
    return *this;
  }
  ~Reply() { drop(); }

  void set_value(T value) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(value));
  }

 private:
  void drop() {
    if (auto done = std::exchange(done_, nullptr)) done(std::nullopt);
  }

  Callback done_;
};

namespace msg {

struct AppendEntries {
  AppendEntriesReq request;
  Reply<AppendEntriesResp> reply;
};
struct RequestVote {
  RequestVoteReq request;
  Reply<RequestVoteResp> reply;
};
struct InstallSnapshot {
  InstallSnapshotReq request;
  Reply<InstallSnapshotResp> reply;
};
// How an AppendEntries this core sent went. `answered` is false when the call failed (no
// answer within its deadline, peer unreachable); then only `peer`, `request_term` and `kind`
// are set. match_index is the last index sent when the answer is a success, else 0.
struct ReplicationResult {
  enum class Kind : std::uint8_t {
    Entries,  // carried entries: one of the peer's requests in flight
    Empty,    // carried none; sent while nothing was in flight
    Probe,    // a heartbeat sent while requests with entries were in flight
  };
  std::uint64_t peer = 0;
  std::uint64_t request_term = 0;  // the term the request was sent in
  std::uint64_t epoch = 0;         // the peer's flow epoch when it was sent (PeerFlow)
  std::uint64_t prev_index = 0;    // the request's prev_log_index
  std::uint64_t term = 0;
  std::uint64_t match_index = 0;
  std::uint64_t conflict_term = 0;
  std::uint64_t conflict_index = 0;
  bool success = false;
  bool answered = true;
  Kind kind = Kind::Empty;
  // The leader's read round when it sent the request: an answer in its term confirms that
  // the peer still followed it after every read of that round was registered.
  std::uint64_t read_round = 0;
  // When the leader sent the request: an answer in its term extends the leader's lease.
  Clock::TimePoint sent_at{};
};
// A peer's answer to a RequestVote this core sent.
struct VoteResult {
  std::uint64_t peer = 0;
  std::uint64_t term = 0;
  bool granted = false;
  bool pre_vote = false;  // the answer to a pre-vote
};
struct Propose {
  std::string data;
  Reply<ApplyResult> reply;
};
// A read of the group's state at this member. The answer is the read index once this member
// has applied at least that far and everything the group committed before the read was
// registered lies at or below it. `forwarded`: asked by another member (ReadIndexReq); the
// leader answers once it confirmed its leadership, without waiting for its own apply, and a
// member that does not lead refuses it instead of forwarding it on.
struct ReadIndex {
  Reply<ReadIndexResult> reply;
  bool forwarded = false;
};
// The leader's answer to read `id`, which this member forwarded to it.
struct ForwardedReadAnswer {
  std::uint64_t id = 0;
  ReadIndexResult result;
};
// The WAL finished the entries write numbered `sequence` (RaftCore::persist_entries_async).
struct EntriesDurable {
  std::uint64_t sequence = 0;
  Status outcome;
};

}  // namespace msg

using RaftMsg = std::variant<msg::AppendEntries, msg::RequestVote, msg::InstallSnapshot, msg::ReplicationResult,
                             msg::VoteResult, msg::Propose, msg::EntriesDurable, msg::ReadIndex,
                             msg::ForwardedReadAnswer>;

}  // namespace zududor::raft
