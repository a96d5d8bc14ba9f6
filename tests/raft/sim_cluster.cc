/*
 * Runs a whole raft group on one thread in simulated time and checks raft's promises after each
 * event a core handles. Real cores run over simulated clocks, disks and a network, which restart
 * wires together, with random numbers from one seeded generator. run_until alternates two phases:
 * step_members lets the cores work until none makes progress, then the clock jumps to the next
 * event or member timer. A message is an event that fills the receiver's inbox, and its reply a
 * second one. What Member holds outside `core` and `shared` outlives a crash. The first broken
 * promise ends the run.
 */
#include "sim_cluster.h"

#include <fmt/format.h>

#include <algorithm>

#include "raft/restore.h"
#include "raft/wal_format.h"

namespace zududor::raft::sim {
namespace {

using namespace std::chrono_literals;

// Deadlines of the simulated calls: short for votes and heartbeats, longer for entries.
constexpr Micros kShortDeadline = 75ms;
constexpr Micros kEntriesDeadline = 300ms;
// Events one member may handle in one round before the harness calls it a livelock.
constexpr int kMaxPollsPerRound = 100000;
// MemberClock scales only the time after this point, so all members' clocks agree here whatever
// their rates.
constexpr SimTime kStart{std::chrono::hours(1)};

// A request as the receiving core's inbox takes it, and the core's reply as the sender's
// transport answers it: the same types for everything but read indexes.
template <class Message, class Request, class Reply>
Message to_message(Request request, std::promise<Reply> reply) {
  return Message{std::move(request), std::move(reply)};
}
template <>
msg::ReadIndex to_message<msg::ReadIndex>(ReadIndexReq, std::promise<ReadIndexResult> reply) {
  return msg::ReadIndex{std::move(reply), /*forwarded=*/true};
}
template <class Reply>
Reply to_response(Reply reply) {
  return reply;
}
// Not a template, so it is preferred for a read index result. Index 7 becomes {7, ""}; a refusal
// becomes index 0 with the error as its text.
ReadIndexResp to_response(ReadIndexResult reply) {
  return reply ? ReadIndexResp{*reply, ""} : ReadIndexResp{0, reply.error()};
}

// Takes T out of a message's `Reply<T>` member, so that send can make a promise of the type the
// core answers with, which for a read index differs from the response the sender gets.
template <class P>
struct PromiseValue;
template <class T>
struct PromiseValue<Reply<T>> {
  using type = T;
};
template <class Message>
using ReplyOf = typename PromiseValue<decltype(Message::reply)>::type;

}  // namespace

class SimCluster::SimClockImpl final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  TimePoint now_{kStart};
};

// A member's clock: the simulated time since the start, at the member's rate.
class SimCluster::MemberClock final : public Clock {
 public:
  MemberClock(std::shared_ptr<const SimClockImpl> time, std::int64_t rate_ppm)
      : time_(std::move(time)), rate_ppm_(rate_ppm) {}
  // At a rate of 1'000'100, ten simulated seconds show as 10.001.
  TimePoint now() const override { return kStart + (time_->now_ - kStart) * rate_ppm_ / kMillion; }
  // The earliest simulated time at which this clock shows `at` or later.
  SimTime when(TimePoint at) const {
    if (at <= kStart) return kStart;
    // Rounds up. At a rate of 1'500'000, a target 2 ticks after the start gives 2 (3'499'999 /
    // 1'500'000), where the clock shows 3; rounding down would give 1, where it shows 1. The timer
    // would not be due yet, and run_until would keep choosing a time that never moves on.
    return kStart + Clock::duration(((at - kStart).count() * kMillion + rate_ppm_ - 1) / rate_ppm_);
  }

 private:
  static constexpr std::int64_t kMillion = 1'000'000;
  std::shared_ptr<const SimClockImpl> time_;
  std::int64_t rate_ppm_;
};

// The generator belongs to the cluster and is shared by all cores, so one more draw anywhere
// changes the rest of the run for the same seed.
class SimCluster::SimRandom final : public RandomSource {
 public:
  explicit SimRandom(std::mt19937_64* rng) : rng_(rng) {}
  std::uint64_t next_u64() override { return (*rng_)(); }

 private:
  std::mt19937_64* rng_;
};

struct SimCluster::Disk {
  std::vector<std::string> records;  // synced WAL records, in file order
};

struct SimCluster::MachineState {
  std::vector<std::pair<std::uint64_t, std::string>> applied;
  std::uint64_t last_index = 0;
};

struct SimCluster::Member {
  std::uint64_t id = 0;
  std::shared_ptr<const RaftConfig> config;
  std::shared_ptr<MemberClock> clock;  // the machine's: it keeps its rate across restarts
  Disk disk;
  MachineState machine;
  std::shared_ptr<GroupShared> shared;
  std::unique_ptr<RaftCore> core;
  // Goes up with each crash. send compares it so that an outcome meant for the core before a crash
  // does not reach the one after it.
  std::uint64_t incarnation = 0;
  std::uint64_t observed_commit = 0;
  std::size_t checked_applied = 0;
  std::set<std::string> applied_values;
};

class SimCluster::SimMachine final : public StateMachine {
 public:
  explicit SimMachine(MachineState* state) : state_(state) {}
  ApplyResult apply(std::string_view data) override { return apply_entry(0, data); }
  ApplyResult apply_entry(std::uint64_t index, std::string_view data) override {
    state_->applied.emplace_back(index, data);
    state_->last_index = index;
    return "applied " + std::string(data);
  }
  // Resuming after the last applied index keeps a restarted member from applying entries twice,
  // which check_member reports. A wiped member answers 0 and starts over.
  std::expected<std::optional<std::uint64_t>, std::string> resume_index(std::uint64_t) override {
    return state_->last_index;
  }

 private:
  MachineState* state_;
};

// Blocking writes are on the disk when they return; asynchronous ones wait in `unsynced_` until an
// event syncs them. Only the core holds the WAL, so resetting the core loses the waiting ones. The
// event needs a weak pointer, which requires that the WAL is made with make_shared.
class SimCluster::SimWal final : public RaftWal, public std::enable_shared_from_this<SimWal> {
 public:
  SimWal(SimCluster* cluster, Disk* disk) : cluster_(cluster), disk_(disk) {}

  Status persist_entries(std::span<const LogEntry> entries) override {
    if (entries.empty()) return {};
    write_synced(encode_entries(entries));
    return {};
  }
  Status persist_hard_state(std::uint64_t term, std::optional<std::uint64_t> voted_for) override {
    write_synced({encode_hard_state_record(term, voted_for)});
    return {};
  }
  Status persist_truncate(std::uint64_t snapshot_index, std::uint64_t snapshot_term) override {
    write_synced({encode_truncate_record(snapshot_index, snapshot_term)});
    return {};
  }
  void persist_entries_async(std::span<const LogEntry> entries, std::function<void(Status)> done) override {
    if (entries.empty()) {
      done({});
      return;
    }
    const std::uint64_t sequence = ++sequence_;
    unsynced_.emplace_back(sequence, encode_entries(entries));
    const Micros sync_delay(100 + cluster_->uniform(3000));
    // Delays are random, so a later write's event may come first. If write 2 is due before write
    // 1, it puts both on the disk in order, and the event of write 1 then finds nothing left to
    // sync and only reports success.
    cluster_->at(cluster_->now() + sync_delay, [weak = weak_from_this(), sequence, done = std::move(done)] {
      const auto wal = weak.lock();
      if (!wal) return;  // the member crashed first: the write is lost
      wal->sync_through(sequence);
      done({});
    });
  }

 private:
  // A blocking write syncs everything written before it.
  void write_synced(std::vector<std::string> records) {
    // Without this the new records would land ahead of entries written earlier, and a replay would
    // read them in the wrong order.
    sync_through(sequence_);
    for (std::string& record : records) disk_->records.push_back(std::move(record));
  }
  void sync_through(std::uint64_t sequence) {
    while (!unsynced_.empty() && unsynced_.front().first <= sequence) {
      for (std::string& record : unsynced_.front().second) disk_->records.push_back(std::move(record));
      unsynced_.pop_front();
    }
  }

  SimCluster* cluster_;
  Disk* disk_;
  std::uint64_t sequence_ = 0;
  std::deque<std::pair<std::uint64_t, std::vector<std::string>>> unsynced_;
};

class SimCluster::SimTransport final : public Transport {
 public:
  SimTransport(SimCluster* cluster, std::uint64_t from) : cluster_(cluster), from_(from) {}
  void request_vote(std::uint64_t peer, const RequestVoteReq& request, Callback<RequestVoteResp> done) override {
    cluster_->send<RequestVoteReq, RequestVoteResp, msg::RequestVote>(from_, peer, request, kShortDeadline,
                                                                      std::move(done));
  }
  void append_entries(std::uint64_t peer, AppendEntriesReq request, Callback<AppendEntriesResp> done) override {
    const Micros deadline = request.entries.empty() ? kShortDeadline : kEntriesDeadline;
    cluster_->send<AppendEntriesReq, AppendEntriesResp, msg::AppendEntries>(from_, peer, std::move(request), deadline,
                                                                            std::move(done));
  }
  void read_index(std::uint64_t peer, const ReadIndexReq& request, Callback<ReadIndexResp> done) override {
    cluster_->send<ReadIndexReq, ReadIndexResp, msg::ReadIndex>(from_, peer, request, kEntriesDeadline,
                                                                std::move(done));
  }

 private:
  SimCluster* cluster_;
  std::uint64_t from_;
};

SimCluster::SimCluster(SimOptions options)
    : options_(options), rng_(options.seed), clock_(std::make_shared<SimClockImpl>()) {
  std::vector<PeerInfo> peers;
  for (std::uint64_t id = 1; id <= options_.members; ++id) peers.push_back({id, fmt::format("sim{}:7000", id)});
  members_.resize(options_.members);  // never resized again: members are referred to by address
  group_of_.assign(options_.members, 0);
  for (std::uint64_t id = 1; id <= options_.members; ++id) {
    RaftConfig config;
    config.node_id = id;
    config.peers = peers;
    config.snapshot_threshold = options_.snapshot_threshold;
    config.snapshot_keep_entries = options_.snapshot_keep_entries;
    members_[id - 1].id = id;
    members_[id - 1].config = std::make_shared<const RaftConfig>(std::move(config));
    // With a skew of 100 ppm the rate is 999'900 plus 0 to 200, that is up to 1'000'100.
    const auto skew = static_cast<std::uint64_t>(options_.clock_skew_ppm);
    members_[id - 1].clock = std::make_shared<MemberClock>(
        clock_, 1'000'000 - options_.clock_skew_ppm + static_cast<std::int64_t>(uniform(2 * skew + 1)));
    restart(id);
  }
}

SimCluster::~SimCluster() {
  for (Member& member : members_) {
    if (member.core) member.core->shutdown();
  }
}

SimTime SimCluster::now() const { return clock_->now(); }

bool SimCluster::up(std::uint64_t id) const { return members_.at(id - 1).core != nullptr; }

const RaftCore* SimCluster::core(std::uint64_t id) const { return members_.at(id - 1).core.get(); }

void SimCluster::at(SimTime when, std::function<void()> action) {
  // The sequence number breaks ties: events due at the same time run in the order they were
  // scheduled, so a seed gives the same run again.
  events_.emplace(std::make_pair(when, ++event_sequence_), std::move(action));
}

Micros SimCluster::random_delay() {
  const auto span = static_cast<std::uint64_t>((delay_max_ - delay_min_).count());
  return delay_min_ + Micros(span == 0 ? 0 : uniform(span + 1));
}

bool SimCluster::reachable(std::uint64_t from, std::uint64_t to) const {
  return group_of_[from - 1] == group_of_[to - 1];
}

// Takes one group number per member, member 1 first; members talk only within the same number.
// send looks again at delivery, so messages under way are cut off too.
void SimCluster::partition(std::vector<int> group_of) { group_of_ = std::move(group_of); }

void SimCluster::heal() { std::fill(group_of_.begin(), group_of_.end(), 0); }

void SimCluster::crash(std::uint64_t id) {
  Member& member = members_[id - 1];
  if (!member.core) return;
  member.core->shutdown();
  member.core.reset();  // with its WAL: writes not yet synced are lost
  // Requests still unanswered in the inbox go with it, and their broken promises are what the
  // watchers and checks catch as future_error.
  member.shared.reset();
  ++member.incarnation;
}

void SimCluster::wipe(std::uint64_t id) {
  crash(id);
  Member& member = members_[id - 1];
  member.disk = Disk{};
  member.machine = MachineState{};
  // The check marks go back with the machine, or the values it applies anew would be reported as
  // applied twice. `committed_` stays, so the new life is held to what the group agreed on.
  member.observed_commit = 0;
  member.checked_applied = 0;
  member.applied_values.clear();
}

void SimCluster::restart(std::uint64_t id) {
  Member& member = members_[id - 1];
  if (member.core) return;
  WalReplay replay;
  for (const std::string& record : member.disk.records) {
    if (auto added = replay.add(record); !added) {
      fail(fmt::format("member {}: WAL replay failed: {}", id, added.error().to_string()));
      return;
    }
  }
  auto machine = std::make_unique<SimMachine>(&member.machine);
  auto restored = restore_member(*member.config, replay.take(), *machine);
  if (!restored) {
    fail(fmt::format("member {}: restore failed: {}", id, restored.error()));
    return;
  }
  member.shared = std::make_shared<GroupShared>(member.config);
  member.observed_commit = restored->state.commit_index;
  member.core = std::make_unique<RaftCore>(
      member.shared, std::move(restored->state), std::move(restored->log), std::move(machine),
      std::make_shared<SimWal>(this, &member.disk),
      CoreDeps{std::make_shared<SimTransport>(this, id), member.clock, std::make_shared<SimRandom>(&rng_)});
  member.core->start();
}

// Carries one call through the simulated network. The request waits as an event, enters the
// receiver's inbox, and a watcher picks up the answer and schedules it back. A partition or a loss
// can stop either way, and then the deadline event gives the sender its error.
template <class Request, class Response, class Message>
void SimCluster::send(std::uint64_t from, std::uint64_t to, Request request, Micros deadline,
                      std::function<void(std::expected<Response, std::string>)> done) {
  // Shared by the deadline and the reply, so whichever comes first sets `finished` and the other
  // does nothing.
  struct Call {
    bool finished = false;
    std::function<void(std::expected<Response, std::string>)> done;
  };
  auto call = std::make_shared<Call>(Call{false, std::move(done)});
  const std::uint64_t sender = members_[from - 1].incarnation;
  // Exactly one outcome reaches a sender that is still the one that sent.
  auto finish = [this, call, from, sender](std::expected<Response, std::string> outcome) {
    if (call->finished) return;
    call->finished = true;
    // The callback belongs to the core that sent; after a crash that core is gone, even if the
    // member is up again.
    if (members_[from - 1].incarnation != sender || !up(from)) return;
    call->done(std::move(outcome));
  };
  // Scheduled before the request can be lost, so a lost one still ends with an answer.
  at(now() + deadline, [finish] { finish(std::unexpected(std::string("deadline exceeded"))); });
  if (!reachable(from, to) || static_cast<double>(uniform(1000000)) < loss_ * 1e6) return;
  at(now() + random_delay(), [this, from, to, request = std::move(request), finish]() mutable {
    Member& destination = members_[to - 1];
    // Checked again, since the receiver may have crashed or been cut off while the request was
    // under way.
    if (!destination.core || !reachable(from, to)) return;
    std::promise<ReplyOf<Message>> reply;
    auto answer = std::make_shared<std::future<ReplyOf<Message>>>(reply.get_future());
    destination.shared->inbox.push(to_message<Message>(std::move(request), std::move(reply)));
    answer_watchers_.push_back([this, from, to, answer, finish] {
      if (answer->wait_for(0s) != std::future_status::ready) return false;
      std::optional<Response> value;
      try {
        value = to_response(answer->get());
      } catch (const std::future_error&) {
        return true;  // the member crashed before answering
      }
      if (reachable(to, from) && static_cast<double>(uniform(1000000)) >= loss_ * 1e6) {
        // step_members is walking `answer_watchers_` at this point, so a watcher must not add to
        // that list; scheduling an event does not.
        at(now() + random_delay(), [finish, value = *value] { finish(value); });
      }
      return true;
    });
  });
}

void SimCluster::propose(std::uint64_t id) {
  Member& member = members_[id - 1];
  if (!member.core) return;
  std::promise<ApplyResult> reply;
  Proposal proposal{fmt::format("v{}", ++next_value_), id, reply.get_future()};
  member.shared->inbox.push(msg::Propose{proposal.value, std::move(reply)});
  proposals_.push_back(std::move(proposal));
}

void SimCluster::read(std::uint64_t id) {
  Member& member = members_[id - 1];
  if (!member.core) return;
  std::promise<ReadIndexResult> reply;
  // Copies the set as it is now: the read must see these values, while ones acknowledged later may
  // be missed.
  reads_.push_back(Read{id, acknowledged_, reply.get_future()});
  // As RaftNode reads: through the leader's lease without the core when it lets the read pass.
  if (const std::optional<std::uint64_t> index = member.shared->lease_reads.read_index()) {
    ++reads_from_lease_;
    reply.set_value(*index);
    return;
  }
  member.shared->inbox.push(msg::ReadIndex{std::move(reply), /*forwarded=*/false});
}

std::optional<std::uint64_t> SimCluster::leader() const {
  std::optional<std::uint64_t> best;
  std::uint64_t best_term = 0;
  for (const Member& member : members_) {
    if (!member.core || member.core->state().role != Role::Leader) continue;
    // After a partition an old leader may not know of its successor yet, so the highest term
    // counts.
    if (!best || member.core->state().current_term > best_term) {
      best = member.id;
      best_term = member.core->state().current_term;
    }
  }
  return best;
}

const std::vector<std::pair<std::uint64_t, std::string>>& SimCluster::applied(std::uint64_t id) const {
  return members_.at(id - 1).machine.applied;
}

std::string SimCluster::describe() const {
  std::string text;
  for (const Member& member : members_) {
    if (!member.core) {
      text += fmt::format("\n  member {}: down", member.id);
      continue;
    }
    const RaftState& state = member.core->state();
    const RaftLog& log = member.core->log();
    text += fmt::format("\n  member {}: role {} term {} commit {} applied {} log ({}, {}]", member.id,
                        static_cast<int>(state.role), state.current_term, state.commit_index, state.last_applied,
                        log.snapshot_index(), log.last_index());
    for (const auto& [peer, next] : state.next_index) {
      text += fmt::format(" peer {} next {} match {}{}", peer, next, state.match_index.at(peer),
                          state.flow.contains(peer) ? fmt::format(" in flight {}", state.flow.at(peer).in_flight) : "");
    }
  }
  return text;
}

void SimCluster::fail(std::string text) {
  if (!failure_) failure_ = fmt::format("seed {}: {}", options_.seed, text);
}

// Runs after each event a core handles, so a state that breaks a rule is seen before the next
// event can hide it. Compares roles and leases across members, then newly committed entries, then
// newly applied ones, against what the whole group has shown so far.
void SimCluster::check_member(Member& member) {
  // Whether the member's lease holds, in its core or for the reads that pass without it.
  const auto leases = [](const Member& m) { return m.core->holds_lease() || m.shared->lease_reads.read_index(); };
  const RaftState& state = member.core->state();
  const RaftLog& log = member.core->log();
  if (state.role == Role::Leader) {
    // The first leader seen in a term stays recorded; finding the same member again is fine,
    // another one is a failure.
    const auto [it, inserted] = leader_of_term_.emplace(state.current_term, member.id);
    if (!inserted && it->second != member.id) {
      fail(fmt::format("members {} and {} both lead term {}", it->second, member.id, state.current_term));
    }
    // A lease ends before a later term has a leader, or the reads it serves could miss that
    // leader's writes.
    if (leases(member) && leader_of_term_.rbegin()->first > state.current_term) {
      fail(fmt::format("member {} holds a lease in term {} while member {} leads term {}", member.id,
                       state.current_term, leader_of_term_.rbegin()->second, leader_of_term_.rbegin()->first));
    }
    // The check above sees an old leader when it is polled itself. This one covers the other
    // order, where the new leader is polled first and the old one still holds its lease.
    if (inserted) {
      for (const Member& other : members_) {
        if (other.core && leases(other) && other.core->state().current_term < state.current_term) {
          fail(fmt::format("member {} leads term {} while member {} holds a lease in term {}", member.id,
                           state.current_term, other.id, other.core->state().current_term));
        }
      }
    }
  }
  // Entries up to the snapshot index are no longer in the log. With 4 observed, a snapshot at 6
  // and a commit index of 9, this compares 7 to 9; 5 and 6 are left to the checks of applied
  // entries below.
  for (std::uint64_t i = std::max(member.observed_commit, log.snapshot_index()) + 1; i <= state.commit_index; ++i) {
    if (!log.holds(i)) {
      fail(fmt::format("member {} commits {} past its last index {}", member.id, i, log.last_index()));
      break;
    }
    const LogEntry& entry = log.at(i);
    const std::string data = entry.data.copy();
    const auto [it, inserted] = committed_.emplace(i, std::make_pair(entry.term, data));
    index_of_.emplace(data, i);
    if (inserted) continue;
    if (it->second.first == 0) it->second.first = entry.term;  // first seen applied, now in a log
    if (it->second != std::make_pair(entry.term, data)) {
      fail(fmt::format("member {} commits index {} as ({}, '{}'), committed before as ({}, '{}')", member.id, i,
                       entry.term, data, it->second.first, it->second.second));
    }
  }
  member.observed_commit = std::max(member.observed_commit, state.commit_index);
  auto& applied = member.machine.applied;
  for (; member.checked_applied < applied.size(); ++member.checked_applied) {
    const auto& [index, data] = applied[member.checked_applied];
    if (member.checked_applied > 0 && index <= applied[member.checked_applied - 1].first) {
      fail(fmt::format("member {} applies index {} after {}", member.id, index, applied[member.checked_applied - 1].first));
    }
    // Term 0 marks an index first seen here, where the term is not known; the commit check fills
    // it in when a log shows the entry.
    const auto [it, inserted] = committed_.emplace(index, std::make_pair(0, data));
    index_of_.emplace(data, index);
    if (!inserted && it->second.second != data) {
      fail(fmt::format("member {} applies '{}' at {}, committed there: '{}'", member.id, data, index, it->second.second));
    }
    if (!member.applied_values.insert(data).second) {
      fail(fmt::format("member {} applies '{}' twice (again at {})", member.id, data, index));
    }
  }
}

// check_member compares an entry once, when it commits. This goes over all committed entries still
// held, so a change made to one afterwards shows too.
void SimCluster::check_logs() {
  for (Member& member : members_) {
    if (!member.core) continue;
    const RaftLog& log = member.core->log();
    const std::uint64_t end = std::min(member.core->state().commit_index, log.last_index());
    for (std::uint64_t i = log.snapshot_index() + 1; i <= end; ++i) {
      const auto it = committed_.find(i);
      if (it != committed_.end() && it->second.second != log.at(i).data) {
        fail(fmt::format("member {} holds '{}' at committed index {} of '{}'", member.id, log.at(i).data, i,
                         it->second.second));
      }
    }
  }
}

void SimCluster::check_proposals() {
  std::erase_if(proposals_, [&](Proposal& proposal) {
    if (proposal.answer.wait_for(0s) != std::future_status::ready) return false;
    ApplyResult result;
    try {
      result = proposal.answer.get();
    } catch (const std::future_error&) {
      // No answer says nothing about the proposal's fate: it may still be committed, so it is just
      // not counted as acknowledged.
      return true;
    }
    if (result) {
      if (*result != "applied " + proposal.value) {
        fail(fmt::format("proposal '{}' answered with '{}'", proposal.value, *result));
      }
      // From here on new reads have to see this value, and converge expects it on every member.
      acknowledged_.insert(proposal.value);
    }
    return true;
  });
}

void SimCluster::check_reads() {
  std::erase_if(reads_, [&](Read& read) {
    if (read.answer.wait_for(0s) != std::future_status::ready) return false;
    ReadIndexResult result;
    try {
      result = read.answer.get();
    } catch (const std::future_error&) {
      return true;  // the member crashed
    }
    if (!result) return true;
    ++reads_answered_;
    const Member& member = members_[read.member - 1];
    if (member.core && member.core->state().last_applied < *result) {
      fail(fmt::format("member {} answers a read at {} having applied only {}", read.member, *result,
                       member.core->state().last_applied));
    }
    for (const std::string& value : read.acknowledged_before) {
      // An answer of 11 is stale when a value acknowledged before the read sits at index 12.
      const auto it = index_of_.find(value);
      if (it == index_of_.end() || it->second > *result) {
        fail(fmt::format("member {} reads at {} without '{}', acknowledged before the read (at {})", read.member,
                         *result, value, it == index_of_.end() ? 0 : it->second));
        break;
      }
    }
    return true;
  });
}

void SimCluster::step_members() {
  // Goes round until no core has work left at this simulated time, since handling one event can
  // bring on others. The last, idle round still runs the checks below, which covers reads answered
  // by a lease without any poll.
  for (bool progress = true; progress && !failure_;) {
    progress = false;
    for (Member& member : members_) {
      int polls = 0;
      while (member.core && member.core->poll_once()) {
        progress = true;
        check_member(member);
        if (++polls > kMaxPollsPerRound) {
          fail(fmt::format("member {} never goes idle", member.id));
          return;
        }
      }
    }
    std::erase_if(answer_watchers_, [](const std::function<bool()>& watcher) { return watcher(); });
    check_proposals();
    check_reads();
  }
}

void SimCluster::run_for(Micros span) {
  run_until(nullptr, span);
}

// Returns true only when `done` holds; a failure or the end of the span gives false, so a null
// `done` runs the full span.
bool SimCluster::run_until(const std::function<bool()>& done, Micros span) {
  const SimTime end = now() + span;
  for (;;) {
    step_members();
    if (failure_) return false;
    if (done && done()) return true;
    if (now() >= end) return false;
    SimTime next = end;
    if (!events_.empty()) next = std::min(next, events_.begin()->first.first);
    for (const Member& member : members_) {
      if (member.core) next = std::min(next, member.clock->when(member.core->next_timer()));
    }
    // A timer may already lie in the past; time must not go back for it.
    clock_->now_ = std::max(clock_->now_, next);
    while (!events_.empty() && events_.begin()->first.first <= now()) {
      auto action = std::move(events_.begin()->second);
      // Taken off the queue before it runs, as an action may schedule further events, even ones
      // due in this same loop.
      events_.erase(events_.begin());
      action();
    }
  }
}

void SimCluster::run_random_schedule(Micros span) {
  const SimTime end = now() + span;
  // Clients: a proposal every few milliseconds, mostly to the member that leads.
  auto client = std::make_shared<std::function<void()>>();
  *client = [this, end, weak = std::weak_ptr<std::function<void()>>(client)] {
    if (now() >= end) return;
    const auto lead = leader();
    // With a leader known, 8 of 10 proposals go straight to it; the others go to a random member,
    // which may be a follower or down.
    propose(lead && uniform(10) < 8 ? *lead : 1 + uniform(members_.size()));
    read(1 + uniform(members_.size()));
    // The function holds itself only weakly, as a shared pointer would form a cycle and never be
    // freed. Once run_random_schedule returns, the lock fails and the chain of events ends.
    if (auto self = weak.lock()) at(now() + Micros(1000 + uniform(15000)), *self);
  };
  at(now(), *client);
  const std::size_t n = members_.size();
  while (now() < end && !failure_) {
    // Out of 100 values, 15 split the group in two at random, 10 cut off one member, 20 heal, 13
    // crash, 17 restart, 10 change the loss and 15 the delays.
    const std::uint64_t pick = uniform(100);
    const std::uint64_t someone = 1 + uniform(n);
    if (pick < 15) {
      std::vector<int> groups(n);
      for (int& group : groups) group = static_cast<int>(uniform(2));
      partition(std::move(groups));
    } else if (pick < 25) {
      std::vector<int> groups(n, 0);
      groups[someone - 1] = 1;
      partition(std::move(groups));
    } else if (pick < 45) {
      heal();
    } else if (pick < 58) {
      crash(someone);
    } else if (pick < 75) {
      for (std::uint64_t id = 1; id <= n; ++id) {
        if (!up(id)) {
          restart(id);
          break;
        }
      }
    } else if (pick < 85) {
      static constexpr double kLoss[] = {0, 0.01, 0.1, 0.3};
      set_loss(kLoss[uniform(4)]);
    } else {
      static constexpr std::pair<int, int> kDelays[] = {{50, 500}, {100, 2000}, {1000, 20000}, {5000, 80000}};
      const auto [low, high] = kDelays[uniform(4)];
      set_delay(Micros(low), Micros(high));
    }
    run_for(Micros(10000 + uniform(390000)));
    check_logs();
  }
}

bool SimCluster::converge(Micros span) {
  heal();
  set_loss(0);
  set_delay(Micros(100), Micros(2000));
  for (std::uint64_t id = 1; id <= members_.size(); ++id) restart(id);
  if (failure_) return false;
  const SimTime end = now() + span;
  auto left = [&] { return std::chrono::duration_cast<Micros>(std::max(end - now(), SimTime::duration(0))); };
  // A proposal made after the healing, retried until one is acknowledged.
  std::optional<std::string> marker;
  while (!marker && now() < end) {
    if (!run_until([&] { return leader().has_value(); }, left())) break;
    const std::uint64_t before = next_value_;
    propose(*leader());
    const std::string value = fmt::format("v{}", before + 1);
    // Also stops when no proposal is left waiting, so a refused one is retried at once instead of
    // after a second.
    run_until([&] { return proposals_.empty() || acknowledged_.contains(value); }, std::min<Micros>(1s, left()));
    if (acknowledged_.contains(value)) marker = value;
  }
  if (failure_) return false;
  if (!marker) {
    fail("no proposal is acknowledged after healing");
    return false;
  }
  // Members apply in index order, so one that has applied the marker has passed everything
  // committed before it.
  const bool everywhere = run_until(
      [&] {
        return std::all_of(members_.begin(), members_.end(),
                           [&](const Member& member) { return member.applied_values.contains(*marker); });
      },
      left());
  if (failure_) return false;
  if (!everywhere) {
    fail(fmt::format("the marker '{}' does not reach every member:{}", *marker, describe()));
    return false;
  }
  check_logs();
  for (const Member& member : members_) {
    for (const std::string& value : acknowledged_) {
      if (!member.applied_values.contains(value)) {
        fail(fmt::format("acknowledged '{}' is not applied on member {}", value, member.id));
        return false;
      }
    }
    // Equality covers indexes as well as values, so the same values at different positions fail
    // too.
    if (member.machine.applied != members_[0].machine.applied) {
      fail(fmt::format("state machines of members 1 and {} differ ({} and {} entries)", member.id,
                       members_[0].machine.applied.size(), member.machine.applied.size()));
      return false;
    }
  }
  return !failure_;
}

}  // namespace zududor::raft::sim
