// RaftCore: the Raft logic of one group member. It owns the member's Raft state, log, state
// machine and WAL outright; everything else reaches it through its inbox (GroupShared), and
// what it publishes (leadership, status) goes back through the same shared state.
//
// The core does no I/O of its own: the transport, the WAL, the clock and the random source are
// injected. run() drives it on a thread of its own; tests and the in-process harness drive it
// event by event with poll_once() over a clock they move themselves.
//
// Each event (one inbox message, the election deadline, a heartbeat tick; messages first) is
// handled whole, then the core advances its commit index, applies every committed entry and
// checks whether to compact its log, before it takes the next one.
//
// Durability. Every member's term and vote are synced before the core answers or goes on
// (the WAL call blocks). A leader sends what it appends to the followers first, then hands
// it to the WAL without waiting (EntriesDurable reports it), so its own sync runs alongside
// theirs; it counts itself towards a majority only for entries the WAL reported durable. A
// follower holds back its answer to an AppendEntries until the entries it confirmed are
// durable: it takes every request its inbox holds, then writes what they brought in one
// write and sync on its own thread (no hand-over to the WAL's thread and back) and answers
// them. Neither applies an entry before its own WAL holds it.
//
// Replication. The leader streams entries to each follower: up to kMaxAppendsInFlight
// AppendEntries carrying entries may be out unanswered, each continuing where the one before
// ended. A refusal or a lost request restarts the follower's flow (PeerFlow) from what the
// follower is known to hold, one request at a time until one succeeds; answers to requests of
// an earlier flow only ever move the match index forward. Heartbeats go out on every tick
// regardless; while entries are out they ask only for the match index. A request carries at
// most kMaxEntriesPerAppend entries and at most kMaxAppendBytes of entry data (but always one
// entry when there is one to send); proposals above kMaxEntryBytes are refused (limits.h).
//
// One event copies and encodes a bounded amount of entry data: a batch of proposals takes
// no more once it holds kMaxAppendBytes, and one event sends a follower no more requests once
// they carried that much. Large values otherwise held the core for hundreds of milliseconds
// per event, long enough for heartbeats to stop and the followers to elect another leader;
// what is left goes out with the next events, each answer opening the window again.
//
// Log compaction stops at the compaction floor: the highest index that every member is known
// to hold and that is committed. The leader computes it from its match indexes and sends it
// with every AppendEntries; followers compact no further than the last floor they were told.
// No InstallSnapshot is ever needed to bring a member with its log up to date.
//
// Members that lost their logs. A member whose folder was wiped starts like a new one: term 0,
// no vote, an empty log. Raft's safety rests on members keeping what they acknowledged, so
// such a member must not help elect a leader that lacks committed entries. A member holding
// no entry gives its vote only to a candidate holding none (a new group electing its first
// leader). A member that started blank takes the commit index of the first leader it hears
// from, and neither votes nor stands for election until it holds that much (not kept across
// a restart). A leader that finds a follower's log ending below what it acknowledged sends it
// everything again (as far as the log still holds it; a follower that needs compacted entries
// cannot be brought up to date). A follower never lets a leader replace an entry it knows to
// be committed: such a leader could only have been elected by members that lost their logs.
//
// Its jobs are split over one source file each:
//   core.cc              the loop, proposals, applying, compaction, fail-stop
//   core_election.cc     election timeout, elections and votes, role changes
//   core_replication.cc  AppendEntries both ways, InstallSnapshot, the commit rule
//   core_read.cc         reads: read indexes, leadership rounds, forwarded reads
//   core_lease.cc        the leader's lease and the votes refused to keep it
//
// Reads (msg::ReadIndex) write nothing to the log or the WAL. The leader registers a read
// and, once an entry of its own term has committed (before that it cannot know what earlier
// leaders committed), takes the commit index as the read index and confirms that it still
// leads: every AppendEntries carries the number of the read round current when it was sent,
// and a round is confirmed once a majority (the leader included) answered a request of that
// round or a later one in the leader's term. A round starts only when the one before it is
// confirmed, and it takes every read registered until then: a read registered while a round
// is out waits for the next one, so the requests that confirm it were sent after it was
// registered, and one round serves any number of reads. A confirmed read completes once the
// member applied up to its read index. A one-member group has no one to ask: its commit index
// is the read index. A follower forwards the read to the leader it knows (Transport::read_index),
// which answers with a confirmed read index, and completes it once it applied that far itself;
// a member that knows no leader, or cannot get an index from it, refuses the read with "not
// leader, hint: {}". A leader that steps down answers the reads it had not confirmed with
// "leadership lost"; reads with an index (confirmed by a leader) stay until they are applied.
// Waiting reads get "raft node closed" on shutdown and the failure text when the group fails.
//
// Leases (RaftConfig::leader_leases, on by default). A member that heard from a leader (an
// AppendEntries or InstallSnapshot of its current term or a later one) less than
// election_timeout_min_ms ago refuses every vote, answering its term unchanged; a member that
// has just started counts as having heard from one at its start, since it may have helped grant
// a lease before it stopped. A leader whose lease holds refuses votes the same way. So once a
// majority (the leader included) acknowledged requests the leader sent at or after time t in its
// term, no other member can win an election before t + election_timeout_min_ms on the clocks of
// that majority, and the leader's lease runs until t + election_timeout_min_ms × (1 − drift
// margin) on its own. While it holds and the leader knows its commit index, a read takes the
// commit index as its read index with no round (the rounds out are confirmed with it); a leader
// that loses its role loses the lease with it. With leases off no vote is refused this way and
// every leader read takes a round.
//
// Pre-votes. A member whose election timeout passed first asks the others whether they would
// vote for it in the next term (RequestVoteReq::pre_vote), and nobody's term or vote moves. Only
// once a majority, itself included, would vote does it take the next term and stand. So a member
// cut off from the leader for a while (restarted, or behind a partition) comes back at the term
// it left, and the leader's next request makes it a follower again; had it raised its term, its
// first answer to the leader would end the leader's term and leave the group leaderless until
// another election. A member answers a pre-vote as it would the vote, leases included, without
// taking the term, recording the vote or re-arming its own election timer. A round ends when the
// member hears from a leader, changes term or stands; answers to an ended round are ignored.
//
// Reads without the core. After every event the core publishes its lease, commit index and
// applied index (LeaseReads in group_shared.h, which says why this is linearizable); a read on
// the leader whose lease holds and which has applied its commit index passes at once on the
// reader's own thread (RaftNode::read_index_then). A member that stops leading withdraws it
// first thing (end_lease).
//
// Fail-stop: when the WAL cannot persist something, the core answers the waiting proposers
// with "raft WAL: failed to persist entries" ("... hard state", "... truncate"), answers
// nothing it had not made durable, and stops; later requests find the group closed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "raft/clock.h"
#include "raft/group_metrics.h"
#include "raft/group_shared.h"
#include "raft/limits.h"
#include "raft/log.h"
#include "raft/messages.h"
#include "raft/state.h"
#include "raft/state_machine.h"
#include "raft/transport.h"
#include "raft/wal.h"

namespace zududor::raft {

// What a core runs on besides its own state. Missing clock and random source default to the
// machine's; the transport is needed only by groups with remote members.
struct CoreDeps {
  std::shared_ptr<Transport> transport = nullptr;
  std::shared_ptr<Clock> clock = nullptr;
  std::shared_ptr<RandomSource> random = nullptr;
};

class RaftCore {
 public:
  static constexpr std::size_t kMaxBatch = 256;  // proposals appended as one batch
  static constexpr std::size_t kMaxEntriesPerAppend = 128;
  static constexpr std::uint32_t kMaxAppendsInFlight = 4;  // per follower, each of kMaxAppendBytes at most

  // `wal` is null for a group that keeps its log in memory only.
  RaftCore(std::shared_ptr<GroupShared> shared, RaftState state, RaftLog log,
           std::unique_ptr<StateMachine> state_machine, std::shared_ptr<RaftWal> wal, CoreDeps deps);
  ~RaftCore();
  RaftCore(const RaftCore&) = delete;
  RaftCore& operator=(const RaftCore&) = delete;

  // The event loop: start(), then events until `stop` is requested, the inbox is closed or
  // the group fails; then shutdown().
  void run(std::stop_token stop);

  // Arms the timers (the first heartbeat is due at once); a one-member group leads at once.
  void start();
  // Handles the next ready event and what follows it; false when nothing is ready (or the
  // core has stopped).
  bool poll_once();
  // When the next timer is due.
  Clock::TimePoint next_timer() const;
  // Closes the inbox, drops what is queued (its requesters see the group closed) and answers
  // waiting proposers with "raft node closed". Idempotent.
  void shutdown();

  bool failed() const { return failure_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }
  const RaftState& state() const { return state_; }
  // Whether this member leads with a lease that holds now: reads need no round.
  bool holds_lease() const;
  const RaftLog& log() const { return log_; }
  std::uint64_t node_id() const { return node_id_; }
  StateMachine& state_machine() { return *state_machine_; }

 private:
  // ---- the loop (core.cc) ----
  std::optional<RaftMsg> next_message();
  // Handles a message; returns whether the election deadline is re-armed.
  bool handle_message(RaftMsg message);
  void after_event(bool reset_election);
  // A leader appends the proposal and those queued behind it as one batch.
  void handle_propose(msg::Propose propose);
  // Refuses a proposal the leader cannot take; false when it was refused.
  bool admit(msg::Propose& propose);
  void apply_committed();
  void maybe_compact_log();
  // Hands the log's entries from `first` on to the WAL without waiting.
  void persist_entries_async(std::uint64_t first);
  // Hands entries first..last to the WAL's thread; an EntriesDurable message reports them.
  void hand_entries_to_wal(std::uint64_t first, std::uint64_t last);
  // A follower writes what the appends it received wrote to its log once its inbox is empty:
  // one write and sync on this thread for all of them, with no hand-over to the WAL's thread
  // and back before it answers. Marks the log's entries from `first` on for that write.
  void defer_entries_write(std::uint64_t first);
  // Writes the entries marked by defer_entries_write; false when none were marked. Up to
  // kBlockingWalWriteBytes of them are written and synced before it returns; more are handed
  // to the WAL's thread, whose answer releases the acknowledgements that wait for them: a
  // write of megabytes would keep this thread from every heartbeat and vote for tens of
  // milliseconds. Every other WAL write runs it first, so records reach the file in the order
  // the log changed.
  bool write_deferred_entries();
  void handle_entries_durable(const msg::EntriesDurable& durable);
  bool persist_hard_state();
  // After a blocking WAL write everything handed to the WAL before it is durable too.
  void note_all_durable();
  // Sends the AppendEntries answers whose entries are now durable.
  void answer_durable_acks();
  // Stops the group after a WAL failure.
  void fail_stop(std::string text, const DBError& cause);
  // Answers the waiting proposals and the reads not yet confirmed by a leader with `error`.
  void answer_pending(const std::string& error);
  template <class Response>
  void answer_rpc(Reply<Response> reply, Response response) {
    rpc_answers_.push_back([reply = std::move(reply), response]() mutable { reply.set_value(response); });
  }
  void publish_status();
  bool single_member() const { return config_->peers.size() == 1; }

  // ---- elections and roles (core_election.cc) ----
  Clock::duration random_election_timeout();
  // Asks the others whether they would elect this member in the next term; a one-member group
  // stands at once.
  void start_pre_vote();
  void start_election();
  void ask_for_votes(const RequestVoteReq& request);
  // Returns whether the answer made this member stand for election.
  bool handle_vote_result(const msg::VoteResult& result);
  // Nothing when the core failed while persisting its vote.
  std::optional<RequestVoteResp> handle_request_vote(const RequestVoteReq& request);
  RequestVoteResp answer_pre_vote(const RequestVoteReq& request) const;
  // Whether the candidate's log holds at least what this member's does (last term, then length).
  bool candidate_log_up_to_date(const RequestVoteReq& request) const;
  // Whether a vote that the log comparison allows may be given: not by a member holding no
  // entry to a candidate holding some, nor by one catching up after a blank start.
  bool may_vote_for(const RequestVoteReq& request) const;
  // Started with an empty log, heard from a leader, and does not hold yet what that leader
  // had committed then: it neither votes nor stands for election.
  bool catching_up() const;
  void become_leader();
  // False when the core failed while persisting the new term.
  bool step_down(std::uint64_t term, std::optional<std::uint64_t> leader);
  void update_leader(std::optional<std::uint64_t> leader);

  // ---- replication (core_replication.cc) ----
  // `heartbeat`: a timer tick, which reaches every peer even while requests are in flight.
  void broadcast_append_entries(bool heartbeat = false);
  // Sends the peer what its flow's window lets out, and a heartbeat when that is nothing.
  void send_append_entries_to(std::uint64_t peer, bool heartbeat = false);
  // Sends one request; the bytes of entry data it carried, or nothing when it carried no entry.
  std::optional<std::size_t> send_append_request(std::uint64_t peer, msg::ReplicationResult::Kind kind);
  // Starts the peer's flow again from `next` (kept above what the peer is known to hold).
  void restart_flow(std::uint64_t peer, std::uint64_t next);
  // The leader's compaction floor: committed and held by every member.
  std::uint64_t leader_compaction_floor() const;
  // Where the leader continues with a peer that refused an append.
  std::uint64_t next_after_refusal(const msg::ReplicationResult& result) const;
  // Ends a candidacy in the current term because another member leads it.
  void follow_in_current_term();
  void handle_replication_ack(const msg::ReplicationResult& result);
  void maybe_advance_commit();
  // Answers the request, at once or once the entries it confirmed are durable; no answer
  // when the core failed while persisting.
  void handle_append_entries(msg::AppendEntries& append);
  std::optional<InstallSnapshotResp> handle_install_snapshot(InstallSnapshotReq request);
  // The first of a leader's entries that would replace a different committed one.
  std::optional<LogEntry> conflict_below_commit(std::span<const LogEntry> entries) const;

  // ---- reads (core_read.cc) ----
  struct WaitingRead {
    Reply<ReadIndexResult> reply;
    bool forwarded = false;  // another member's: answered at confirmation, not after applying
  };
  struct RoundRead {
    std::uint64_t round = 0;
    std::uint64_t index = 0;
    WaitingRead read;
  };
  // Takes the read and the reads queued behind it.
  void handle_read(msg::ReadIndex read);
  void take_read(msg::ReadIndex read);
  void forward_read(msg::ReadIndex read);
  void handle_forwarded_answer(msg::ForwardedReadAnswer answer);
  // Records the read round a peer's answer confirms.
  void note_read_round(const msg::ReplicationResult& result);
  // After every event: confirms rounds, starts the next one, completes applied reads.
  void advance_reads();
  void start_read_round();
  // Whether the leader knows what the group committed: an entry of its own term committed.
  bool knows_commit_index() const;
  std::string not_leader_text() const;
  void answer_read(Reply<ReadIndexResult> reply, ReadIndexResult result);
  // The reads that wait for nothing but this member's apply or a leader's answer.
  void answer_remaining_reads(const std::string& error);
  // Takes the reads registered so far into `round`, at the commit index.
  void take_unsent_reads(std::uint64_t round);

  // ---- leases (core_lease.cc) ----
  // Records that a peer acknowledged a request sent at result.sent_at in the leader's term and
  // moves the lease's end.
  void note_lease_ack(const msg::ReplicationResult& result);
  // A request of a current leader arrived: votes are refused for a while.
  void note_heard_from_leader();
  // Ends this member's lease and withdraws it from the reads that pass without the core, before
  // anything else happens: a member that stops leading calls it first.
  void end_lease();
  // Publishes what reads need to pass without the core (GroupShared::lease_reads).
  void publish_lease_view();
  // Whether a RequestVote is refused to keep a leader's lease (that of this member or of the
  // leader it heard from), whatever its term.
  bool keeps_lease_from_votes() const;

  std::shared_ptr<GroupShared> shared_;
  std::shared_ptr<const RaftConfig> config_;
  RaftState state_;
  RaftLog log_;
  std::unique_ptr<StateMachine> state_machine_;
  std::shared_ptr<RaftWal> wal_;
  CoreDeps deps_;
  const std::uint64_t node_id_;
  GroupMetrics metrics_;  // labelled with the node id and the group's name
  // The member started with an empty log (a new group, or a folder wiped); once it hears from
  // a leader, the leader's commit index then, which it must reach before it votes or stands.
  const bool started_blank_;
  std::optional<std::uint64_t> catch_up_to_;

  std::map<std::uint64_t, Reply<ApplyResult>> pending_proposals_;
  // Outcomes of proposals applied during the current event, answered at its end.
  std::vector<std::pair<Reply<ApplyResult>, ApplyResult>> applied_answers_;
  // Answers to the RPCs of the current event, sent at its end, after the status that shows
  // their effect (a new term, a vote) is published.
  std::vector<std::move_only_function<void()>> rpc_answers_;
  // The last index this member's WAL holds durably, and the asynchronous writes not yet
  // reported (sequence, last index written), oldest first.
  std::uint64_t durable_index_ = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> unsynced_;
  std::uint64_t write_sequence_ = 0;
  // The first entry of the log not yet handed to the WAL (defer_entries_write).
  std::optional<std::uint64_t> deferred_from_;
  // A follower's successful AppendEntries answers that wait for the entries they confirmed
  // (up to `confirmed`) to be durable, in arrival order.
  struct UnsyncedAck {
    std::uint64_t confirmed = 0;
    Reply<AppendEntriesResp> reply;
    AppendEntriesResp response;
  };
  std::vector<UnsyncedAck> unsynced_acks_;
  // A follower's compaction floor, as its leader last told it.
  std::uint64_t compaction_floor_ = 0;
  // Reads (core_read.cc). The leader's: registered but in no round yet, and in a round sent
  // but not confirmed (oldest first). Any member's: confirmed, waiting for this member's apply
  // (by read index), and forwarded to the leader (by id).
  std::vector<WaitingRead> unsent_reads_;
  std::deque<RoundRead> round_reads_;
  std::multimap<std::uint64_t, Reply<ReadIndexResult>> applying_reads_;
  std::map<std::uint64_t, Reply<ReadIndexResult>> forwarded_reads_;
  std::uint64_t next_forward_id_ = 0;
  // The last read round started and the last one confirmed (no round is out when equal), and
  // per peer the last round it answered in the current term.
  std::uint64_t read_round_ = 0;
  std::uint64_t confirmed_round_ = 0;
  std::map<std::uint64_t, std::uint64_t> peer_read_round_;
  // Leases (core_lease.cc): per peer, when the latest request of the leader's term it
  // acknowledged was sent; when the lease ends (long past while there is none); when this
  // member last heard from a leader (or started).
  std::map<std::uint64_t, Clock::TimePoint> peer_ack_sent_;
  Clock::TimePoint lease_end_{};
  Clock::TimePoint last_heard_from_leader_{};
  // This member's pre-vote under way: the term it would stand in and the peers that would vote.
  struct PreVoteRound {
    std::uint64_t term = 0;
    std::set<std::uint64_t> granted;
  };
  std::optional<PreVoteRound> pre_vote_;
  // Reads completed during the current event, answered at its end.
  std::vector<std::pair<Reply<ReadIndexResult>, ReadIndexResult>> read_answers_;
  std::optional<RaftMsg> stashed_;  // taken from the inbox, handled as the next event
  Clock::TimePoint election_deadline_{};
  Clock::TimePoint next_heartbeat_{};
  bool started_ = false;
  bool shut_down_ = false;
  std::optional<std::string> failure_;
};

}  // namespace zududor::raft
