/*
 * Computes distances in which smaller means nearer, for single pairs, for batches of rows, for
 * quantized codes and for column-ordered tables. Each batch function asks `kernels()` for a
 * vectorised routine and otherwise runs a scalar loop. QueryDistance holds one query with its
 * precomputed norm and splits large batches into groups of at most `lanes::kMaxRows`. The kernels
 * deliver raw sums, and the code here negates them or turns them into cosine distances.
 */
#include "engine/vector/distance.h"

#include <algorithm>
#include <cmath>

#include "engine/vector/distance_lanes.h"

namespace zududor::engine::vector {
namespace {

// Adds in index order into one running sum. Float addition is not associative, so unrolling or
// reordering the loop can change the last bits of a distance.
float l2_sum(const float* a, const float* b, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum = sum + d * d;
  }
  return sum;
}

float dot_sum(const float* a, const float* b, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum = sum + a[i] * b[i];
  return sum;
}

// Takes squared norms, so one square root serves both. A dot of 3 with squared norms 9 and 4 gives
// 1 - 3 / 6 = 0.5. A near-zero vector has no direction and gets 1, the distance of orthogonal
// vectors, instead of a division by zero.
float cosine_from_parts(float dot, float norm_a, float norm_b) {
  const float denom = std::sqrt(norm_a * norm_b);
  if (denom < kCosineFloor) return 1.0f;
  return 1.0f - dot / denom;
}

// The row-parallel kernels of this CPU, chosen once.
const lanes::Kernels& kernels() {
  static const lanes::Kernels k = [] {
    if (__builtin_cpu_supports("avx2")) return lanes::avx2_kernels();
    // An empty table makes callers take their scalar loops, since they test a kernel pointer for
    // null first.
    return lanes::Kernels{};
  }();
  return k;
}

}  // namespace

float DistanceMetric::distance(std::span<const float> a, std::span<const float> b) const {
  // Components beyond the shorter length are ignored; callers that need equal lengths must check
  // them first.
  const std::size_t n = std::min(a.size(), b.size());
  switch (value_) {
    case L2:
      return l2_sum(a.data(), b.data(), n);
    case Cosine: {
      float dot = 0.0f;
      float na = 0.0f;
      float nb = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        dot = dot + a[i] * b[i];
        na = na + a[i] * a[i];
        nb = nb + b[i] * b[i];
      }
      return cosine_from_parts(dot, na, nb);
    }
    case InnerProduct:
      // Negated so that a larger product sorts as nearer: 0.9 becomes -0.9, ahead of -0.2.
      return -dot_sum(a.data(), b.data(), n);
  }
  return 0.0f;
}

std::optional<DistanceMetric> DistanceMetric::from_byte(std::uint8_t byte) {
  // Relies on InnerProduct being the highest enumerator, with no gaps below it.
  if (byte > InnerProduct) return std::nullopt;
  return DistanceMetric(static_cast<Value>(byte));
}

// The position in `kNames` is the enum value, so both must keep the same order. The match is
// exact, case included.
std::optional<DistanceMetric> DistanceMetric::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return DistanceMetric(static_cast<Value>(i));
  }
  return std::nullopt;
}

float squared_l2(const float* a, const float* b, std::size_t n) { return l2_sum(a, b, n); }
float dot_product(const float* a, const float* b, std::size_t n) { return dot_sum(a, b, n); }

QueryDistance::QueryDistance(DistanceMetric metric, std::span<const float> query)
    : metric_(metric), query_(query) {
  if (metric_ == DistanceMetric::Cosine) {
    // The query's part of the cosine is the same for each row, so it is summed once. It stays
    // squared because `cosine_from_parts` takes the root of the product.
    for (const float x : query_) query_norm_sq_ = query_norm_sq_ + x * x;
  }
}

float QueryDistance::distance(const float* row) const {
  float out;
  distances(&row, 1, &out);
  return out;
}

void QueryDistance::distances(const float* const* rows, std::size_t count, float* out) const {
  const float* q = query_.data();
  const std::size_t n = query_.size();
  const lanes::Kernels& k = kernels();
  // The `l2` pointer stands for the whole set: a table that fills it must also fill `dot` and
  // `dot_norm`, which are called below without a test.
  if (k.l2 == nullptr || count < 2) {
    for (std::size_t i = 0; i < count; ++i) out[i] = metric_.distance(query_, {rows[i], n});
    return;
  }
  for (std::size_t start = 0; start < count; start += lanes::kMaxRows) {
    // The last group may be short: 2 * kMaxRows + 3 rows run as two full groups and one of 3. The
    // cap also bounds the `norms` array.
    const std::size_t c = std::min(lanes::kMaxRows, count - start);
    const float* const* r = rows + start;
    float* o = out + start;
    switch (metric_) {
      case DistanceMetric::L2:
        k.l2(q, r, c, n, o);
        break;
      case DistanceMetric::InnerProduct:
        k.dot(q, r, c, n, o);
        for (std::size_t i = 0; i < c; ++i) o[i] = -o[i];
        break;
      case DistanceMetric::Cosine: {
        float norms[lanes::kMaxRows];
        k.dot_norm(q, r, c, n, o, norms);
        // `o[i]` holds the dot product on the way in and is overwritten with the distance.
        for (std::size_t i = 0; i < c; ++i) o[i] = cosine_from_parts(o[i], query_norm_sq_, norms[i]);
        break;
      }
    }
  }
}

// One code, in the order and with the sums of DistanceMetric::distance on the decoded vector.
float QueryDistance::decoded_distance(const float* scale, const float* min, const std::uint8_t* code) const {
  const float* q = query_.data();
  const std::size_t n = query_.size();
  float sum = 0.0f;
  float norm = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    // Rebuilds one component from its byte: code 10 with scale 0.5 and min -1 gives 4. Decoding on
    // the fly avoids a temporary vector.
    const float v = static_cast<float>(code[j]) * scale[j] + min[j];
    if (metric_ == DistanceMetric::L2) {
      const float d = q[j] - v;
      sum = sum + d * d;
    } else {
      sum = sum + q[j] * v;
      norm = norm + v * v;
    }
  }
  switch (metric_) {
    case DistanceMetric::L2:
      return sum;
    case DistanceMetric::InnerProduct:
      return -sum;
    case DistanceMetric::Cosine:
      return cosine_from_parts(sum, query_norm_sq_, norm);
  }
  return 0.0f;
}

void QueryDistance::decoded_distances(const float* scale, const float* min, const std::uint8_t* const* codes,
                                      std::size_t count, float* out) const {
  const float* q = query_.data();
  const std::size_t n = query_.size();
  const lanes::Kernels& k = kernels();
  // As in `distances`, this one pointer vouches for all three decoded kernels.
  if (k.decoded_l2 == nullptr || count < 2) {
    for (std::size_t i = 0; i < count; ++i) out[i] = decoded_distance(scale, min, codes[i]);
    return;
  }
  for (std::size_t start = 0; start < count; start += lanes::kMaxRows) {
    const std::size_t c = std::min(lanes::kMaxRows, count - start);
    const std::uint8_t* const* r = codes + start;
    float* o = out + start;
    switch (metric_) {
      case DistanceMetric::L2:
        k.decoded_l2(q, scale, min, r, c, n, o, nullptr);
        break;
      case DistanceMetric::InnerProduct:
        k.decoded_dot(q, scale, min, r, c, n, o, nullptr);
        for (std::size_t i = 0; i < c; ++i) o[i] = -o[i];
        break;
      case DistanceMetric::Cosine: {
        float norms[lanes::kMaxRows];
        k.decoded_dot_norm(q, scale, min, r, c, n, o, norms);
        for (std::size_t i = 0; i < c; ++i) o[i] = cosine_from_parts(o[i], query_norm_sq_, norms[i]);
        break;
      }
    }
  }
}

// `stride` counts floats between row starts, so rows may sit inside wider records: with stride
// 128, row 2 starts at float 256. Only the first n floats of each are read.
void squared_l2_to_rows(const float* query, std::size_t n, const float* rows, std::size_t count,
                        std::size_t stride, float* out) {
  const lanes::Kernels& k = kernels();
  if (k.l2 == nullptr || count < 2) {
    for (std::size_t i = 0; i < count; ++i) out[i] = l2_sum(query, rows + i * stride, n);
    return;
  }
  const float* ptrs[lanes::kMaxRows];
  for (std::size_t start = 0; start < count; start += lanes::kMaxRows) {
    const std::size_t c = std::min(lanes::kMaxRows, count - start);
    for (std::size_t i = 0; i < c; ++i) ptrs[i] = rows + (start + i) * stride;
    k.l2(query, ptrs, c, n, out + start);
  }
}

// Component j of vector i lies at `columns[j * count + i]`, so one component of all vectors is
// contiguous. With count 256, component 2 of vector 5 is at 517.
void squared_l2_to_columns(const float* query, std::size_t n, const float* columns, std::size_t count,
                           float* out) {
  if (const auto f = kernels().l2_columns) return f(query, n, columns, count, out);
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      const float d = query[j] - columns[j * count + i];
      sum = sum + d * d;
    }
    out[i] = sum;
  }
}

// Fills 256 entries, one per possible code byte. For L2 with q 1, scale 0.5 and min 0, code 4
// decodes to 2 and its entry is 1. Product entries are not negated.
void scalar_quantizer_table_row(bool l2, float q, float scale, float min, float* out) {
  const lanes::Kernels& k = kernels();
  if (const auto f = l2 ? k.sq_l2_row : k.sq_product_row) return f(q, scale, min, out);
  for (int c = 0; c < 256; ++c) {
    const float v = static_cast<float>(c) * scale + min;
    if (l2) {
      const float d = q - v;
      out[c] = d * d;
    } else {
      out[c] = v * q;
    }
  }
}

// Uses the column layout of `squared_l2_to_columns` and writes plain dot products; a caller that
// wants a distance must negate them.
void dot_to_columns(const float* query, std::size_t n, const float* columns, std::size_t count, float* out) {
  if (const auto f = kernels().dot_columns) return f(query, n, columns, count, out);
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < n; ++j) sum = sum + query[j] * columns[j * count + i];
    out[i] = sum;
  }
}

}  // namespace zududor::engine::vector
