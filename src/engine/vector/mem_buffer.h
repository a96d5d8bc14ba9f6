// VectorMemBuffer: the in-memory write buffer of a vector LSM store.
//
// It holds vectors, codes (each with its cluster id), metadata and the ids deleted since the
// buffer was started. A delete removes the id's vector and code; a later put of the id makes it
// live again (is_deleted is then false), but the deletion is still remembered for older layers,
// where it goes on hiding the id's earlier code. A code may be put for a deleted id or for an id
// without a vector. Vectors are kept as given: checking their length is the store's job.
//
// One reader-writer lock guards everything; every operation takes it once, shared for reads.
// The store freezes a full buffer (stops writing to it) and turns it into a file with
// contents(); until that file is installed the frozen buffer keeps answering reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/vector/lsm_layer.h"
#include "engine/vector/store.h"

namespace zududor::engine::vector {

class VectorMemBuffer {
 public:
  // VectorStore operations; none can fail.
  void put_vector(std::uint64_t id, std::span<const float> vector);
  // The stored vector; the deleted set is not consulted (a deleted id has no vector).
  std::optional<std::vector<float>> get_vector(std::uint64_t id) const;
  // The (id, vector) pairs of the ids that have a vector, in the given order.
  std::vector<std::pair<std::uint64_t, std::vector<float>>> get_vectors(std::span<const std::uint64_t> ids) const;
  void delete_vector(std::uint64_t id);
  void put_code(std::uint64_t id, std::uint32_t cluster_id, std::vector<std::uint8_t> code);
  void put_meta(std::string_view key, std::string_view value);

  // Deleted and not put again since.
  bool is_deleted(std::uint64_t id) const;
  std::vector<std::uint64_t> deleted_ids() const;  // ascending
  std::size_t vector_count() const;
  bool empty() const;
  // Every (id, vector), in no defined order.
  std::vector<std::pair<std::uint64_t, std::vector<float>>> scan_vectors() const;

  // What this buffer says about `id`: its vector, its deletion, or nothing.
  VectorLookup lookup_vector(std::uint64_t id) const;
  std::optional<std::string> get_meta(std::string_view key) const;
  // Everything the buffer holds, ready to be written as a file: each vector carries the
  // cluster id of the id's code, or 0 without one; `deleted` lists every id deleted since the
  // buffer was started, put again or not.
  LayerContents contents() const;

 private:
  struct Code {
    std::uint32_t cluster_id;
    std::vector<std::uint8_t> bytes;
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::vector<float>> vectors_;
  std::unordered_map<std::uint64_t, Code> codes_;
  std::map<std::string, std::string, std::less<>> metadata_;
  std::unordered_set<std::uint64_t> deleted_;  // every id deleted in this buffer
};

static_assert(VectorStore<VectorMemBuffer>);

}  // namespace zududor::engine::vector
