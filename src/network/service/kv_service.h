// KvService: the key-value operations of one database of a storage node (the node's one
// database in standalone and cluster mode, one per hosted shard in shard mode). Reads go to
// the database (read_barrier first makes them the group's); every write is proposed to the
// database's Raft group as one write-batch entry (kind byte 0 and the batch's encoding) and
// is answered once the group applied it, so every replica holds the same writes in the same
// order.
//
// The client operations never change the node's own reserved keys (engine/shard/reserved_keys.h):
// a write of such a key fails with InvalidArgument, scans skip them, and prefix deletes leave
// them; a point read of one is answered. write_trusted is the node's own way in. The front
// ends' records under "_redis/" may be written here (the data-plane handlers refuse requests
// without the front-end grant before they reach this service); scans and prefix deletes skip
// them too unless the caller passes FrontEndRecords::Reachable.
//
// The families that hold the node's own records under raw keys (the agent's record families,
// protect_families) take no client write at all: a write, a batch touching one, or a prefix
// delete in one fails with InvalidArgument "column family {} holds the agent's own records";
// reads of them are answered.
//
// Vector writes (vector_write) travel the same way as vector entries, folded across callers by
// a VectorWriteBatcher, and reach the vector index manager the group's state machine applies
// them to (set_vector_manager: the same manager). Graphs are named GraphEngines over the
// database's graph column families, registered with the service (register_graph_engine);
// their records are written with write().
//
// Operations block the calling thread (a pool thread of the data-plane server), except the
// *_then ones, and may run concurrently. Writes are ordered by the Raft log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_impl.h"
#include "engine/graph/graph_engine.h"
#include "engine/shard/guarded_delete.h"
#include "engine/shard/reserved_keys.h"
#include "engine/vector/manager.h"
#include "engine/vector/write_batch.h"
#include "engine/wal/write_batch.h"
#include "error/db_error.h"
#include "network/service/scan_page.h"
#include "raft/node.h"

namespace zududor::network::service {

class VectorWriteBatcher;

// One edge of a temporal join and what the key-value read beside it found.
struct TemporalJoinRow {
  engine::graph::EdgeOutput edge;
  std::string kv_key;
  std::optional<std::string> kv_value;  // none when the key holds nothing
};

class KvService {
 public:
  // Deletes of a prefix delete are proposed in entries of at most this many keys and about
  // this many bytes.
  static constexpr std::uint32_t kDeleteBatchKeys = 1000;
  static constexpr std::uint64_t kDeleteBatchBytes = 4 << 20;

  KvService(std::shared_ptr<db::DBImpl> db, raft::RaftNode raft);
  ~KvService();
  KvService(const KvService&) = delete;
  KvService& operator=(const KvService&) = delete;
  static std::shared_ptr<KvService> with_raft(std::shared_ptr<db::DBImpl> db, raft::RaftNode raft) {
    return std::make_shared<KvService>(std::move(db), std::move(raft));
  }

  // The newest live value in this member's database, or nothing for an absent key. Behind
  // read_barrier() it is the group's newest value.
  Result<std::optional<std::string>> get(std::uint32_t cf, std::string_view key) const;

  // Waits until this member has applied everything the group committed before the call
  // (RaftNode::read_index: nothing is written; the leader confirms its leadership with a
  // round of heartbeats, a follower gets the read index from its leader): a read that follows
  // sees every write acknowledged before the barrier began, on a leader just elected or just
  // restarted (its database rebuilt from the log only as entries commit again) and on a
  // follower that lags alike. A member that cannot get a read index fails with the group's
  // text ("not leader, hint: {}" when it knows no leader or cannot reach it, "leadership
  // lost", "raft node closed"); one cut off from the majority never answers from what it holds.
  Status read_barrier() const;
  // read_barrier answered through `done` instead of waiting: `done` runs on the group's core
  // thread (RaftNode::read_index_then), so it must not block; read the database elsewhere.
  // On a leader whose lease holds it runs at once on the calling thread.
  void read_barrier_then(std::move_only_function<void(Status)> done) const;
  // Whether the barrier passes at once on this thread, through the leader's lease
  // (RaftNode::lease_read_index): a read that follows sees what read_barrier would let it see.
  bool read_barrier_passes_now() const { return raft_.lease_read_index().has_value(); }

  // One-operation batches through write(), without a time-to-live.
  Status put(std::uint32_t cf, std::string_view key, std::string_view value);
  Status merge(std::uint32_t cf, std::string_view key, std::string_view operand);
  Status delete_(std::uint32_t cf, std::string_view key);

  // The whole batch as one Raft entry: applied on every replica as one batch, or not at all.
  // A refused proposal fails with Other carrying the group's text ("not leader, hint: {}",
  // "raft node closed", ...). A batch touching a reserved key is refused whole, and so is one
  // merging into a family without a merge operator (NoMergeOperator, DBImpl::
  // refuse_merge_without_operator).
  Status write(const engine::wal::WriteBatch& batch);
  // write answered through `done` instead of waiting: at once on the calling thread when the
  // batch is refused, else on the group's core thread once the entry is applied or refused
  // (RaftNode::propose_then), so `done` must not block.
  void write_then(const engine::wal::WriteBatch& batch, std::move_only_function<void(Status)> done);
  // Guarded deletes (engine/shard/guarded_delete.h) as one Raft entry of a shard group,
  // refused like a client batch when a key is reserved or its family protected; answered as
  // write_then. For the groups of shards only: no other state machine applies them.
  void guarded_delete_then(std::vector<engine::shard::GuardedDelete> deletes,
                           std::move_only_function<void(Status)> done);
  // Refuses client writes to `families` from now on (see above). Set before the service
  // serves clients.
  void protect_families(std::vector<std::uint32_t> families) { protected_families_ = std::move(families); }
  // The refusal of a client write to family `cf`, or ok.
  Status refuse_protected_family(std::uint32_t cf) const;
  // As write(), for the node's own records under the reserved prefixes and in the protected
  // families: no key or family check.
  Status write_trusted(const engine::wal::WriteBatch& batch);

  // A page of the pairs whose keys begin with `prefix`, in key order, after `cursor` when it
  // is not empty: up to `limit` pairs (0 means 100, at most 10000) within the page's byte
  // budget (ScanPage); reserved keys are skipped (those under "_redis/" are listed when
  // `access` makes them Reachable). The next cursor is the last key returned when the page is
  // full, else empty.
  Result<db::ScanResult> scan(std::uint32_t cf, std::string_view prefix, std::string_view cursor, std::uint32_t limit,
                              engine::shard::FrontEndRecords access = engine::shard::FrontEndRecords::Hidden) const;
  // The same pairs added to `page` until it is full or they run out, so that one page can
  // gather the pairs of several databases; with an `end`, the pairs below it only (a shard's
  // database can hold keys past its range until it hands them to a new shard).
  Status scan_into(ScanPage& page, std::uint32_t cf, std::string_view prefix, std::string_view cursor,
                   engine::shard::FrontEndRecords access = engine::shard::FrontEndRecords::Hidden,
                   std::string_view end = {}) const;

  // Deletes every key of the family that begins with `prefix` and that scan lists (by
  // `access`), through the Raft group like any write, and returns how many (saturating at the
  // largest u32). It first passes read_barrier(), so that this member has applied everything
  // acknowledged before the call, then proposes the deletes in batches (at a member that does
  // not lead, nothing is deleted and the call fails with "not leader"). Keys written while it runs may survive it. An empty prefix
  // fails with Other "delete_by_prefix: prefix must be non-empty".
  Result<std::uint32_t> delete_by_prefix(
      std::uint32_t cf, std::string_view prefix,
      engine::shard::FrontEndRecords access = engine::shard::FrontEndRecords::Hidden);

  // ---- vectors ----

  // The manager that the group's state machine applies vector entries to. Set once, before
  // the service serves vector requests.
  void set_vector_manager(std::shared_ptr<engine::vector::VectorIndexManager> manager) {
    vectors_ = std::move(manager);
  }
  const std::shared_ptr<engine::vector::VectorIndexManager>& vector_manager() const { return vectors_; }

  // Proposes the batch's inserts and deletes (batched with concurrent callers) and returns once
  // the entry is applied. An empty batch succeeds at once. Every operation is checked first
  // against the manager, and a batch with a refused one proposes nothing: NotFound "vector
  // index '{}' not found" for an unknown index, InvalidArgument "vector dimension mismatch:
  // index '{}' has dimension {}, the vector has {}" for a vector of the wrong length (a
  // refusal that only the apply could report would otherwise be answered as success), and
  // InvalidArgument with vector_entry_refusal's text (batch_entry.h) for a batch too large for
  // one Raft entry. Raft's refusals are Other with the group's text, Other "batcher dropped"
  // when no answer came, Other "no vector index manager" without a manager. Answers the
  // versions the batcher gave the batch's inserts, in their order (vector_write_batcher.h).
  Result<std::vector<std::uint64_t>> vector_write(const engine::vector::VectorWriteBatch& batch);

  // ---- graphs ----

  // Stores the engine under `name`, replacing any engine stored under it.
  void register_graph_engine(const std::string& name, std::shared_ptr<engine::graph::GraphEngine> engine);
  // The engine stored under `name`, or none.
  std::shared_ptr<engine::graph::GraphEngine> graph_engine(std::string_view name) const;

  // What one temporal join may hold: its edges (as EdgeQuery::max_bytes counts them), keys
  // and values together. A join's size is the node's edge count times its key template, so a
  // client could otherwise make the node hold any amount.
  static constexpr std::uint64_t kMaxTemporalJoinBytes = 64 << 20;

  // The outgoing edges of `node_id` whose valid_from lies in [time_start, time_end] (a 0 bound
  // is no bound) and, when `edge_type` is set, of that type, read through the database's full
  // read path; for each, in edge order, the key `key_template` with every "{timestamp}"
  // replaced by the edge's valid_from in decimal, read in family `kv_cf` (a failed read counts
  // as no value). A join that would hold more than `max_bytes` (the edges read up to
  // time_end, every key, the values read) fails with InvalidArgument, its text naming the
  // bound; the keys are counted before any is built or read.
  Result<std::vector<TemporalJoinRow>> temporal_join(const engine::graph::GraphEngine& graph, std::uint64_t node_id,
                                                       std::uint64_t time_start, std::uint64_t time_end,
                                                       const std::optional<std::string>& edge_type,
                                                       std::string_view key_template, std::uint32_t kv_cf,
                                                       std::uint64_t max_bytes = kMaxTemporalJoinBytes) const;

  const std::shared_ptr<db::DBImpl>& db() const { return db_; }
  const raft::RaftNode& raft() const { return raft_; }

 private:
  Status propose(const engine::wal::WriteBatch& batch);
  // A client batch touching a reserved key or a protected family, or merging into a family
  // without a merge operator, is refused whole.
  Status refuse_client_batch(const engine::wal::WriteBatch& batch) const;
  Status check_vector_op(const engine::vector::VectorOp& op) const;
  VectorWriteBatcher& batcher();

  std::shared_ptr<db::DBImpl> db_;
  raft::RaftNode raft_;
  std::shared_ptr<engine::vector::VectorIndexManager> vectors_;
  std::vector<std::uint32_t> protected_families_;
  // Made at the first vector write: shard services, which never write vectors, run no timer.
  std::once_flag batcher_once_;
  std::unique_ptr<VectorWriteBatcher> batcher_;

  mutable std::shared_mutex graphs_mutex_;
  std::map<std::string, std::shared_ptr<engine::graph::GraphEngine>, std::less<>> graphs_;  // guarded
};

// The outgoing edges of `node_id` in `db` whose valid_from lies in [time_start, time_end] (0:
// no bound), of `edge_type` when set, through the graph's full read path. With `max_bytes`,
// the query of the edges up to time_end is bounded (EdgeQuery::max_bytes).
Result<std::vector<engine::graph::EdgeOutput>> query_graph_edges(const engine::graph::GraphEngine& graph,
                                                                 db::DBImpl& db, std::uint64_t node_id,
                                                                 std::uint64_t time_start, std::uint64_t time_end,
                                                                 bool reverse,
                                                                 const std::optional<std::string>& edge_type,
                                                                 std::uint64_t max_bytes = 0);

// The refusal of an empty prefix delete: Other "delete_by_prefix: prefix must be non-empty".
DBError empty_prefix_delete_error();

}  // namespace zududor::network::service
