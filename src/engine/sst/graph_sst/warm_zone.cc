/*
 * Writes a node id and the raw bits of its floats as one page entry, after refusing a dimension or
 * a vector that is too large.
 */
#include "engine/sst/graph_sst/warm_zone.h"

#include <cstring>

#include <fmt/format.h>

#include "util/coding.h"

namespace zududor::engine::sst::graph_sst {

Status VectorPageBuilder::add(std::uint64_t node_id, std::span<const float> vector) {
  // The size depends on dim alone, so with dim 1019 (8 + 4 * 1019 = 4084 bytes) even a short
  // vector is refused.
  if (entry_size_ > kPageDataSize) {
    return fail(DBError::invalid_argument(
        fmt::format("vector entries of dimension {} take {} bytes, more than a page holds", dim_, entry_size_)));
  }
  // A shorter vector is accepted and written without padding.
  if (vector.size() > dim_) {
    return fail(DBError::invalid_argument(
        fmt::format("vector of node {} has {} floats, more than dimension {}", node_id, vector.size(), dim_)));
  }
  std::string entry;
  entry.reserve(8 + 4 * vector.size());
  coding::put_fixed64(entry, node_id);
  for (const float f : vector) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    coding::put_fixed32(entry, bits);
  }
  // Pages are sealed by the configured entry size, whatever this vector's length.
  pages_.add(node_id, entry, static_cast<std::size_t>(entry_size_));
  return {};
}

}  // namespace zududor::engine::sst::graph_sst
