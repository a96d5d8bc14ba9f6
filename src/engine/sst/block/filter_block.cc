/*
 * Cuts the filter for a data block out of a stored filter block and asks a policy about a key.
 * from_bytes reads the trailer once; a lookup then shifts the block offset into a filter index and
 * takes the bytes between two neighbouring offset values.
 */
#include "engine/sst/block/filter_block.h"

#include "util/coding.h"

namespace zududor::engine::sst::block {

Result<FilterBlock> FilterBlock::from_bytes(std::string contents) {
  if (contents.size() <= 4) return fail(DBError::corruption("filter block too small"));
  const auto base_lg = static_cast<std::uint8_t>(contents.back());
  const std::size_t array_offset = coding::decode_fixed32(contents.data() + contents.size() - 5);
  // Leaves out only the base_lg byte, so the array offset counts as the final value and serves as
  // the last filter's limit.
  const std::size_t values_end = contents.size() - 1;
  const std::size_t count = array_offset <= values_end ? (values_end - array_offset) / 4 : 0;
  return FilterBlock(std::move(contents), array_offset, count, base_lg);
}

std::uint32_t FilterBlock::offset_value(std::size_t i) const {
  return coding::decode_fixed32(data_.data() + array_offset_ + 4 * i);
}

std::string_view FilterBlock::filter_for(std::uint64_t block_offset) const {
  // Shifting a 64-bit value by 64 or more is undefined, and base_lg comes from a stored byte.
  const std::uint64_t index = base_lg_ < 64 ? block_offset >> base_lg_ : 0;
  // Two filters give three values, so index 1 is the last with a limit; testing the count first
  // keeps the subtraction from wrapping.
  if (offset_count_ < 2 || index > offset_count_ - 2) return {};  // no filter covers this block
  const std::uint32_t start = offset_value(index);
  const std::uint32_t limit = offset_value(index + 1);
  if (start > limit || limit > array_offset_) return {};
  return std::string_view(data_).substr(start, limit - start);
}

bool FilterBlock::may_contain(const util::FilterPolicy& policy, std::uint64_t block_offset, std::string_view user_key) const {
  const std::string_view filter = filter_for(block_offset);
  return filter.empty() || policy.may_match(user_key, filter);
}

}  // namespace zududor::engine::sst::block
