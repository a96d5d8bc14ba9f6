// Stand-ins for what a Raft core is given: a clock and a random source the test sets, a
// transport that holds the requests until the test answers them, a WAL that records what it
// was asked to persist and fails on demand, and a state machine that records what it applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raft/clock.h"
#include "raft/state_machine.h"
#include "raft/transport.h"
#include "raft/wal.h"

namespace zududor::raft::testing {

class FakeClock final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  TimePoint now_{std::chrono::hours(1)};
};

// Always the same draw: the election timeout is min + draw % (max - min + 1).
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::uint64_t draw = 0) : draw_(draw) {}
  std::uint64_t next_u64() override { return draw_; }

 private:
  std::uint64_t draw_;
};

// What happened, in order, across the fakes: "pre_vote->2", "vote->2", "append->3",
// "hard_state 1 1", ...
using EventLog = std::vector<std::string>;

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}

  struct Vote {
    std::uint64_t peer;
    RequestVoteReq request;
    Callback<RequestVoteResp> done;
  };
  struct Append {
    std::uint64_t peer;
    AppendEntriesReq request;
    Callback<AppendEntriesResp> done;
  };
  struct Read {
    std::uint64_t peer;
    ReadIndexReq request;
    Callback<ReadIndexResp> done;
  };

  void request_vote(std::uint64_t peer, const RequestVoteReq& request, Callback<RequestVoteResp> done) override {
    events_->push_back((request.pre_vote ? "pre_vote->" : "vote->") + std::to_string(peer));
    (request.pre_vote ? pre_votes : votes).push_back(Vote{peer, request, std::move(done)});
  }
  void append_entries(std::uint64_t peer, AppendEntriesReq request, Callback<AppendEntriesResp> done) override {
    events_->push_back("append->" + std::to_string(peer));
    appends.push_back(Append{peer, std::move(request), std::move(done)});
  }

  void read_index(std::uint64_t peer, const ReadIndexReq& request, Callback<ReadIndexResp> done) override {
    events_->push_back("read_index->" + std::to_string(peer));
    reads.push_back(Read{peer, request, std::move(done)});
  }

  std::deque<Vote> votes;
  std::deque<Vote> pre_votes;
  std::deque<Append> appends;
  std::deque<Read> reads;

 private:
  std::shared_ptr<EventLog> events_;
};

class FakeWal final : public RaftWal {
 public:
  explicit FakeWal(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}

  Status persist_entries(std::span<const LogEntry> entries) override {
    if (entries.empty()) return {};
    events_->push_back("entries " + std::to_string(entries.front().index) + ".." + std::to_string(entries.back().index));
    if (entry_writes_before_failure == 0) return fail(DBError::io_errno(EIO));
    if (entry_writes_before_failure > 0) --entry_writes_before_failure;
    entry_batches.push_back(entries.size());
    return {};
  }
  // With defer_async, the write is recorded but reported only by release_async().
  void persist_entries_async(std::span<const LogEntry> entries, std::function<void(Status)> done) override {
    ++async_entry_writes;
    if (!defer_async) {
      done(persist_entries(entries));
      return;
    }
    Status written = persist_entries(entries);
    deferred.push_back([done = std::move(done), written] { done(written); });
  }
  void release_async() {
    for (auto& report : std::exchange(deferred, {})) report();
  }
  Status persist_hard_state(std::uint64_t term, std::optional<std::uint64_t> voted_for) override {
    events_->push_back("hard_state " + std::to_string(term) + " " + (voted_for ? std::to_string(*voted_for) : "-"));
    if (fail_hard_state) return fail(DBError::io_errno(EIO));
    return {};
  }
  Status persist_truncate(std::uint64_t snapshot_index, std::uint64_t snapshot_term) override {
    events_->push_back("truncate " + std::to_string(snapshot_index) + " " + std::to_string(snapshot_term));
    if (fail_truncate) return fail(DBError::io_errno(EIO));
    return {};
  }

  int entry_writes_before_failure = -1;  // -1: never fails
  bool defer_async = false;
  int async_entry_writes = 0;  // persist_entries_async calls
  std::vector<std::function<void()>> deferred;
  bool fail_hard_state = false;
  bool fail_truncate = false;
  std::vector<std::size_t> entry_batches;  // sizes of the successful entry writes

 private:
  std::shared_ptr<EventLog> events_;
};

class RecordingStateMachine final : public StateMachine {
 public:
  struct Shared {
    std::vector<std::pair<std::uint64_t, std::string>> applied;
    std::optional<std::uint64_t> resume;              // what resume_index reports
    std::uint64_t durable_limit = UINT64_MAX;         // cap of durable_index
    int snapshots = 0;
    bool destroyed = false;
  };
  explicit RecordingStateMachine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~RecordingStateMachine() override { shared_->destroyed = true; }

  // Data starting with "fail:" is refused with the rest as the error text.
  ApplyResult apply(std::string_view data) override { return apply_entry(0, data); }
  ApplyResult apply_entry(std::uint64_t index, std::string_view data) override {
    shared_->applied.emplace_back(index, data);
    if (data.starts_with("fail:")) return std::unexpected(std::string(data.substr(5)));
    return "applied " + std::string(data);
  }
  std::expected<std::optional<std::uint64_t>, std::string> resume_index(std::uint64_t) override {
    return shared_->resume;
  }
  std::uint64_t durable_index(std::uint64_t target) override { return std::min(target, shared_->durable_limit); }
  std::optional<std::string> create_snapshot() override {
    ++shared_->snapshots;
    return std::nullopt;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zududor::raft::testing
