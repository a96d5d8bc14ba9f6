/*
 * Serves reads, writes, vector writes and graph queries on a node's database. Writes are encoded
 * as Raft entries and proposed, not applied to the database here, while reads go straight to the
 * local database. Client batches pass the refusals for reserved keys, protected families and
 * merges before they are proposed. Vector writes take a path of their own, through a batcher that
 * shares the Raft node. Refusal texts from Raft come back as DBError values.
 */
#include "network/service/kv_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/shard/reserved_keys.h"
#include "network/service/vector_write_batcher.h"
#include "raft/entry_kind.h"
#include "util/text.h"

namespace zududor::network::service {
namespace {

using engine::shard::FrontEndRecords;
using engine::shard::hidden_from_client;
using engine::shard::node_key_refusal;
using engine::wal::BatchOp;
using engine::wal::WriteBatch;

// Checks with Reachable whoever the caller is, so the front ends' records pass here. Whether a
// request may write them has to be decided earlier, as refuse_client_key does from the request's
// grant.
Status refuse_reserved(std::string_view key) {
  if (auto refusal = node_key_refusal(key, FrontEndRecords::Reachable)) return fail(DBError::invalid_argument(std::move(*refusal)));
  return {};
}

// A batch merging into a family without a merge operator is refused whole, before it is
// proposed: the operands would be stored and read back in place of the value beneath them.
Status refuse_unmergeable(const db::DBImpl& db, const WriteBatch& batch) {
  engine::wal::BatchBodyReader reader = batch.reader();
  for (BatchOp op; reader.next(op);) {
    if (op.kind == engine::wal::BatchOpKind::Merge) ZUDUDOR_TRY(db.refuse_merge_without_operator(op.cf));
  }
  return {};
}

// The group's answer as a status: its refusal texts become Other.
template <class T>
Status group_status(std::expected<T, std::string> answer) {
  if (!answer) return fail(DBError::other(std::move(answer).error()));
  return {};
}

}  // namespace

DBError empty_prefix_delete_error() { return DBError::other("delete_by_prefix: prefix must be non-empty"); }

KvService::KvService(std::shared_ptr<db::DBImpl> db, raft::RaftNode raft) : db_(std::move(db)), raft_(std::move(raft)) {}

KvService::~KvService() = default;

Result<std::optional<std::string>> KvService::get(std::uint32_t cf, std::string_view key) const {
  return db_->get(cf, key);
}

Status KvService::put(std::uint32_t cf, std::string_view key, std::string_view value) {
  WriteBatch batch;
  batch.put_with_ttl(cf, key, value, 0);
  return write(batch);
}

Status KvService::merge(std::uint32_t cf, std::string_view key, std::string_view operand) {
  WriteBatch batch;
  batch.merge_with_ttl(cf, key, operand, 0);
  return write(batch);
}

Status KvService::delete_(std::uint32_t cf, std::string_view key) {
  WriteBatch batch;
  batch.delete_(cf, key);
  return write(batch);
}

Status KvService::refuse_protected_family(std::uint32_t cf) const {
  if (std::find(protected_families_.begin(), protected_families_.end(), cf) == protected_families_.end()) return {};
  return fail(DBError::invalid_argument(fmt::format("column family {} holds the agent's own records", cf)));
}

// Each operation is checked before anything is proposed, so one refused key refuses the whole
// batch. The merge check reads the batch a second time, so key and family faults are reported
// ahead of it.
Status KvService::refuse_client_batch(const WriteBatch& batch) const {
  engine::wal::BatchBodyReader reader = batch.reader();
  for (BatchOp op; reader.next(op);) {
    ZUDUDOR_TRY(refuse_reserved(op.key));
    ZUDUDOR_TRY(refuse_protected_family(op.cf));
  }
  return refuse_unmergeable(*db_, batch);
}

Status KvService::write(const WriteBatch& batch) {
  ZUDUDOR_TRY(refuse_client_batch(batch));
  return propose(batch);
}

// A refusal runs `done` on the calling thread before this returns; otherwise `done` goes to the
// Raft node with the proposal. A caller must therefore not hold a lock that `done` takes.
void KvService::write_then(const WriteBatch& batch, std::move_only_function<void(Status)> done) {
  Status allowed = refuse_client_batch(batch);
  if (!allowed) {
    done(std::move(allowed));
    return;
  }
  raft_.propose_then(raft::encode_batch_entry(batch), [done = std::move(done)](raft::ApplyResult applied) mutable {
    done(group_status(std::move(applied)));
  });
}

// Repeats the key and family tests on the list, because these deletes have their own entry
// encoding and are not a WriteBatch that refuse_client_batch could read. The first refused delete
// stops the whole list before anything is proposed.
void KvService::guarded_delete_then(std::vector<engine::shard::GuardedDelete> deletes,
                                    std::move_only_function<void(Status)> done) {
  for (const engine::shard::GuardedDelete& d : deletes) {
    Status allowed = refuse_reserved(d.key);
    if (allowed) allowed = refuse_protected_family(d.cf);
    if (!allowed) return done(std::move(allowed));
  }
  raft_.propose_then(
      engine::shard::encode_guarded_deletes_entry(deletes),
      [done = std::move(done)](raft::ApplyResult applied) mutable { done(group_status(std::move(applied))); });
}

// Skips the checks that write makes, so reserved keys and protected families go through. Batches
// built from client input belong in write or write_then.
Status KvService::write_trusted(const WriteBatch& batch) { return propose(batch); }

Status KvService::propose(const WriteBatch& batch) { return group_status(raft_.propose(raft::encode_batch_entry(batch))); }

// Run this before a local read that must see writes acknowledged earlier; get and scan do not run
// it themselves.
Status KvService::read_barrier() const { return group_status(raft_.read_index()); }

void KvService::read_barrier_then(std::move_only_function<void(Status)> done) const {
  raft_.read_index_then(
      [done = std::move(done)](raft::ReadIndexResult index) mutable { done(group_status(std::move(index))); });
}

Result<db::ScanResult> KvService::scan(std::uint32_t cf, std::string_view prefix, std::string_view cursor,
                                       std::uint32_t limit, FrontEndRecords access) const {
  ScanPage page(limit);
  ZUDUDOR_TRY(scan_into(page, cf, prefix, cursor, access));
  return std::move(page).finish();
}

// Reads from the database repeatedly until the page is full, `end` is reached or the listing is
// complete. Hidden keys are dropped after the read, so one read may add few entries or none, and
// the loop continues from the cursor. The page belongs to the caller, so several calls can fill
// the same one in turn.
Status KvService::scan_into(ScanPage& page, std::uint32_t cf, std::string_view prefix, std::string_view cursor,
                            FrontEndRecords access, std::string_view end) const {
  if (hidden_from_client(prefix, access)) return {};  // every key with this prefix is hidden
  std::string position(cursor);
  while (!page.full()) {
    // The allowance is asked for anew each time: if 30 of 100 keys read are hidden, the next read
    // wants only the 30 still lacking.
    ZUDUDOR_ASSIGN_OR_RETURN(db::ScanResult read,
                             db_->scan(cf, prefix, position, page.entries_left(), page.bytes_left()));
    for (auto& [key, value] : read.entries) {
      // Keys arrive in order, so the first one at or past `end` finishes the scan. `end` itself is
      // excluded, and an empty `end` sets no bound.
      if (!end.empty() && key >= end) return {};
      if (hidden_from_client(key, access)) continue;
      // The break leaves only the inner loop, so a page that turns an entry down has to report
      // full() afterwards; otherwise the outer loop would move on and lose that entry.
      if (!page.add(std::move(key), std::move(value))) break;
    }
    if (read.next_cursor.empty()) break;
    position = std::move(read.next_cursor);
  }
  return {};
}

// Scans the prefix and proposes the deletes in batches, each its own Raft entry. A failure midway
// returns the error, with the earlier batches already deleted. The family and hidden-key tests are
// made here because propose checks nothing.
Result<std::uint32_t> KvService::delete_by_prefix(std::uint32_t cf, std::string_view prefix, FrontEndRecords access) {
  // An empty prefix would match every key of the family.
  if (prefix.empty()) return fail(empty_prefix_delete_error());
  ZUDUDOR_TRY(refuse_protected_family(cf));
  if (hidden_from_client(prefix, access)) return 0u;
  // The scans below see every write acknowledged before the delete; at a member that does not
  // lead the first batch's proposal is refused.
  ZUDUDOR_TRY(read_barrier());
  std::uint64_t deleted = 0;
  WriteBatch batch;
  // The count is added only once the proposal has succeeded, and before the batch is replaced by
  // an empty one. The early return keeps the final flush from proposing an empty entry.
  const auto flush = [&]() -> Status {
    if (batch.count() == 0) return {};
    ZUDUDOR_TRY(propose(batch));
    deleted += batch.count();
    batch = WriteBatch();
    return {};
  };
  std::string position;
  for (;;) {
    ZUDUDOR_ASSIGN_OR_RETURN(db::ScanResult page, db_->scan(cf, prefix, position, kDeleteBatchKeys, kScanPageBytes));
    for (const auto& [key, value] : page.entries) {
      if (hidden_from_client(key, access)) continue;
      batch.delete_(cf, key);
      // Whichever limit is met first sends the batch. The size is tested after the delete is
      // added, so a batch can pass kDeleteBatchBytes by part of its last delete.
      if (batch.count() == kDeleteBatchKeys || batch.size_estimate() >= kDeleteBatchBytes) ZUDUDOR_TRY(flush());
    }
    if (page.next_cursor.empty()) break;
    position = std::move(page.next_cursor);
  }
  ZUDUDOR_TRY(flush());
  // Capped because the cast alone would wrap: 4294967296 deletions are reported as 4294967295, not
  // 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(deleted, std::numeric_limits<std::uint32_t>::max()));
}

// ---- vectors ----

VectorWriteBatcher& KvService::batcher() {
  // Built at the first vector write, and once even when several threads arrive together. The clock
  // captures vectors_ as it is at that moment, so the manager must be set before then;
  // vector_write tests it for null before coming here.
  std::call_once(batcher_once_, [&] {
    batcher_ = std::make_unique<VectorWriteBatcher>(raft_, VectorWriteBatcher::kMaxBatch, VectorWriteBatcher::kMaxWait,
                                                    [vectors = vectors_] { return vectors->version_clock(); });
  });
  return *batcher_;
}

// Lets a bad operation fail with its own reason before it joins a batch. An insert must match the
// index's dimension exactly; operations other than inserts and deletes pass unchecked.
Status KvService::check_vector_op(const engine::vector::VectorOp& op) const {
  const auto dim_of = [&](const std::string& name) -> Result<std::uint64_t> {
    auto dim = vectors_->index_dim(name);
    if (!dim) return fail(DBError::not_found(std::move(dim).error()));
    return *dim;
  };
  if (const auto* insert = std::get_if<engine::vector::InsertVector>(&op)) {
    ZUDUDOR_ASSIGN_OR_RETURN(const std::uint64_t dim, dim_of(insert->index_name));
    if (insert->vector.size() != dim) {
      return fail(DBError::invalid_argument(fmt::format("vector dimension mismatch: index '{}' has dimension {}, the vector has {}",
                                                        insert->index_name, dim, insert->vector.size())));
    }
  } else if (const auto* erase = std::get_if<engine::vector::DeleteVector>(&op)) {
    // The dimension is not used: the lookup only proves that the index exists.
    ZUDUDOR_TRY(dim_of(erase->index_name));
  }
  return {};
}

// Checks all operations before queueing, so one bad operation refuses the batch whole. It then
// blocks until the batcher replies, and hands out the pending write's versions only if the reply
// carries no error.
Result<std::vector<std::uint64_t>> KvService::vector_write(const engine::vector::VectorWriteBatch& batch) {
  // Comes before the manager check, so an empty batch succeeds even without a manager.
  if (batch.empty()) return std::vector<std::uint64_t>();
  if (!vectors_) return fail(DBError::other("no vector index manager"));
  for (const auto& op : batch.ops()) ZUDUDOR_TRY(check_vector_op(op));
  auto pending = batcher().enqueue(batch.ops());
  if (!pending) return fail(DBError::invalid_argument(std::move(pending).error()));
  // get() throws std::future_error if the promise is destroyed without a reply; the catch turns
  // that into an ordinary error.
  try {
    if (auto error = pending->reply.get()) return fail(DBError::other(std::move(*error)));
  } catch (const std::future_error&) {
    return fail(DBError::other("batcher dropped"));
  }
  return std::move(pending->versions);
}

// ---- graphs ----

void KvService::register_graph_engine(const std::string& name, std::shared_ptr<engine::graph::GraphEngine> engine) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference to
  // the replaced engine, the engine is torn down with the mutex already released.
  std::shared_ptr<engine::graph::GraphEngine> previous;
  std::unique_lock lock(graphs_mutex_);
  auto& slot = graphs_[name];
  previous = std::exchange(slot, std::move(engine));
}

std::shared_ptr<engine::graph::GraphEngine> KvService::graph_engine(std::string_view name) const {
  // Lookups may run side by side. The returned shared_ptr keeps the engine alive after the lock is
  // gone, even if another registration replaces it.
  std::shared_lock lock(graphs_mutex_);
  const auto it = graphs_.find(name);
  return it == graphs_.end() ? nullptr : it->second;
}

// The engine is given only the end of the window; edges that start too early are fetched and then
// dropped here.
Result<std::vector<engine::graph::EdgeOutput>> query_graph_edges(const engine::graph::GraphEngine& graph,
                                                                 db::DBImpl& db, std::uint64_t node_id,
                                                                 std::uint64_t time_start, std::uint64_t time_end,
                                                                 bool reverse,
                                                                 const std::optional<std::string>& edge_type,
                                                                 std::uint64_t max_bytes) {
  engine::graph::EdgeQuery query;
  query.node_id = node_id;
  query.time_end = time_end;  // the engine's window test on this side is the one below
  query.max_bytes = max_bytes;
  query.reverse = reverse;
  query.edge_type = edge_type;
  ZUDUDOR_ASSIGN_OR_RETURN(std::vector<engine::graph::EdgeOutput> edges, graph.query_edges(db, query));
  std::erase_if(edges, [&](const engine::graph::EdgeOutput& edge) {
    // Both ends are inclusive and 0 leaves a side open: for 10 to 20, edges valid from 10 and 20
    // stay, 9 and 21 go.
    return (time_start != 0 && edge.valid_from < time_start) || (time_end != 0 && edge.valid_from > time_end);
  });
  return edges;
}

// Puts each edge's valid_from into the key template and reads the resulting key from kv_cf. The
// byte limit is applied to edges and keys before any key is built, then again as each value
// arrives, so an oversized join fails rather than returning part of its rows.
Result<std::vector<TemporalJoinRow>> KvService::temporal_join(const engine::graph::GraphEngine& graph,
                                                                std::uint64_t node_id, std::uint64_t time_start,
                                                                std::uint64_t time_end,
                                                                const std::optional<std::string>& edge_type,
                                                                std::string_view key_template, std::uint32_t kv_cf,
                                                                std::uint64_t max_bytes) const {
  const auto too_large = [&] {
    return std::unexpected(DBError::invalid_argument(fmt::format(
        "temporal join exceeds its limit of {} bytes of edges, keys and values; narrow the time window or shorten "
        "the key template",
        max_bytes)));
  };
  auto edges = query_graph_edges(graph, *db_, node_id, time_start, time_end, false, edge_type, max_bytes);
  // An InvalidArgument from the edge query is taken to mean that the byte limit was passed, and
  // gets the join's own text; other errors go back unchanged.
  if (!edges && edges.error().is(DBError::Kind::InvalidArgument)) return too_large();
  if (!edges) return std::unexpected(std::move(edges).error());
  constexpr std::string_view kPlaceholder = "{timestamp}";
  std::uint64_t placeholders = 0;
  for (std::size_t pos = key_template.find(kPlaceholder); pos != std::string_view::npos;
       pos = key_template.find(kPlaceholder, pos + kPlaceholder.size())) {
    ++placeholders;
  }
  std::uint64_t bytes = 0;
  for (const auto& edge : *edges) {
    // Works out the key's length without building it: "a:{timestamp}" has 13 bytes, so a stamp of
    // 1700 gives 13 + 4 - 11 = 6, the length of "a:1700". The template's size includes its
    // placeholders, so the subtraction cannot drop below zero.
    bytes += engine::graph::kEdgeOutputBytes + edge.properties.size() + key_template.size() +
             placeholders * std::to_string(edge.valid_from).size() - placeholders * kPlaceholder.size();
  }
  if (bytes > max_bytes) return too_large();
  std::vector<TemporalJoinRow> entries;
  entries.reserve(edges->size());
  for (auto& edge : *edges) {
    TemporalJoinRow entry;
    const std::string stamp = std::to_string(edge.valid_from);
    for (std::size_t pos = 0;;) {
      const std::size_t found = key_template.find(kPlaceholder, pos);
      // After the last placeholder the length is npos, which makes substr take the rest. A
      // template without a placeholder yields the same key for each edge.
      entry.kv_key.append(key_template.substr(pos, found == std::string_view::npos ? found : found - pos));
      if (found == std::string_view::npos) break;
      entry.kv_key.append(stamp);
      pos = found + kPlaceholder.size();
    }
    // An edge whose key has no value still gets a row, with kv_value left at its default.
    if (auto value = db_->get(kv_cf, entry.kv_key); value && *value) {
      bytes += (*value)->size();
      if (bytes > max_bytes) return too_large();
      entry.kv_value = std::move(*value);
    }
    entry.edge = std::move(edge);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zududor::network::service
