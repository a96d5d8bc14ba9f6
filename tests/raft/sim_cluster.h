// SimCluster: Raft groups of real RaftCores run in one thread over simulated time, a simulated
// network and simulated disks, everything drawn from one seed, so a failing schedule replays
// exactly from its seed.
//
// - Time: one simulated time; each member's clock runs at a rate of its own, drawn within
//   clock_skew_ppm of the true one (as the clocks of machines differ, only more). The loop
//   jumps to the next timer or event.
// - Network: every RPC is delivered after a random delay, or lost; partitions cut links both
//   ways; a call that gets no answer fails at its deadline, as the gRPC transport's do.
// - Disks: each member's WAL records are kept as encoded bytes (the real record format) and
//   replayed with the real replay on restart. Blocking writes are durable at once;
//   asynchronous ones after a random sync delay, and a crash loses the ones not yet synced.
// - State machines: durable at once (they survive crashes, not a wiped folder) and record
//   what they applied, so the checks below can see exactly-once application.
//
// Checked after every event (a violation records a failure text; the first one is kept):
// at most one leader per term; an index, once committed anywhere, always holds the same entry
// in every log that holds it and in every state machine that applied it; no member applies
// the same proposal twice; a read answered at a member reads at an index that holds every
// proposal acknowledged before the read was made (reads pass through a leader's lease
// without its core when it lets them, as RaftNode's do); no leader's lease holds, in its core
// or for those reads, while a later term has a leader. converge() heals everything and then checks
// that every acknowledged proposal was applied on every member and that the state machines
// are equal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "raft/core.h"

namespace zududor::raft::sim {

using SimTime = std::chrono::steady_clock::time_point;
using Micros = std::chrono::microseconds;

struct SimOptions {
  std::size_t members = 3;
  std::uint64_t seed = 1;
  // Small, so that schedules compact their logs often.
  std::uint64_t snapshot_threshold = 40;
  std::uint64_t snapshot_keep_entries = 5;
  // Members' clocks run at rates up to this many parts per million off the true one, within
  // what the leases' drift margin allows between any two of them.
  std::int64_t clock_skew_ppm = 50'000;
};

class SimCluster {
 public:
  explicit SimCluster(SimOptions options);
  ~SimCluster();
  SimCluster(const SimCluster&) = delete;
  SimCluster& operator=(const SimCluster&) = delete;

  // ---- faults ----
  // Members in different groups cannot reach each other; group_of[i] for member id i + 1.
  void partition(std::vector<int> group_of);
  void heal();
  void set_loss(double probability) { loss_ = probability; }
  void set_delay(Micros min, Micros max) {
    delay_min_ = min;
    delay_max_ = max;
  }
  // kill -9: the core is gone with its unsynced WAL writes; answers in flight are lost.
  void crash(std::uint64_t id);
  void restart(std::uint64_t id);
  // kill -9 and the member's folder wiped: its WAL and its state machine are gone, so restart
  // brings it back with term 0, no vote and an empty log.
  void wipe(std::uint64_t id);
  bool up(std::uint64_t id) const;

  // ---- clients ----
  // Proposes a new unique value at member `id`; its outcome is tracked.
  void propose(std::uint64_t id);
  // Reads at member `id` (RaftCore's read index); its outcome is checked.
  void read(std::uint64_t id);
  // The member that leads in the highest term among the running ones, if any.
  std::optional<std::uint64_t> leader() const;

  // ---- running ----
  // Runs the simulation for `span` of simulated time.
  void run_for(Micros span);
  // Runs until `done` holds or `span` passed; whether it holds.
  bool run_until(const std::function<bool()>& done, Micros span);
  // Runs a random schedule of faults and proposals for `span`.
  void run_random_schedule(Micros span);
  // Heals every fault, restarts every member, and waits until a proposal made after the
  // healing is applied everywhere; then checks the end-state properties. False (with a
  // failure recorded) when the group does not get there within `span`.
  bool converge(Micros span);

  // The first property violation, if any.
  const std::optional<std::string>& failure() const { return failure_; }
  std::size_t acknowledged() const { return acknowledged_.size(); }
  std::size_t reads_answered() const { return reads_answered_; }
  // Reads that passed through a leader's lease without its core.
  std::size_t reads_from_lease() const { return reads_from_lease_; }
  SimTime now() const;
  const RaftCore* core(std::uint64_t id) const;
  // Proposals the member's state machine applied, in order.
  const std::vector<std::pair<std::uint64_t, std::string>>& applied(std::uint64_t id) const;
  std::uint64_t uniform(std::uint64_t bound) { return rng_() % bound; }

 private:
  struct Disk;
  struct MachineState;
  struct Member;
  class SimWal;
  class SimTransport;
  class SimMachine;
  class SimClockImpl;
  class MemberClock;
  class SimRandom;
  struct Pending;

  // Schedules `action` at `at`; events at one time run in the order they were scheduled.
  void at(SimTime when, std::function<void()> action);
  Micros random_delay();
  bool reachable(std::uint64_t from, std::uint64_t to) const;
  // Sends one request: delivered, answered, or failed at the deadline.
  template <class Request, class Response, class Message>
  void send(std::uint64_t from, std::uint64_t to, Request request, Micros deadline,
            std::function<void(std::expected<Response, std::string>)> done);
  void step_members();
  void check_member(Member& member);
  void check_logs();
  void fail(std::string text);
  // Every member's role, term, indexes and (a leader's) progress of its peers.
  std::string describe() const;
  void check_proposals();
  void check_reads();

  SimOptions options_;
  std::mt19937_64 rng_;
  std::shared_ptr<SimClockImpl> clock_;
  std::vector<Member> members_;
  std::vector<int> group_of_;
  double loss_ = 0;
  Micros delay_min_{100};
  Micros delay_max_{2000};
  std::map<std::pair<SimTime, std::uint64_t>, std::function<void()>> events_;
  std::uint64_t event_sequence_ = 0;
  // Answers the harness waits for from the cores, checked after every event.
  std::vector<std::function<bool()>> answer_watchers_;

  std::map<std::uint64_t, std::uint64_t> leader_of_term_;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> committed_;  // index -> (term, data)
  struct Proposal {
    std::string value;
    std::uint64_t member;
    std::future<ApplyResult> answer;
  };
  std::vector<Proposal> proposals_;
  std::set<std::string> acknowledged_;
  std::map<std::string, std::uint64_t> index_of_;  // committed value -> its index
  std::uint64_t next_value_ = 0;
  struct Read {
    std::uint64_t member;
    std::set<std::string> acknowledged_before;
    std::future<ReadIndexResult> answer;
  };
  std::vector<Read> reads_;
  std::size_t reads_answered_ = 0;
  std::size_t reads_from_lease_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace zududor::raft::sim
