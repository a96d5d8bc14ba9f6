/*
 * Packs ids and float vectors into one string behind an entry count that is filled in last, and
 * reads them back by slot arithmetic. Loading compares the length with count and dimension once.
 * The slot reads rely on that check and assert only the slot number.
 */
#include "engine/vector/vector_sst/vector_block.h"

#include <fmt/format.h>

#include <cassert>
#include <cstring>

#include "util/coding.h"

namespace zududor::engine::vector::vector_sst {

void VectorBlockBuilder::add(std::uint64_t id, std::span<const float> vector) {
  assert(vector.size() == dim_);
  coding::put_fixed64(payload_, id);
  payload_.append(reinterpret_cast<const char*>(vector.data()), vector.size_bytes());
  ++count_;
}

std::string VectorBlockBuilder::finish() && {
  // Fills the four bytes the constructor reserved at the front.
  coding::encode_fixed32(payload_.data(), count_);
  return std::move(payload_);
}

Result<VectorBlock> VectorBlock::from_bytes(std::string bytes, std::uint32_t dim) {
  if (bytes.size() < 4) return fail(DBError::corruption("vector block too small"));
  const std::uint32_t count = coding::decode_fixed32(bytes.data());
  using u128 = unsigned __int128;
  // Count 2 and dimension 3 need 4 + 2 * (8 + 12) = 44 bytes.
  const u128 expected = 4 + u128{count} * (8 + 4 * u128{dim});
  if (bytes.size() < expected) {
    return fail(DBError::corruption(fmt::format("vector block truncated: expected {} bytes, got {}", expected, bytes.size())));
  }
  return VectorBlock(std::move(bytes), dim, count);
}

std::size_t VectorBlock::entry_offset(std::uint32_t slot) const {
  assert(slot < count_);
  return 4 + std::size_t{slot} * (8 + 4 * std::size_t{dim_});
}

std::uint64_t VectorBlock::id_at(std::uint32_t slot) const {
  return coding::decode_fixed64(bytes_.data() + entry_offset(slot));
}

std::pair<std::uint64_t, std::vector<float>> VectorBlock::entry(std::uint32_t slot) const {
  const char* p = bytes_.data() + entry_offset(slot);
  std::vector<float> vector(dim_);
  // Entries start at byte 4, so the floats are copied bytewise instead of being read through a
  // possibly misaligned pointer.
  if (dim_ > 0) std::memcpy(vector.data(), p + 8, vector.size() * sizeof(float));
  return {coding::decode_fixed64(p), std::move(vector)};
}

}  // namespace zududor::engine::vector::vector_sst
