/*
 * Keeps a graph of numbered steps and versioned edges in the database, with the edges also held in
 * memory for queries. open loads the step counter and the edge records and passes both to the
 * private constructor. Step writes take their ids under one mutex, while edge writes take a lock
 * chosen by hashing the edge, go through store_version, and change the two indexes only after the
 * write succeeded. Edge queries read just the indexes; get_step reads the database, and
 * traverse_internal combines the two, following edges in memory and loading each step it reaches.
 */
#include "agent/causal/causal_graph_manager.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "agent/prefix_scan.h"
#include "util/clock.h"
#include "util/coding.h"

namespace zududor::agent::causal {

using engine::wal::WriteBatch;

namespace {

// open reads the counter from this family and add_step writes it there. If the two disagreed, a
// reopened manager would start again at id 1 and overwrite stored steps.
constexpr std::uint32_t kCounterCf = 0;

// Big-endian makes byte order equal numeric order: 255 ends in 00 FF and sorts before 256, which
// ends in 01 00. The step record and its content use the same key in their own families.
std::string step_key(std::uint64_t step_id) {
  std::string key;
  coding::put_fixed64_be(key, step_id);
  return key;
}

// Holds the next id to hand out, not the last one used, in the byte order that open decodes.
std::string counter_value(std::uint64_t next_step_id) {
  std::string value;
  coding::put_fixed64_be(value, next_step_id);
  return value;
}

bool type_matches(const EdgeRecord& r, std::optional<CausalEdgeType> edge_type) {
  return !edge_type || r.edge_type == *edge_type;
}

}  // namespace

Result<std::unique_ptr<CausalGraphManager>> CausalGraphManager::open(std::shared_ptr<db::DBImpl> db,
                                                                     std::uint32_t step_cf, std::uint32_t content_cf,
                                                                     std::uint32_t edge_cf,
                                                                     std::uint32_t reverse_edge_cf,
                                                                     BatchWriter writer) {
  ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::string> counter, db->get(kCounterCf, kNextStepIdKey));
  // Only the first eight bytes are decoded, so the length check must come before the read.
  const std::uint64_t next_step_id =
      counter && counter->size() >= 8 ? coding::decode_fixed64_be(counter->data()) : 1;

  // Every forward record whose reverse twin holds the same value is a version; other keys
  // of the family (steps, counters, client keys) are not edges.
  EdgeIndex::Lists outgoing;
  EdgeIndex::Lists incoming;
  // The empty prefix makes the scan cover the whole family, so the callback has to sort out keys
  // that are not edges. Returning success for such a key skips it instead of failing the open.
  ZUDUDOR_TRY(for_each_with_prefix(*db, edge_cf, {}, [&](std::string_view key, std::string_view value) -> Status {
    const auto edge = decode_forward_edge(key, value);
    if (!edge) return {};
    ZUDUDOR_ASSIGN_OR_RETURN(
        std::optional<std::string> twin,
        db->get(reverse_edge_cf, reverse_edge_key(edge->src, edge->edge_type, edge->dst, edge->valid_from)));
    // A missing twin is an empty optional, which compares unequal to any value, so a forward
    // record without its reverse is dropped just like one whose twin differs.
    if (twin != value) return {};
    // edge->props only views the scanned value, while the lists outlive this callback, so the
    // properties are copied.
    const std::string props(edge->props);
    outgoing[edge->src].push_back({edge->dst, edge->edge_type, edge->valid_from, edge->valid_to, props});
    incoming[edge->dst].push_back({edge->src, edge->edge_type, edge->valid_from, edge->valid_to, props});
    return {};
  }));

  // make_unique cannot reach the private constructor. db is copied into both arguments rather than
  // moved into one, because the order in which arguments are evaluated is unspecified.
  return std::unique_ptr<CausalGraphManager>(new CausalGraphManager(db, writer_or_direct(std::move(writer), db), step_cf, content_cf, edge_cf,
                                                                    reverse_edge_cf, next_step_id,
                                                                    std::move(outgoing), std::move(incoming)));
}

// The lists arrive in key order of the forward records; the EdgeIndex constructors sort them by
// valid_from.
CausalGraphManager::CausalGraphManager(std::shared_ptr<db::DBImpl> db, BatchWriter writer, std::uint32_t step_cf,
                                       std::uint32_t content_cf, std::uint32_t edge_cf,
                                       std::uint32_t reverse_edge_cf, std::uint64_t next_step_id,
                                       EdgeIndex::Lists outgoing, EdgeIndex::Lists incoming)
    : db_(std::move(db)),
      write_(std::move(writer)),
      step_cf_(step_cf),
      content_cf_(content_cf),
      edge_cf_(edge_cf),
      reverse_edge_cf_(reverse_edge_cf),
      next_step_id_(next_step_id),
      outgoing_(std::move(outgoing)),
      incoming_(std::move(incoming)) {}

// ---- steps ----

Result<std::uint64_t> CausalGraphManager::add_step(std::string_view agent_id, StepType step_type,
                                                   std::uint64_t branch_id, std::string_view content,
                                                   std::optional<std::uint64_t> embedding_id,
                                                   std::string_view metadata) {
  // Held until the write returns. Otherwise the batch of id 6 could land before that of id 5,
  // moving the stored counter from 7 back to 6, and a restart would hand out 6 again.
  std::lock_guard lock(step_mutex_);
  const std::uint64_t id = next_step_id_++;
  const CausalStep step{id, std::string(agent_id), step_type, util::now_millis(), branch_id, embedding_id,
                        std::string(metadata)};
  WriteBatch batch;
  batch.put_with_ttl(step_cf_, step_key(id), to_json(step), 0);
  batch.put_with_ttl(content_cf_, step_key(id), content, 0);
  // Step 5 stores 6 here. Sharing the batch with the step keeps the counter from falling behind a
  // stored step.
  batch.put_with_ttl(kCounterCf, kNextStepIdKey, counter_value(id + 1), 0);
  ZUDUDOR_TRY(write_(std::move(batch)));
  return id;
}

// Keeps three outcomes apart: a database error, an empty optional for an absent id, and corruption
// for unreadable JSON. traverse_internal relies on this to skip absent steps yet stop on errors.
Result<std::optional<CausalStep>> CausalGraphManager::get_step(std::uint64_t step_id) const {
  ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::string> stored, db_->get(step_cf_, step_key(step_id)));
  if (!stored) return std::optional<CausalStep>();
  auto step = causal_step_from_json(*stored);
  if (!step) return fail(DBError::corruption("failed to deserialize CausalStep: " + step.error().to_string()));
  return std::optional<CausalStep>(std::move(*step));
}

// ---- edges ----

std::mutex& CausalGraphManager::edge_stripe(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type) {
  // valid_from is not mixed in, so all versions of one edge share a mutex. Different edges may
  // land on the same stripe, which only makes their writers wait for each other. The unsigned
  // arithmetic wraps by definition.
  std::uint64_t h = src * 0x9E3779B97F4A7C15ULL;
  h ^= dst + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(edge_type) + (h << 6) + (h >> 2);
  return edge_stripes_[h % kEdgeStripes];
}

// The caller holds the edge's stripe. Both records get the same value in one batch, since open
// ignores a version whose two records differ. Reusing an existing identity produces the same keys,
// so the stored version is replaced.
Status CausalGraphManager::store_version(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type,
                                         std::uint64_t valid_from, std::uint64_t valid_to, std::string_view props) {
  const std::string value = encode_edge_value(valid_to, props);
  WriteBatch batch;
  batch.put_with_ttl(edge_cf_, forward_edge_key(src, edge_type, dst, valid_from), value, 0);
  batch.put_with_ttl(reverse_edge_cf_, reverse_edge_key(src, edge_type, dst, valid_from), value, 0);
  return write_(std::move(batch));
}

Status CausalGraphManager::add_temporal_edge(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type,
                                             std::uint64_t valid_from, std::uint64_t valid_to,
                                             std::string_view props) {
  std::lock_guard lock(edge_stripe(src, dst, edge_type));
  // A failed write returns here, before either index has changed.
  ZUDUDOR_TRY(store_version(src, dst, edge_type, valid_from, valid_to, props));
  outgoing_.put(src, {dst, edge_type, valid_from, valid_to, std::string(props)});
  // Owner and peer swap between the indexes: an edge from 3 to 7 is listed under 3 with peer 7,
  // and under 7 with peer 3.
  incoming_.put(dst, {src, edge_type, valid_from, valid_to, std::string(props)});
  return {};
}

Status CausalGraphManager::expire_edge(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type,
                                       std::uint64_t expire_at) {
  if (expire_at == 0) return {};  // valid_to 0 is "open": the version would stay as it is
  // Taken before the lookup, so that finding the open version, rewriting it and updating the
  // indexes form one step. A second expiry of the same edge then sees the version already closed.
  std::lock_guard lock(edge_stripe(src, dst, edge_type));
  const std::optional<EdgeRecord> open = outgoing_.newest_open(src, dst, edge_type);
  if (!open) return {};
  // Keeping valid_from keeps the keys, so this overwrites the open version rather than adding one.
  // The value is rewritten whole, hence the properties are passed along.
  ZUDUDOR_TRY(store_version(src, dst, edge_type, open->valid_from, expire_at, open->props));
  outgoing_.set_valid_to(src, dst, edge_type, open->valid_from, expire_at);
  incoming_.set_valid_to(dst, src, edge_type, open->valid_from, expire_at);
  return {};
}

// ---- queries ----

std::vector<EdgeRow> CausalGraphManager::rows(const EdgeIndex& index, std::uint64_t step_id,
                                              std::optional<std::uint64_t> at_timestamp,
                                              std::optional<CausalEdgeType> edge_type) const {
  std::vector<EdgeRow> out;
  index.for_each(step_id, [&](const EdgeRecord& r) {
    // Without a timestamp the validity test is skipped, so closed versions are returned too.
    if (type_matches(r, edge_type) && (!at_timestamp || valid_at(r, *at_timestamp))) {
      out.push_back({r.peer, r.edge_type, r.props});
    }
  });
  return out;
}

std::vector<EdgeRow> CausalGraphManager::outgoing_edges(std::uint64_t step_id,
                                                        std::optional<CausalEdgeType> edge_type) const {
  return rows(outgoing_, step_id, std::nullopt, edge_type);
}

std::vector<EdgeRow> CausalGraphManager::incoming_edges(std::uint64_t step_id,
                                                        std::optional<CausalEdgeType> edge_type) const {
  return rows(incoming_, step_id, std::nullopt, edge_type);
}

std::vector<EdgeRow> CausalGraphManager::outgoing_edges_at(std::uint64_t step_id, std::uint64_t at_timestamp,
                                                           std::optional<CausalEdgeType> edge_type) const {
  return rows(outgoing_, step_id, at_timestamp, edge_type);
}

std::vector<EdgeRow> CausalGraphManager::incoming_edges_at(std::uint64_t step_id, std::uint64_t at_timestamp,
                                                           std::optional<CausalEdgeType> edge_type) const {
  return rows(incoming_, step_id, at_timestamp, edge_type);
}

std::vector<EdgeWindowRow> CausalGraphManager::outgoing_edges_in_window(
    std::uint64_t step_id, std::uint64_t window_start, std::uint64_t window_end,
    std::optional<CausalEdgeType> edge_type) const {
  const TimeWindow window{window_start, window_end};
  std::vector<EdgeWindowRow> out;
  outgoing_.for_each(step_id, [&](const EdgeRecord& r) {
    if (type_matches(r, edge_type) && overlaps(r, window)) {
      out.push_back({r.peer, r.edge_type, r.valid_from, r.valid_to, r.props});
    }
  });
  return out;
}

std::vector<TemporalEdge> CausalGraphManager::edge_history(std::uint64_t src, std::uint64_t dst,
                                                           CausalEdgeType edge_type) const {
  // The outgoing list is already newest valid_from first.
  std::vector<TemporalEdge> out;
  // Walks every outgoing version of src and filters, so the cost grows with all edges of that
  // step, not just those to dst.
  outgoing_.for_each(src, [&](const EdgeRecord& r) {
    if (r.peer == dst && r.edge_type == edge_type) {
      out.push_back({src, dst, r.edge_type, r.valid_from, r.valid_to, r.props});
    }
  });
  return out;
}

Result<std::vector<CausalStep>> CausalGraphManager::traverse_internal(std::uint64_t start,
                                                                      TraverseDirection direction,
                                                                      std::uint64_t max_depth,
                                                                      std::optional<std::uint64_t> at_timestamp,
                                                                      std::optional<TimeWindow> window) const {
  const auto passes = [&](const EdgeRecord& r) {
    if (at_timestamp) return valid_at(r, *at_timestamp);
    if (window) return overlaps(r, *window);
    return true;
  };
  std::vector<CausalStep> result;
  // The start counts as visited from the outset, so a cycle leading back to it does not list it
  // twice.
  std::unordered_set<std::uint64_t> visited{start};
  std::deque<std::pair<std::uint64_t, std::uint64_t>> queue{{start, 0}};
  std::vector<std::uint64_t> neighbours;
  while (!queue.empty()) {
    // Copies the pair, because pop_front destroys the element.
    const auto [id, depth] = queue.front();
    queue.pop_front();
    ZUDUDOR_ASSIGN_OR_RETURN(std::optional<CausalStep> step, get_step(id));
    if (step) result.push_back(std::move(*step));
    // Steps at the limit are returned but not expanded. With edges 1 to 2 to 3 and max_depth 1,
    // the result is 1 and 2; max_depth 0 gives the start alone.
    if (depth >= max_depth) continue;

    neighbours.clear();
    // Runs under the index's read lock, so it only gathers ids; the lock is released before the
    // next database read.
    const auto collect = [&](const EdgeRecord& r) {
      if (passes(r)) neighbours.push_back(r.peer);
    };
    if (direction != TraverseDirection::Backward) outgoing_.for_each(id, collect);
    if (direction != TraverseDirection::Forward) incoming_.for_each(id, collect);
    for (const std::uint64_t next : neighbours) {
      // insert reports true only the first time, so several versions of an edge, or several paths
      // to a step, queue it once, at its smallest depth.
      if (visited.insert(next).second) queue.emplace_back(next, depth + 1);
    }
  }
  return result;
}

}  // namespace zududor::agent::causal
