// The interfaces of vector storage: what a vector store offers (VectorStore) and the hook an
// index registers to re-assign vectors when the store compacts (CompactionRebalancer).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/db_error.h"

namespace zududor::engine::vector {

// The write and point-read operations shared by VectorMemBuffer and VectorLsmStore. They are
// always used through the concrete types; the concept only keeps the two in step.
template <class S>
concept VectorStore = requires(S& store, std::uint64_t id, std::span<const float> vector,
                               std::span<const std::uint64_t> ids, std::uint32_t cluster_id,
                               std::vector<std::uint8_t> code, std::string_view bytes) {
  store.put_vector(id, vector);
  store.get_vector(id);
  store.get_vectors(ids);
  store.delete_vector(id);
  store.put_code(id, cluster_id, code);
  store.put_meta(bytes, bytes);
};

// What one layer of a store (its buffer or one of its files) says about a vector id. A
// deletion hides the id in every older layer.
struct VectorLookup {
  enum class State { Absent, Deleted, Present };
  State state = State::Absent;
  std::vector<float> vector;  // when Present
};

// One vector handed to the rebalancer.
struct FlushedVectorRecord {
  std::uint64_t id = 0;
  std::uint64_t cluster_id = 0;  // the cluster the store has on record for the vector
  std::vector<float> vector;
};

// A new code for a vector, returned by the rebalancer.
struct CodeUpdate {
  std::uint64_t id = 0;
  std::uint64_t posting = 0;  // becomes the code's cluster id; must fit in 32 bits
  std::vector<std::uint8_t> code;
};

// The hook an index registers with a VectorLsmStore (set_rebalancer). The store calls it after
// each compaction, on the thread that runs the compaction, holding none of its own locks, with
// the vectors of the compaction's output file in id order. Those are the vectors of the merged
// files only: vectors that sit only in newer files, in older levels or in the memory buffer are
// not among them, and a newer write may have replaced or deleted a record's vector meanwhile.
// The store writes the returned code updates through its ordinary write path (as newer than
// everything it holds) after rebalance returns. A failure is logged and changes nothing.
class CompactionRebalancer {
 public:
  virtual ~CompactionRebalancer() = default;
  virtual Result<std::vector<CodeUpdate>> rebalance(std::vector<FlushedVectorRecord> records) = 0;
};

}  // namespace zududor::engine::vector
