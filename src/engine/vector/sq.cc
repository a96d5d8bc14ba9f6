/*
 * Learns a linear byte scale per dimension from training vectors and uses it to turn floats into
 * codes and back. Training fixes the minimum, the scale and its inverse, which the other methods
 * only read. Distances to codes can come from a table built once per query and summed byte by
 * byte, without decoding the code.
 */
#include "engine/vector/sq.h"

#include <algorithm>
#include <cmath>

namespace zududor::engine::vector {

TextResult<ScalarQuantizer> ScalarQuantizer::train(std::size_t dim, DistanceMetric metric,
                                                   std::span<const std::vector<float>> data) {
  if (data.empty()) return text_error("cannot train SQ on empty data");
  ScalarQuantizer sq;
  sq.dim_ = dim;
  sq.metric_ = metric;
  // Minimum and maximum start at opposite extremes so that the first ordinary value replaces both;
  // a NaN fails both comparisons and leaves them as they are.
  sq.min_.assign(dim, kMaxDistance);
  std::vector<float> max(dim, -kMaxDistance);
  for (const auto& v : data) {
    const std::size_t n = std::min(dim, v.size());
    for (std::size_t j = 0; j < n; ++j) {
      if (v[j] < sq.min_[j]) sq.min_[j] = v[j];
      if (v[j] > max[j]) max[j] = v[j];
    }
  }
  sq.scale_.assign(dim, 0.0f);
  sq.inv_scale_.assign(dim, 0.0f);
  for (std::size_t i = 0; i < dim; ++i) {
    const float range = max[i] - sq.min_[i];
    if (range < kCosineFloor) continue;  // flat dimension (also one no vector reached)
    // With a range of 2, inv_scale is 127.5: a value 1 above the minimum gives 127.5, rounds to
    // 128 and decodes to about 1.004 above it.
    sq.inv_scale_[i] = 255.0f / range;
    sq.scale_[i] = range / 255.0f;
  }
  return sq;
}

std::vector<std::uint8_t> ScalarQuantizer::encode(std::span<const float> vector) const {
  const std::size_t n = std::min(dim_, vector.size());
  std::vector<std::uint8_t> code(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (inv_scale_[i] == 0.0f) continue;
    const float t = std::round(inv_scale_[i] * (vector[i] - min_[i]));
    if (!(t > 0.0f)) continue;  // negative, zero or NaN
    // The clamp comes before the cast because converting a float beyond the byte range is
    // undefined; values above the training maximum end at 255.
    code[i] = t >= 255.0f ? 255 : static_cast<std::uint8_t>(t);
  }
  return code;
}

void ScalarQuantizer::decode_into(std::span<const std::uint8_t> code, float* out) const {
  const std::size_t n = std::min(dim_, code.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(code[i]) * scale_[i] + min_[i];
}

std::vector<float> ScalarQuantizer::decode(std::span<const std::uint8_t> code) const {
  std::vector<float> out(std::min(dim_, code.size()));
  decode_into(code, out.data());
  return out;
}

std::vector<float> ScalarQuantizer::build_distance_table(std::span<const float> query) const {
  std::vector<float> table(dim_ * 256);
  const bool l2 = metric_ == DistanceMetric::L2;
  for (std::size_t i = 0; i < dim_; ++i) {
    const float q = i < query.size() ? query[i] : 0.0f;
    scalar_quantizer_table_row(l2, q, scale_[i], min_[i], table.data() + i * 256);
  }
  return table;
}

float ScalarQuantizer::table_distance(std::span<const float> table, std::span<const std::uint8_t> code) const {
  // Each code byte indexes its own 256 entries, so a table too short for the code is turned away
  // as well.
  if (code.size() > dim_ || table.size() < code.size() * 256) return kMaxDistance;
  float sum = 0.0f;
  for (std::size_t i = 0; i < code.size(); ++i) sum = sum + table[i * 256 + code[i]];
  return sum;
}

}  // namespace zududor::engine::vector
