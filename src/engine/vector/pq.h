// Product quantizer: a vector of `dim` floats becomes `num_sub` bytes, byte s being the index of
// the nearest centroid (squared L2) of sub-vector s in codebook s. Queries meet codes through a
// per-query distance table: the approximate distance of a code is Σ_s table[s·k + code[s]],
// summed in subspace order (see `table_distance`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

// Settings of a product quantizer; also a JSON record (config_json.h), keys in field order.
struct PqConfig {
  std::size_t dim = 0;
  std::size_t num_sub = 0;        // subspaces = code bytes per vector
  std::size_t num_centroids = 0;  // wanted centroids per subspace, 1 ..= 256
  DistanceMetric metric = DistanceMetric::L2;
  std::size_t max_iter = 0;       // k-means passes per subspace
  friend bool operator==(const PqConfig&, const PqConfig&) = default;
};

class ProductQuantizer {
 public:
  // Trains one codebook per subspace with `kmeans` over views of the training vectors. Fails with
  // "training data must not be empty", "num_sub must be > 0", "dim ({}) must be divisible by
  // num_sub ({})", "num_centroids must be <= 256 for u8 codes", "dim must be > 0",
  // "num_centroids must be > 0" or "training vector dimension mismatch".
  static TextResult<ProductQuantizer> train(const PqConfig& config, std::span<const std::vector<float>> data);

  // Byte form: u32 JSON length, the PqConfig JSON, then per codebook a u32 float count and the
  // floats (little-endian). Nothing else: no magic, no checksum.
  std::string to_bytes() const;
  // Reads the byte form. Besides the truncation errors it refuses any input that would make a
  // quantizer unusable (bad config, codebooks of unequal or invalid size), so a damaged input is
  // an error and never a crash later.
  static TextResult<ProductQuantizer> from_bytes(std::string_view bytes);

  // One byte per subspace; fails with "vector dimension mismatch".
  TextResult<std::vector<std::uint8_t>> encode(std::span<const float> vector) const;
  // num_sub · k entries, entry s·k + c for subspace s and centroid c: squared L2 for L2 and
  // Cosine, the negated dot product for InnerProduct. Fails with "query dimension mismatch".
  TextResult<std::vector<float>> build_distance_table(std::span<const float> query) const;
  // Tables of one kind whatever the configured metric, for owners whose codes need another
  // reading than the quantizer's own (inverted lists scoring residuals): entry s·k + c is the
  // squared L2 distance, or the dot product (not negated), of query sub-vector s and centroid c.
  // Fail with "query dimension mismatch".
  TextResult<std::vector<float>> build_squared_l2_table(std::span<const float> query) const;
  TextResult<std::vector<float>> build_dot_table(std::span<const float> query) const;

  // Σ_s table[s·k + code[s]] in subspace order, for a table of this quantizer. A code of another
  // length, or with a byte at or above k, cannot have been made by this quantizer: the result is
  // then the largest finite float instead of a read outside the table.
  float table_distance(std::span<const float> table, std::span<const std::uint8_t> code) const;

  const PqConfig& config() const { return config_; }
  const std::vector<std::vector<float>>& codebooks() const { return codebooks_; }
  std::size_t subspace_dim() const { return config_.dim / config_.num_sub; }
  // Centroids per subspace actually present.
  std::size_t k() const { return k_; }
  std::size_t code_size() const { return config_.num_sub; }

 private:
  ProductQuantizer(PqConfig config, std::vector<std::vector<float>> codebooks);
  // The table of squared L2 distances, or of dot products when `dot`, for a query of dim floats.
  std::vector<float> build_table(const float* query, bool dot) const;

  PqConfig config_;
  std::vector<std::vector<float>> codebooks_;
  std::size_t k_ = 0;
  // Codebook s transposed (component-major: columns_[s][j·k + c]) for building tables.
  std::vector<std::vector<float>> columns_;
};

}  // namespace zududor::engine::vector
