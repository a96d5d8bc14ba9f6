// FilterBlockBuilder: collects the user keys of a table and writes its filter block.
//
// Filter block layout: the filters back to back, one u32 offset per filter, the u32 offset of
// that offset array, and the byte base_lg = 11. Filter i covers the data blocks whose offset
// o has o >> 11 == i, so a lookup consults the filter of the one block it would read.
//
// The table builder announces the offset of every data block before that block's keys
// (start_block). The builder writes one filter per 2 KiB range of data offsets: the keys of
// the blocks that start in range i make filter i, and a range where no block starts gets an
// empty filter (no lookup ever asks for it). A table without keys gets the block
// 00 00 00 00 0B.
//
// Tables written before filters were cut per range hold a single filter at index 0 built
// from every key; readers treat a filter index past the offset array as "no filter", so
// those tables still read correctly (blocks from offset 2048 on are just not filtered).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/filter_policy.h"

namespace zududor::engine::sst::block {

constexpr std::uint8_t kFilterBaseLg = 11;

class FilterBlockBuilder {
 public:
  explicit FilterBlockBuilder(std::shared_ptr<const util::FilterPolicy> policy);

  // A data block starts at `block_offset`: the keys added since the previous call belong to
  // the filters of the ranges before it. Offsets must not decrease.
  void start_block(std::uint64_t block_offset);
  // Called with the user key of every key added to the table, in order.
  void add_key(std::string_view user_key);
  // The filter block. The builder is then empty again.
  std::string finish();

  const util::FilterPolicy& policy() const { return *policy_; }

 private:
  // Closes the filter of the next range from the pending keys (none: an empty filter).
  void generate_filter();

  std::shared_ptr<const util::FilterPolicy> policy_;
  std::string keys_;                   // pending keys, flattened
  std::vector<std::uint32_t> starts_;  // start of each pending key in keys_
  std::vector<std::string_view> views_;  // scratch for create_filter
  std::string filters_;                  // finished filters, back to back
  std::vector<std::uint32_t> offsets_;   // start of each finished filter in filters_
};

}  // namespace zududor::engine::sst::block
