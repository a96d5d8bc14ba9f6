// Distance metrics of the vector indexes, and the one distance kernel they all use.
//
// Every distance is single precision, and every sum runs with one accumulator in component
// order 0, 1, ..., n-1 starting from zero. No reassociation is allowed anywhere: the catalogue
// trains centroids and the gateway routes vectors by these numbers, so a given pair of vectors
// must get the same distance bit for bit in every program and every index. The batched kernels
// below are fast because they evaluate several rows side by side (one SIMD lane per row), not
// because they reorder a row's sum; they return exactly what `distance` returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zududor::engine::vector {

class DistanceMetric {
 public:
  // Byte values used in files and settings; a byte of 3 or more is invalid.
  enum Value : std::uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

  constexpr DistanceMetric(Value value = L2) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }            // lets a metric drive a switch

  // L2: squared Euclidean distance (never square-rooted). Cosine: 1 - cosine similarity, exactly
  // 1.0 when sqrt(|a|²·|b|²) is below the float epsilon. InnerProduct: the negated dot product.
  // Works on the first min(len(a), len(b)) components; lower is nearer under all three.
  float distance(std::span<const float> a, std::span<const float> b) const;

  std::uint8_t to_byte() const { return value_; }
  static std::optional<DistanceMetric> from_byte(std::uint8_t byte);
  // The names in value order, matched with exact case by from_name.
  static constexpr std::array<std::string_view, 3> kNames = {"L2", "Cosine", "InnerProduct"};
  std::string_view name() const { return kNames.at(value_); }
  static std::optional<DistanceMetric> from_name(std::string_view name);

 private:
  Value value_;
};

// The single-precision machine epsilon (2^-23): the floor below which a cosine denominator counts
// as zero.
inline constexpr float kCosineFloor = 1.1920929e-7f;

// Squared L2 distance over n components (the coarse-centroid and quantizer-codebook distance).
float squared_l2(const float* a, const float* b, std::size_t n);
// Dot product over n components (the inverted lists' centroid share and vector norms).
float dot_product(const float* a, const float* b, std::size_t n);

// A query prepared for many distance evaluations under one metric: it caches the query's squared
// norm, which Cosine needs for every row.
class QueryDistance {
 public:
  QueryDistance(DistanceMetric metric, std::span<const float> query);

  DistanceMetric metric() const { return metric_; }
  std::span<const float> query() const { return query_; }

  // out[i] = metric.distance(query, rows[i][0 .. len(query))) for i < count; every row must
  // hold at least len(query) floats. Bit-identical to `DistanceMetric::distance`.
  void distances(const float* const* rows, std::size_t count, float* out) const;
  float distance(const float* row) const;
  // out[i] = metric.distance(query, decoded row i) for i < count, where component j of decoded row
  // i is codes[i][j] · scale[j] + min[j] (a scalar-quantizer code decoded on the fly; every code
  // holds at least len(query) bytes). Bit-identical to decoding, then `DistanceMetric::distance`;
  // under L2 also to summing the quantizer's lookup-table entries in dimension order.
  void decoded_distances(const float* scale, const float* min, const std::uint8_t* const* codes, std::size_t count,
                         float* out) const;

 private:
  float decoded_distance(const float* scale, const float* min, const std::uint8_t* code) const;

  DistanceMetric metric_;
  std::span<const float> query_;
  float query_norm_sq_ = 0.0f;
};

// out[i] = squared L2 distance over the first n components of `query` and of row i of the
// row-major array `rows` (count rows, `stride` floats apart, n <= stride). Bit-identical to
// `squared_l2`.
void squared_l2_to_rows(const float* query, std::size_t n, const float* rows, std::size_t count,
                        std::size_t stride, float* out);

// The same sums over rows stored transposed (columns[j·count + i] is component j of row i), as
// quantizer codebooks are kept for table building: out[i] = Σ_j (query_j - row_ij)² and
// out[i] = Σ_j query_j · row_ij, over j < n. Bit-identical to `squared_l2` and the dot product.
void squared_l2_to_columns(const float* query, std::size_t n, const float* columns, std::size_t count,
                           float* out);
void dot_to_columns(const float* query, std::size_t n, const float* columns, std::size_t count, float* out);

// One dimension of a scalar-quantizer lookup table: with v = c · scale + min for each code
// c = 0 .. 255, out[c] = (q - v)² when `l2`, else v · q.
void scalar_quantizer_table_row(bool l2, float q, float scale, float min, float* out);

}  // namespace zududor::engine::vector
