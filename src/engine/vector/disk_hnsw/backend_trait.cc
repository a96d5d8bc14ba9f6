/*
 * Maps a metric name to its byte by folding a copy to lower case and comparing it whole, so "
 * cosine" with a leading space gives 0.
 */
#include "engine/vector/disk_hnsw/backend_trait.h"

#include <algorithm>

namespace zududor::engine::vector::disk_hnsw {

std::uint8_t graph_metric_byte(std::string_view text) {
  std::string lower(text);
  // Folds only A to Z, independent of the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  if (lower == "ip" || lower == "inner_product") return 2;
  if (lower == "cosine") return 1;
  return 0;
}

}  // namespace zududor::engine::vector::disk_hnsw
