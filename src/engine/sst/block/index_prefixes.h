// IndexPrefixes: a search aid kept beside a table's index block, so that a point lookup finds
// its data block without decoding (and missing the cache on) a dozen index entries.
//
// Every user key of an index block starts with the prefix its first and last entries share.
// The aid holds, per entry, the 8 bytes that follow that prefix, zero-padded and packed big-
// endian into one integer: comparing two packed values compares those bytes as strings, and a
// difference there decides the order of the whole user keys. The packed array (8 bytes per
// data block) is binary-searched; only entries whose packed value equals the target's need
// their full keys compared. It lives in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sst/block/index_block.h"

namespace zududor::engine::sst::block {

class IndexPrefixes {
 public:
  // The aid for `index`; nothing when an entry cannot be decoded as a restart entry (the
  // caller then searches the block itself and reports what it finds).
  static std::optional<IndexPrefixes> build(const IndexBlock& index);

  // The entries [first, last) whose user keys may equal `user_key`: every entry before first
  // has a smaller user key, every entry from last on a greater one.
  std::pair<std::uint32_t, std::uint32_t> candidates(std::string_view user_key) const;

 private:
  IndexPrefixes(std::string common, std::vector<std::uint64_t> packed)
      : common_(std::move(common)), packed_(std::move(packed)) {}

  std::string common_;
  std::vector<std::uint64_t> packed_;
};

}  // namespace zududor::engine::sst::block
