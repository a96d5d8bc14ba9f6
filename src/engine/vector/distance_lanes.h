// Row-parallel distance sums: several rows against one query, one SIMD lane per row.
//
// Each lane accumulates its row exactly as the scalar kernels do (one running sum in component
// order, multiply then add, no fused multiply-add), so the results are bit-identical to them.
// Internal to the distance module; callers use QueryDistance and squared_l2_to_rows.
#pragma once

#include <cstddef>

namespace zududor::engine::vector::lanes {

// The largest number of rows one call evaluates.
inline constexpr std::size_t kMaxRows = 16;

// For i < count (1 <= count <= kMaxRows), over components 0 .. n-1 of query q and rows[i]:
//   l2:       out[i]  = Σ (q_j - r_j)²
//   dot:      out[i]  = Σ q_j · r_j
//   dot_norm: dot[i]  = Σ q_j · r_j and norm[i] = Σ r_j · r_j
using L2Fn = void (*)(const float* q, const float* const* rows, std::size_t count, std::size_t n, float* out);
using DotNormFn = void (*)(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                           float* dot, float* norm);

// Column form, for rows stored transposed: cols[j·count + i] is component j of row i.
//   l2_columns:  out[i] = Σ_j (q_j - r_ij)²      dot_columns: out[i] = Σ_j q_j · r_ij
using ColumnsFn = void (*)(const float* q, std::size_t n, const float* cols, std::size_t count, float* out);

// One dimension of a scalar-quantizer table: with v_c = c · scale + min for c = 0 .. 255,
//   sq_l2_row:      out[c] = (q - v_c)²         sq_product_row: out[c] = v_c · q
using SqRowFn = void (*)(float q, float scale, float min, float* out);

// Rows given as scalar-quantizer codes, decoded on the fly: the value of row i in component j is
// v_ij = codes[i][j] · scale[j] + min[j] (multiply, then add). The kernels then compute what l2,
// dot and dot_norm compute on the decoded rows.
using DecodedFn = void (*)(const float* q, const float* scale, const float* min, const unsigned char* const* codes,
                           std::size_t count, std::size_t n, float* acc, float* norm);

struct Kernels {
  L2Fn l2;
  L2Fn dot;
  DotNormFn dot_norm;
  DecodedFn decoded_l2;
  DecodedFn decoded_dot;
  DecodedFn decoded_dot_norm;
  ColumnsFn l2_columns;
  ColumnsFn dot_columns;
  SqRowFn sq_l2_row;
  SqRowFn sq_product_row;
};

// The AVX2 kernels. Call only after checking that the CPU supports AVX2.
Kernels avx2_kernels();

}  // namespace zududor::engine::vector::lanes
