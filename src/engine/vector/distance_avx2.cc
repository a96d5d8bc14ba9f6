// AVX2 row-parallel kernels (see distance_lanes.h). The build compiles this file with -mavx2, so
// it includes nothing but the intrinsics header: no inline function of a shared header may be
// instantiated here and then picked by the linker for a CPU without AVX2. Its kernels run only
// after a CPU check.
#include <immintrin.h>

#include <cstddef>

#include "engine/vector/distance_lanes.h"

namespace zududor::engine::vector::lanes {
namespace {

enum class Kind { L2, Dot, DotNorm };

// How far ahead of the components being summed run() fetches each row: four cache lines.
constexpr std::size_t kAheadFloats = 64;

// Components [j, j+4) of rows r[0..7]: out[c] holds component j+c of rows 0..7, lane i = row i.
inline void load_transpose4(const float* const* r, std::size_t j, __m256* out) {
  const __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[0] + j)), _mm_loadu_ps(r[4] + j), 1);
  const __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[1] + j)), _mm_loadu_ps(r[5] + j), 1);
  const __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[2] + j)), _mm_loadu_ps(r[6] + j), 1);
  const __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[3] + j)), _mm_loadu_ps(r[7] + j), 1);
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1);
  const __m256 t1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 t2 = _mm256_unpacklo_ps(a2, a3);
  const __m256 t3 = _mm256_unpackhi_ps(a2, a3);
  out[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  out[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  out[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  out[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

template <Kind K>
inline void step(__m256& acc, __m256& norm, __m256 row, __m256 q) {
  if constexpr (K == Kind::L2) {
    const __m256 d = _mm256_sub_ps(q, row);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  } else {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(q, row));
    if constexpr (K == Kind::DotNorm) norm = _mm256_add_ps(norm, _mm256_mul_ps(row, row));
  }
}

template <Kind K>
inline void step_scalar(float& acc, float& norm, float row, float q) {
  if constexpr (K == Kind::L2) {
    const float d = q - row;
    acc = acc + d * d;
  } else {
    acc = acc + q * row;
    if constexpr (K == Kind::DotNorm) norm = norm + row * row;
  }
}

// Evaluates Groups groups of 8 rows side by side; the groups are independent dependency chains,
// which keeps the adders busy while each lane's sum stays strictly sequential. Four components at
// a time, fully unrolled, so that the transposed values stay in registers.
template <Kind K, int Groups>
void run(const float* q, const float* const* r, std::size_t n, float* acc_out, float* norm_out) {
  __m256 acc[Groups];
  __m256 norm[Groups];
#pragma GCC unroll 4
  for (int g = 0; g < Groups; ++g) acc[g] = norm[g] = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    if (j % 16 == 0 && j + kAheadFloats < n) {
      // Rows read side by side are many short streams at once, which the hardware prefetcher is
      // slow to follow: ask for each row's line a few lines ahead as a new line begins.
      for (int i = 0; i < 8 * Groups; ++i) _mm_prefetch(reinterpret_cast<const char*>(r[i] + j + kAheadFloats), _MM_HINT_T0);
    }
    __m256 t[Groups][4];
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) load_transpose4(r + 8 * g, j, t[g]);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m256 qv = _mm256_broadcast_ss(q + j + c);
#pragma GCC unroll 4
      for (int g = 0; g < Groups; ++g) step<K>(acc[g], norm[g], t[g][c], qv);
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < Groups; ++g) {
    _mm256_storeu_ps(acc_out + 8 * g, acc[g]);
    _mm256_storeu_ps(norm_out + 8 * g, norm[g]);
  }
  // The last n % 4 components, lane by lane in the same order.
  for (; j < n; ++j) {
    for (int i = 0; i < 8 * Groups; ++i) step_scalar<K>(acc_out[i], norm_out[i], r[i][j], q[j]);
  }
}

// Byte k of every 32-bit lane, zero-extended to the lane.
inline __m256i byte_of_words(__m256i w, int k) {
  const char z = static_cast<char>(0x80);  // shuffle_epi8 writes zero for a set top bit
  const char b0 = static_cast<char>(k), b1 = static_cast<char>(k + 4), b2 = static_cast<char>(k + 8),
             b3 = static_cast<char>(k + 12);
  const __m256i mask = _mm256_setr_epi8(b0, z, z, z, b1, z, z, z, b2, z, z, z, b3, z, z, z,  //
                                        b0, z, z, z, b1, z, z, z, b2, z, z, z, b3, z, z, z);
  return _mm256_shuffle_epi8(w, mask);
}

// As run, over rows decoded from scalar-quantizer codes: component j of row i is
// codes[i][j] · scale[j] + min[j]. Sixteen code bytes of each row are loaded at a time and
// transposed as four words (the float transpose moves bits unchanged), so that word k of a lane
// holds components j + 4k .. j + 4k + 3 of that lane's row.
template <Kind K, int Groups>
void run_decoded(const float* q, const float* scale, const float* min, const unsigned char* const* r, std::size_t n,
                 float* acc_out, float* norm_out) {
  __m256 acc[Groups];
  __m256 norm[Groups];
#pragma GCC unroll 4
  for (int g = 0; g < Groups; ++g) acc[g] = norm[g] = _mm256_setzero_ps();
  const float* rows[8 * Groups];
  for (int i = 0; i < 8 * Groups; ++i) rows[i] = reinterpret_cast<const float*>(r[i]);
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256 words[Groups][4];
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) load_transpose4(rows + 8 * g, 0, words[g]);
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) {
      for (int i = 0; i < 8; ++i) rows[8 * g + i] += 4;
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 4
      for (int b = 0; b < 4; ++b) {
        const std::size_t c = j + 4 * k + b;
        const __m256 qv = _mm256_broadcast_ss(q + c);
        const __m256 sv = _mm256_broadcast_ss(scale + c);
        const __m256 mv = _mm256_broadcast_ss(min + c);
#pragma GCC unroll 4
        for (int g = 0; g < Groups; ++g) {
          const __m256i code = byte_of_words(_mm256_castps_si256(words[g][k]), b);
          const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(code), sv), mv);
          step<K>(acc[g], norm[g], v, qv);
        }
      }
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < Groups; ++g) {
    _mm256_storeu_ps(acc_out + 8 * g, acc[g]);
    _mm256_storeu_ps(norm_out + 8 * g, norm[g]);
  }
  for (; j < n; ++j) {
    for (int i = 0; i < 8 * Groups; ++i) {
      const float v = static_cast<float>(r[i][j]) * scale[j] + min[j];
      step_scalar<K>(acc_out[i], norm_out[i], v, q[j]);
    }
  }
}

template <Kind K>
void dispatch_decoded(const float* q, const float* scale, const float* min, const unsigned char* const* rows,
                      std::size_t count, std::size_t n, float* acc, float* norm) {
  const unsigned char* r[kMaxRows];
  for (std::size_t i = 0; i < kMaxRows; ++i) r[i] = rows[i < count ? i : 0];
  float acc_buf[kMaxRows];
  float norm_buf[kMaxRows];
  if (count > 8) {
    run_decoded<K, 2>(q, scale, min, r, n, acc_buf, norm_buf);
  } else {
    run_decoded<K, 1>(q, scale, min, r, n, acc_buf, norm_buf);
  }
  for (std::size_t i = 0; i < count; ++i) {
    acc[i] = acc_buf[i];
    if (norm != nullptr) norm[i] = norm_buf[i];
  }
}

void decoded_l2(const float* q, const float* scale, const float* min, const unsigned char* const* rows,
                std::size_t count, std::size_t n, float* acc, float*) {
  dispatch_decoded<Kind::L2>(q, scale, min, rows, count, n, acc, nullptr);
}
void decoded_dot(const float* q, const float* scale, const float* min, const unsigned char* const* rows,
                 std::size_t count, std::size_t n, float* acc, float*) {
  dispatch_decoded<Kind::Dot>(q, scale, min, rows, count, n, acc, nullptr);
}
void decoded_dot_norm(const float* q, const float* scale, const float* min, const unsigned char* const* rows,
                      std::size_t count, std::size_t n, float* acc, float* norm) {
  dispatch_decoded<Kind::DotNorm>(q, scale, min, rows, count, n, acc, norm);
}

template <Kind K>
void dispatch(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* acc,
              float* norm) {
  // Unused lanes repeat row 0; their results are computed and dropped.
  const float* r[kMaxRows];
  for (std::size_t i = 0; i < kMaxRows; ++i) r[i] = rows[i < count ? i : 0];
  float acc_buf[kMaxRows];
  float norm_buf[kMaxRows];
  if (count > 8) {
    run<K, 2>(q, r, n, acc_buf, norm_buf);
  } else {
    run<K, 1>(q, r, n, acc_buf, norm_buf);
  }
  for (std::size_t i = 0; i < count; ++i) {
    acc[i] = acc_buf[i];
    if (norm != nullptr) norm[i] = norm_buf[i];
  }
}

void l2(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out) {
  dispatch<Kind::L2>(q, rows, count, n, out, nullptr);
}
void dot(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out) {
  dispatch<Kind::Dot>(q, rows, count, n, out, nullptr);
}
void dot_norm(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* d,
              float* norm) {
  dispatch<Kind::DotNorm>(q, rows, count, n, d, norm);
}

// Row i's sum lives in lane i % 8 of accumulator i / 8: rows side by side, each summed over its
// components in order, exactly as the scalar kernels do.
template <Kind K>
void columns(const float* q, std::size_t n, const float* cols, std::size_t count, float* out) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256 acc = _mm256_setzero_ps();
    __m256 unused = acc;
    for (std::size_t j = 0; j < n; ++j) {
      step<K>(acc, unused, _mm256_loadu_ps(cols + j * count + i), _mm256_broadcast_ss(q + j));
    }
    _mm256_storeu_ps(out + i, acc);
  }
  for (; i < count; ++i) {
    float acc = 0.0f;
    float unused = 0.0f;
    for (std::size_t j = 0; j < n; ++j) step_scalar<K>(acc, unused, cols[j * count + i], q[j]);
    out[i] = acc;
  }
}

void l2_columns(const float* q, std::size_t n, const float* cols, std::size_t count, float* out) {
  columns<Kind::L2>(q, n, cols, count, out);
}
void dot_columns(const float* q, std::size_t n, const float* cols, std::size_t count, float* out) {
  columns<Kind::Dot>(q, n, cols, count, out);
}

template <bool L2>
void sq_row(float q, float scale, float min, float* out) {
  const __m256 qv = _mm256_set1_ps(q);
  const __m256 sv = _mm256_set1_ps(scale);
  const __m256 mv = _mm256_set1_ps(min);
  __m256 c = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 eight = _mm256_set1_ps(8.0f);
  for (int i = 0; i < 256; i += 8) {
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(c, sv), mv);
    if constexpr (L2) {
      const __m256 d = _mm256_sub_ps(qv, v);
      _mm256_storeu_ps(out + i, _mm256_mul_ps(d, d));
    } else {
      _mm256_storeu_ps(out + i, _mm256_mul_ps(v, qv));
    }
    c = _mm256_add_ps(c, eight);
  }
}

void sq_l2_row(float q, float scale, float min, float* out) { sq_row<true>(q, scale, min, out); }
void sq_product_row(float q, float scale, float min, float* out) { sq_row<false>(q, scale, min, out); }

}  // namespace

Kernels avx2_kernels() {
  return {&l2,         &dot,         &dot_norm,  &decoded_l2,    &decoded_dot,
          &decoded_dot_norm, &l2_columns, &dot_columns, &sq_l2_row, &sq_product_row};
}

}  // namespace zududor::engine::vector::lanes
