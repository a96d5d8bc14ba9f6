// DecodedBlock: a block read back into memory (after decompression), with its restart array.
//
// Data, index and metaindex blocks share this layout and decoding; DataBlock, IndexBlock and
// MetaIndexBlock add their own operations. A decoded block is immutable and shared by
// reference count between the block cache, readers and iterators. Its bytes are either its own
// or a view into the mapped file they were read from, which the block then keeps mapped.
//
// Decoding never trusts a stored length: every entry is checked against the end of the entry
// area before its bytes are touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "util/coding.h"

namespace zududor::engine::sst::block {

// The contents of a block and whatever keeps them valid: a string of their own, or the file
// mapping they lie in.
struct BlockBytes {
  std::string_view data;
  std::shared_ptr<const void> owner;

  static BlockBytes owned(std::string contents) {
    auto string = std::make_shared<const std::string>(std::move(contents));
    return BlockBytes{*string, std::move(string)};
  }
};

class DecodedBlock {
 public:
  // One stored entry; its full key is the previous key's first `shared` bytes + key_suffix.
  struct Entry {
    std::uint32_t shared = 0;
    std::string_view key_suffix;
    std::string_view value;
    std::size_t next = 0;  // offset of the following entry
  };

  // The whole block as stored (after decompression), restart array and count included.
  std::string_view data() const { return data_; }
  // What the block costs in a cache: the length of its contents.
  std::size_t charge() const { return data_.size(); }
  std::uint32_t restart_count() const { return restart_count_; }
  // Offset of restart point i (i < restart_count()), as stored; not checked.
  std::size_t restart_offset(std::uint32_t i) const {
    return coding::decode_fixed32(data_.data() + entries_end_ + 4 * static_cast<std::size_t>(i));
  }
  // No entries: no restart points, or nothing before the restart array (the block a builder
  // finishes without entries).
  bool empty() const { return restart_count_ == 0 || entries_end_ == 0; }
  // Offset where the entries end and the restart array begins.
  std::size_t entries_end() const { return entries_end_; }

  // Decodes the entry at `offset`. nullopt when the entry is malformed: the offset is at or past
  // entries_end(), a length varint is cut off or longer than 5 bytes, or the key suffix or value
  // runs past entries_end().
  std::optional<Entry> decode_entry(std::size_t offset) const {
    if (offset >= entries_end_) return std::nullopt;
    const char* p = data_.data() + offset;
    const std::size_t available = entries_end_ - offset;
    const auto b0 = static_cast<std::uint8_t>(p[0]);
    if (available >= 3 && ((b0 | static_cast<std::uint8_t>(p[1]) | static_cast<std::uint8_t>(p[2])) & 0x80) == 0) {
      // Common case: all three lengths below 128 take one byte each.
      return make_entry(p, offset, available, 3, b0, static_cast<std::uint8_t>(p[1]), static_cast<std::uint8_t>(p[2]));
    }
    return decode_entry_slow(offset);
  }

 protected:
  // Checks the restart array of `contents`: Corruption "block too small" below 4 bytes, "bad
  // restart array" when 4 x count + 4 exceeds the length. Returns the restart count.
  static Result<std::uint32_t> parse_restart_count(std::string_view contents);
  DecodedBlock(BlockBytes contents, std::uint32_t restart_count);

 private:
  static std::optional<Entry> make_entry(const char* p, std::size_t offset, std::size_t available, std::size_t header,
                                         std::uint32_t shared, std::uint32_t non_shared, std::uint32_t value_len) {
    if (static_cast<std::uint64_t>(non_shared) + value_len > available - header) return std::nullopt;
    return Entry{shared, std::string_view(p + header, non_shared), std::string_view(p + header + non_shared, value_len),
                 offset + header + non_shared + value_len};
  }
  std::optional<Entry> decode_entry_slow(std::size_t offset) const;

  std::shared_ptr<const void> owner_;
  std::string_view data_;
  std::uint32_t restart_count_;
  std::size_t entries_end_;
};

// The error every reader of block entries reports for a malformed entry.
DBError malformed_block_entry();

}  // namespace zududor::engine::sst::block
