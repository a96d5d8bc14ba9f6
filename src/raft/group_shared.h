// What a group's handles (RaftNode) share with its core: the inbox, the leadership state the
// core publishes, its status, what a read needs to pass without the core (LeaseReads), and the
// thread that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "raft/clock.h"
#include "raft/config.h"
#include "raft/messages.h"
#include "raft/state.h"
#include "util/mpsc_queue.h"
#include "util/watch.h"

namespace zududor::raft {

// A picture of the core taken after every event it handled.
struct RaftStatus {
  std::uint64_t node_id = 0;
  Role role = Role::Follower;
  std::uint64_t current_term = 0;
  std::optional<std::uint64_t> leader_id;
  std::uint64_t commit_index = 0;
  std::uint64_t last_applied = 0;
  std::uint64_t first_index = 0;  // the log's snapshot index
  std::uint64_t last_index = 0;
  bool running = false;               // the core's loop has started and not ended
  std::optional<std::string> failure;  // why the group stopped on its own
};

// A leadership this member holds: its id and the term it won it in. Reports of the shard's
// leader carry the term, so that whoever takes them can tell a newer leadership from an older
// one.
struct Leadership {
  std::uint64_t node_id = 0;
  std::uint64_t term = 0;
  friend bool operator==(const Leadership&, const Leadership&) = default;
};

using LeaderWatch = util::Watch<std::optional<Leadership>>;

// What the core last published for reads on its own leader, so that a read barrier can pass on
// the caller's thread instead of a round trip through the core.
struct LeaseView {
  // The member leads, with leases on, and knows its term's commit index (an entry of its term
  // committed). False otherwise: nothing else here counts then.
  bool leads_knowing_commit = false;
  std::uint64_t commit_index = 0;
  std::uint64_t last_applied = 0;
  Clock::TimePoint lease_end{};  // on the core's clock; TimePoint::max() for a one-member group
};

// Reads on a leader that pass without its core. The core publishes a LeaseView after every
// event it handles and withdraws it before anything else happens when it stops leading (steps
// down, fails, shuts down); the handles ask read_index (RaftNode::lease_read_index).
//
// Why a read that passes here is linearizable. The read begins at time t; it returns the
// view's commit index c with every entry up to c applied, at a moment (after t) when the
// lease holds on the core's own clock.
// - Writes this leader acknowledged before t: a proposal is answered only after it is applied
//   and after the view showing it is published, so the view read at t or later has c and the
//   applied index at or past it.
// - Writes earlier leaders acknowledged: committed entries of earlier terms are in every later
//   leader's log, below the first entry of its own term; once that entry committed (which the
//   view requires) c covers them all.
// - Writes of later leaders: none exist. While the lease holds, a majority refuses every vote
//   (core_lease.cc), so no member leads a later term before the lease ends; the check of
//   now() < lease_end uses the same clock the core timed the lease with.
// - A leader that stops leading withdraws the view at once (inside the event that stepped it
//   down, before it persists the new term, grants a vote or answers anything), so its old
//   lease never answers a read afterwards. There is no leadership transfer; with leader leases
//   off no view is published and every read goes through the core.
class LeaseReads {
 public:
  // The core sets its clock before it publishes anything.
  void set_clock(std::shared_ptr<const Clock> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
  }
  void publish(const LeaseView& view) {
    std::lock_guard lock(mutex_);
    if (!closed_) view_ = view;
  }
  void withdraw() {
    std::lock_guard lock(mutex_);
    view_.leads_knowing_commit = false;
  }
  // The group is closed: nothing passes any more, whatever the core still publishes.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    view_.leads_knowing_commit = false;
  }
  // The read index a read takes now without the core: the commit index, when the member leads
  // knowing its commit index, has applied up to it, and its lease holds at this instant.
  std::optional<std::uint64_t> read_index() const {
    std::lock_guard lock(mutex_);
    if (!view_.leads_knowing_commit || view_.last_applied < view_.commit_index) return std::nullopt;
    if (!(clock_->now() < view_.lease_end)) return std::nullopt;
    return view_.commit_index;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Clock> clock_;
  LeaseView view_;
  bool closed_ = false;
};

struct GroupShared {
  explicit GroupShared(std::shared_ptr<const RaftConfig> config)
      : config(std::move(config)), leader_watch(LeaderWatch::channel(std::nullopt).first) {}

  const std::shared_ptr<const RaftConfig> config;
  util::MpscQueue<RaftMsg> inbox;
  std::atomic<bool> is_leader{false};
  LeaseReads lease_reads;

  std::optional<std::uint64_t> leader_hint() const {
    std::lock_guard lock(mutex);
    return hint;
  }
  void set_leader_hint(std::optional<std::uint64_t> leader) {
    std::lock_guard lock(mutex);
    hint = leader;
  }
  RaftStatus status() const {
    std::lock_guard lock(mutex);
    return current_status;
  }
  void set_status(RaftStatus status) {
    std::lock_guard lock(mutex);
    current_status = std::move(status);
  }

  // This member's own leadership while it leads, else nothing. Written by the core.
  LeaderWatch::Sender leader_watch;

  mutable std::mutex mutex;
  std::optional<std::uint64_t> hint;  // guarded by mutex
  RaftStatus current_status;          // guarded by mutex

  // The thread running the core, and whether the group was closed; guarded by runner_mutex.
  std::mutex runner_mutex;
  std::jthread runner;
  bool closed = false;
};

}  // namespace zududor::raft
