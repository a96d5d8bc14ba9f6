/*
 * Serialises one node's id, neighbours and optional code into a padded byte string and hands it to
 * the page builder, which picks the page; a refused entry adds nothing to the pages.
 */
#include "engine/sst/graph_sst/hot_zone.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/coding.h"

namespace zududor::engine::sst::graph_sst {

Result<std::string> HotEntry::encode() const {
  if (neighbors.size() > kMaxHotNeighbors) {
    return fail(DBError::invalid_argument(fmt::format("adj_count overflow: {} > {}", neighbors.size(), kMaxHotNeighbors)));
  }
  // Sorts a copy because the entry is const, and the delta encoding takes ascending ids.
  std::vector<std::uint64_t> sorted = neighbors;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  coding::put_fixed64(out, node_id);
  // The check above keeps the count within one byte, so 255 becomes 0xFF.
  out.push_back(static_cast<char>(sorted.size()));
  encode_delta_varint(sorted, out);
  if (sq_code) out.append(*sq_code);
  // For example, 12 bytes become (12 + 7) / 8 * 8 = 16.
  out.resize((out.size() + 7) / 8 * 8, '\0');
  if (out.size() > kPageDataSize) {
    return fail(DBError::invalid_argument(
        fmt::format("hot entry of node {} takes {} bytes, more than a page holds", node_id, out.size())));
  }
  return out;
}

Result<std::uint32_t> HotPageBuilder::add(const HotEntry& entry) {
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string bytes, entry.encode());
  return pages_.add(entry.node_id, bytes, bytes.size());
}

}  // namespace zududor::engine::sst::graph_sst
