// CausalGraphManager: what software agents do, as a graph kept in one database. Steps are
// numbered CausalStep records with a separate content blob; typed edges between steps come
// in versions, each valid over a span of time (edge.h).
//
// Stored layout (every record without expiry):
//   column family 0, "_causal/next_step_id"   the next step id, u64 big-endian
//   step_cf,    step id (u64 BE)               the step's JSON form
//   content_cf, step id (u64 BE)               the step's content bytes
//   edge_cf, reverse_edge_cf                   the edge records of edge.h
//
// Guarantees:
// - Step ids start at 1 and are handed out one after another. Each step is stored in one
//   write together with the counter, and these writes happen in id order, so the stored
//   counter never goes backwards and a reopened manager continues above every id handed
//   out. A failed write spends its id.
// - Edge queries are answered from in-memory indexes of both ends, rebuilt from the stored
//   forward records at open (a record counts when its reverse twin matches it), so edges
//   survive a restart.
// - Adding and expiring a version write the database first and change the indexes only once
//   the write succeeded; the writes of one edge are serialised, so memory and disk agree.
//
// All operations but open may run concurrently from any number of threads. A reader may see
// a new version in the outgoing index an instant before it appears in the incoming one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/batch_writer.h"
#include "agent/causal/edge.h"
#include "agent/causal/edge_index.h"
#include "agent/types.h"
#include "db/db_impl.h"

namespace zududor::agent::causal {

inline constexpr std::string_view kNextStepIdKey = "_causal/next_step_id";

class CausalGraphManager {
 public:
  // Reads the step counter (absent or shorter than 8 bytes: ids start at 1) and rebuilds the
  // edge indexes. Database errors are returned. Writes go through `writer` (default: the
  // database).
  static Result<std::unique_ptr<CausalGraphManager>> open(std::shared_ptr<db::DBImpl> db, std::uint32_t step_cf,
                                                          std::uint32_t content_cf, std::uint32_t edge_cf,
                                                          std::uint32_t reverse_edge_cf, BatchWriter writer = {});

  // ---- steps ----
  // Records a step stamped with the current time; returns its id.
  Result<std::uint64_t> add_step(std::string_view agent_id, StepType step_type, std::uint64_t branch_id,
                                 std::string_view content, std::optional<std::uint64_t> embedding_id,
                                 std::string_view metadata);
  // The step, or nothing when no step has the id. Corruption "failed to deserialize
  // CausalStep: {}" for a record that does not read.
  Result<std::optional<CausalStep>> get_step(std::uint64_t step_id) const;

  // ---- edges ----
  // Adds one version (valid_to 0: open). Nothing checks that the steps exist.
  Status add_temporal_edge(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type, std::uint64_t valid_from,
                           std::uint64_t valid_to, std::string_view props);
  // Closes the newest open version of the edge at `expire_at`. Without an open version, or
  // with expire_at 0, nothing changes and nothing is written.
  Status expire_edge(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type, std::uint64_t expire_at);

  // ---- queries (never fail; newest valid_from first; no type = every type) ----
  // Every version, closed ones included.
  std::vector<EdgeRow> outgoing_edges(std::uint64_t step_id, std::optional<CausalEdgeType> edge_type) const;
  std::vector<EdgeRow> incoming_edges(std::uint64_t step_id, std::optional<CausalEdgeType> edge_type) const;
  // The versions valid at the time.
  std::vector<EdgeRow> outgoing_edges_at(std::uint64_t step_id, std::uint64_t at_timestamp,
                                         std::optional<CausalEdgeType> edge_type) const;
  std::vector<EdgeRow> incoming_edges_at(std::uint64_t step_id, std::uint64_t at_timestamp,
                                         std::optional<CausalEdgeType> edge_type) const;
  // The outgoing versions that overlap [window_start, window_end].
  std::vector<EdgeWindowRow> outgoing_edges_in_window(std::uint64_t step_id, std::uint64_t window_start,
                                                      std::uint64_t window_end,
                                                      std::optional<CausalEdgeType> edge_type) const;
  // Every version of the edge with exactly this type, open and closed.
  std::vector<TemporalEdge> edge_history(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type) const;

  // Breadth-first from `start`: the stored steps reached within `max_depth` edges, in
  // visiting order, each once. A step without a record is skipped but its edges are
  // followed. Edges pass when valid at `at_timestamp` if given, else when they overlap
  // `window` if given, else always; types are not filtered. The first get_step error ends
  // the walk.
  Result<std::vector<CausalStep>> traverse_internal(std::uint64_t start, TraverseDirection direction,
                                                    std::uint64_t max_depth, std::optional<std::uint64_t> at_timestamp,
                                                    std::optional<TimeWindow> window) const;

  // For reading a step's content: `get` of content_cf() with the id as 8 bytes big-endian.
  const std::shared_ptr<db::DBImpl>& db() const { return db_; }
  std::uint32_t content_cf() const { return content_cf_; }

  CausalGraphManager(const CausalGraphManager&) = delete;
  CausalGraphManager& operator=(const CausalGraphManager&) = delete;

 private:
  // Concurrent writes of different edges proceed in parallel up to this many stripes.
  static constexpr std::size_t kEdgeStripes = 64;

  CausalGraphManager(std::shared_ptr<db::DBImpl> db, BatchWriter writer, std::uint32_t step_cf, std::uint32_t content_cf,
                     std::uint32_t edge_cf, std::uint32_t reverse_edge_cf, std::uint64_t next_step_id,
                     EdgeIndex::Lists outgoing, EdgeIndex::Lists incoming);

  // The lock that serialises the writes of one edge (both ends and the type).
  std::mutex& edge_stripe(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type);
  // Writes the forward and reverse records of one version.
  Status store_version(std::uint64_t src, std::uint64_t dst, CausalEdgeType edge_type, std::uint64_t valid_from,
                       std::uint64_t valid_to, std::string_view props);
  std::vector<EdgeRow> rows(const EdgeIndex& index, std::uint64_t step_id, std::optional<std::uint64_t> at_timestamp,
                            std::optional<CausalEdgeType> edge_type) const;

  const std::shared_ptr<db::DBImpl> db_;
  const BatchWriter write_;
  const std::uint32_t step_cf_;
  const std::uint32_t content_cf_;
  const std::uint32_t edge_cf_;
  const std::uint32_t reverse_edge_cf_;

  // Held across taking a step id and writing the step, so steps are stored in id order.
  std::mutex step_mutex_;
  std::uint64_t next_step_id_;  // guarded by step_mutex_

  EdgeIndex outgoing_;  // by source; peer = destination
  EdgeIndex incoming_;  // by destination; peer = source
  std::array<std::mutex, kEdgeStripes> edge_stripes_;
};

}  // namespace zududor::agent::causal
