/*
 * Validates a block's restart array and decodes entries whose lengths do not fit the inline fast
 * path. The constructor relies on parse_restart_count having accepted the same contents.
 */
#include "engine/sst/block/decoded_block.h"

namespace zududor::engine::sst::block {

Result<std::uint32_t> DecodedBlock::parse_restart_count(std::string_view contents) {
  if (contents.size() < 4) return fail(DBError::corruption("block too small"));
  const std::uint32_t count = coding::decode_fixed32(contents.data() + contents.size() - 4);
  // Computed in 64 bits: a count of 2^30 times 4 would wrap to 0 in 32 bits and pass.
  if (4 * static_cast<std::uint64_t>(count) + 4 > contents.size()) {
    return fail(DBError::corruption("bad restart array"));
  }
  return count;
}

// An unchecked count could make the subtraction for entries_end_ wrap around.
DecodedBlock::DecodedBlock(BlockBytes contents, std::uint32_t restart_count)
    : owner_(std::move(contents.owner)),
      data_(contents.data),
      restart_count_(restart_count),
      entries_end_(data_.size() - 4 - 4 * static_cast<std::size_t>(restart_count)) {}

// Needs offset < entries_end_, which decode_entry has checked. Each varint read shortens `in`, so
// available - in.size() is the header length: 4 for lengths 0, 10 and 300.
std::optional<DecodedBlock::Entry> DecodedBlock::decode_entry_slow(std::size_t offset) const {
  const char* p = data_.data() + offset;
  const std::size_t available = entries_end_ - offset;
  std::string_view in(p, available);
  const auto shared = coding::get_varint32(in);
  if (!shared) return std::nullopt;
  const auto non_shared = coding::get_varint32(in);
  if (!non_shared) return std::nullopt;
  const auto value_len = coding::get_varint32(in);
  if (!value_len) return std::nullopt;
  return make_entry(p, offset, available, available - in.size(), *shared, *non_shared, *value_len);
}

DBError malformed_block_entry() { return DBError::corruption("malformed block entry"); }

}  // namespace zududor::engine::sst::block
