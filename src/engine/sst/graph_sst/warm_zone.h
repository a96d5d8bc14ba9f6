// Warm zone: one vector entry per node that has a vector, in ascending node-id order, packed
// into 4096-byte pages. Entry: u64 node id, then the vector's floats (IEEE 754, 4 bytes each).
// A page is sealed when an entry of the configured size (8 + 4 x dim) no longer fits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/sst/graph_sst/format.h"
#include "error/db_error.h"

namespace zududor::engine::sst::graph_sst {

class VectorPageBuilder {
 public:
  explicit VectorPageBuilder(std::uint32_t dim) : dim_(dim), entry_size_(8 + 4 * std::uint64_t{dim}) {}

  // InvalidArgument when the vector holds more than dim floats, or when an entry of the
  // configured size cannot fit in a page (dim above 1018).
  Status add(std::uint64_t node_id, std::span<const float> vector);
  // Every vector page, back to back.
  std::string finish() { return pages_.finish(); }

 private:
  std::uint32_t dim_;
  std::uint64_t entry_size_;
  PageBuilder pages_;
};

}  // namespace zududor::engine::sst::graph_sst
