// Scalar quantizer: each component becomes one byte through a per-dimension linear map that
// sends the training minimum to 0 and the training maximum to 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

class ScalarQuantizer {
 public:
  // Per-dimension minimum and range over `data` (NaN components are ignored); a dimension whose
  // range is below the float epsilon is flat: its scales are 0 and every code decodes to its
  // minimum. Fails with "cannot train SQ on empty data".
  static TextResult<ScalarQuantizer> train(std::size_t dim, DistanceMetric metric,
                                           std::span<const std::vector<float>> data);

  // One byte per component (at most `dim` of them): round(inv_scale · (x - min)), halves away from
  // zero, clamped to 0 ..= 255; NaN gives 0, flat dimensions give 0.
  std::vector<std::uint8_t> encode(std::span<const float> vector) const;
  // c · scale + min per byte (at most `dim` of them).
  std::vector<float> decode(std::span<const std::uint8_t> code) const;
  // Same as decode, into `out` (at least min(len(code), dim) floats).
  void decode_into(std::span<const std::uint8_t> code, float* out) const;
  // dim · 256 entries, entry i·256 + c: (q_i - v)² under L2, v · q_i under Cosine and
  // InnerProduct, v being the decoded value of code c in dimension i. Owners pass a query of at
  // least `dim` components.
  std::vector<float> build_distance_table(std::span<const float> query) const;
  // Σ_i table[i·256 + code[i]] in dimension order; a code longer than `dim` (which this quantizer
  // cannot have made) scores the largest finite float instead of reading past the table.
  float table_distance(std::span<const float> table, std::span<const std::uint8_t> code) const;

  std::size_t dim() const { return dim_; }
  DistanceMetric metric() const { return metric_; }
  const std::vector<float>& min() const { return min_; }
  const std::vector<float>& scale() const { return scale_; }
  const std::vector<float>& inv_scale() const { return inv_scale_; }

 private:
  ScalarQuantizer() = default;

  std::vector<float> min_;
  std::vector<float> scale_;
  std::vector<float> inv_scale_;
  std::size_t dim_ = 0;
  DistanceMetric metric_ = DistanceMetric::L2;
};

}  // namespace zududor::engine::vector
