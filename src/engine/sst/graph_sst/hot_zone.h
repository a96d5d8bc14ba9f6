// Hot zone: one entry per node, in ascending node-id order, packed into 4096-byte pages.
//
// Hot entry:
//   8         u64 node id
//   1         u8 neighbour count (at most 255)
//   variable  the neighbour ids sorted ascending, delta-varint encoded
//   variable  the scalar-quantised code, when the entry carries one
//   0..7      zero bytes up to a multiple of 8, so entries start 8-byte aligned in a page
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/sst/graph_sst/format.h"
#include "error/db_error.h"

namespace zududor::engine::sst::graph_sst {

constexpr std::size_t kMaxHotNeighbors = 255;

struct HotEntry {
  std::vector<std::uint64_t> neighbors;  // any order; encoded sorted
  std::optional<std::string> sq_code;
  std::uint64_t node_id = 0;

  // InvalidArgument "adj_count overflow: {} > 255" for more than 255 neighbours, and when
  // the entry would not fit in one page.
  Result<std::string> encode() const;
};

class HotPageBuilder {
 public:
  // Encodes the entry into the pages; returns the number of the page that holds it.
  Result<std::uint32_t> add(const HotEntry& entry);
  // Every hot page, back to back.
  std::string finish() { return pages_.finish(); }

 private:
  PageBuilder pages_;
};

}  // namespace zududor::engine::sst::graph_sst
