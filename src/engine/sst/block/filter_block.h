// FilterBlock: a decoded filter block (layout in filter_block_builder.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "util/filter_policy.h"

namespace zududor::engine::sst::block {

class FilterBlock {
 public:
  // Takes the block over. Corruption "filter block too small" for 4 bytes or fewer. An array
  // offset that points past the end leaves the block without filters.
  static Result<FilterBlock> from_bytes(std::string contents);

  // The u32 values stored from the array offset up to the base_lg byte: the filter offsets
  // followed by the array offset itself (n filters give n + 1 values).
  std::size_t offset_count() const { return offset_count_; }
  std::uint32_t offset_value(std::size_t i) const;
  std::uint8_t base_lg() const { return base_lg_; }
  // The whole block as stored.
  std::string_view data() const { return data_; }

  // The bytes of the filter that covers the data block at `block_offset`, a view into data();
  // empty when no filter covers the block, and when the covering filter's bounds run backwards
  // or past the filters.
  std::string_view filter_for(std::uint64_t block_offset) const;

  // Whether the data block at `block_offset` may hold `user_key`: false only when the filter
  // that covers the block (filter_for) rules the key out; true when filter_for is empty.
  bool may_contain(const util::FilterPolicy& policy, std::uint64_t block_offset, std::string_view user_key) const;

 private:
  FilterBlock(std::string data, std::size_t array_offset, std::size_t offset_count, std::uint8_t base_lg)
      : data_(std::move(data)), array_offset_(array_offset), offset_count_(offset_count), base_lg_(base_lg) {}

  std::string data_;
  std::size_t array_offset_;
  std::size_t offset_count_;
  std::uint8_t base_lg_;
};

}  // namespace zududor::engine::sst::block
