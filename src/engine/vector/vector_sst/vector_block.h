// Vector blocks of a vector SST v2 file.
//
// Payload: u32 entry count c, then c entries of (u64 id, dim x f32), entry i at
// 4 + i·(8 + 4·dim). The block does not store its dimension: readers take it from the footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/db_error.h"

namespace zududor::engine::vector::vector_sst {

class VectorBlockBuilder {
 public:
  explicit VectorBlockBuilder(std::uint32_t dim) : dim_(dim) { payload_.assign(4, '\0'); }

  // Appends one entry; the vector must hold exactly dim floats (the writer checks).
  void add(std::uint64_t id, std::span<const float> vector);
  std::uint32_t count() const { return count_; }
  std::uint32_t dim() const { return dim_; }
  // The payload.
  std::string finish() &&;

 private:
  std::uint32_t dim_;
  std::uint32_t count_ = 0;
  std::string payload_;  // count placeholder, then the entries
};

class VectorBlock {
 public:
  // Checks a decompressed payload. Corruption "vector block too small" (under 4 bytes) or
  // "vector block truncated: expected {} bytes, got {}"; a longer payload is accepted. The
  // expected size is computed without overflow: a count and dimension whose product cannot be
  // a size give "vector block truncated" with the exact (128-bit) expectation.
  static Result<VectorBlock> from_bytes(std::string bytes, std::uint32_t dim);

  std::uint32_t count() const { return count_; }
  std::uint32_t dim() const { return dim_; }
  // The payload's length: what the block holds in memory.
  std::size_t byte_size() const { return bytes_.size(); }
  // The id and a copy of the components of the entry at `slot`; slot < count().
  std::pair<std::uint64_t, std::vector<float>> entry(std::uint32_t slot) const;
  std::uint64_t id_at(std::uint32_t slot) const;

 private:
  VectorBlock(std::string bytes, std::uint32_t dim, std::uint32_t count)
      : bytes_(std::move(bytes)), dim_(dim), count_(count) {}
  std::size_t entry_offset(std::uint32_t slot) const;

  std::string bytes_;
  std::uint32_t dim_;
  std::uint32_t count_;
};

}  // namespace zududor::engine::vector::vector_sst
