// IndexPrefixes: a search aid kept beside a table's index block, so that a point lookup finds
// its data block, and the filter that covers it, without decoding (and missing the cache on) a
// dozen index entries.
//
// Every user key of an index block starts with the prefix its first and last entries share.
// The aid holds, per entry, the 8 bytes that follow that prefix, zero-padded and packed big-
// endian into one integer: comparing two packed values compares those bytes as strings, and a
// difference there decides the order of the whole user keys. Only entries whose packed value
// equals the target's need their full keys compared.
//
// The packed values sit beside each entry's block handle and filter range, in groups of 32
// entries (768 bytes), and a separate array holds the last packed value of every group (4 KiB
// for a table of 16k blocks). A lookup searches that small array, which stays in the cache,
// then one group, and reads its block's place and filter from the entry it lands on: a couple
// of pages instead of the dozen a search over the packed values, the index block's restart
// array and entries, and the filter block's offset array would touch. It lives in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sst/block/filter_block.h"
#include "engine/sst/block/index_block.h"

namespace zududor::engine::sst::block {

// Where a data block is stored and the bytes of the filter that covers it (empty when no
// filter does, or when the aid was built without a filter block).
struct BlockLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string_view filter;
};

class IndexPrefixes {
 public:
  // The aid for `index` and, when given, its table's `filter` (whose bytes must outlive the
  // aid). Nothing when an entry cannot be decoded as a restart entry with a block handle, when
  // the keys are out of order, or when a block lies beyond 4 GiB (the caller then searches the
  // block itself and reports what it finds).
  static std::optional<IndexPrefixes> build(const IndexBlock& index, const FilterBlock* filter);

  // The entries [first, last) whose user keys may equal `user_key`: every entry before first
  // has a smaller user key, every entry from last on a greater one.
  std::pair<std::uint32_t, std::uint32_t> candidates(std::string_view user_key) const;

  // The block of entry i (i below the index's entry count) and its filter.
  BlockLocation location(std::uint32_t i) const {
    const Entry& entry = entries_[i];
    return {entry.offset, entry.size, filters_.substr(entry.filter_begin, entry.filter_size)};
  }

 private:
  static constexpr std::uint32_t kGroup = 32;

  struct Entry {
    std::uint64_t packed;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t filter_begin;
    std::uint32_t filter_size;
  };

  IndexPrefixes(std::string common, std::vector<Entry> entries, std::string_view filters);

  // The first entry of group g from which on every entry's packed value is not below `target`
  // (`Strict`: is above it); the group's end when there is none.
  template <bool Strict>
  std::uint32_t bound_in_group(std::uint32_t group, std::uint64_t target) const;

  std::string common_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> group_last_;  // the packed value of each group's last entry
  std::string_view filters_;
};

}  // namespace zududor::engine::sst::block
