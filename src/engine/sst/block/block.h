// BlockBuilder: writes the prefix-compressed key/value block shared by data, index and
// metaindex blocks.
//
// Layout: entries back to back, then the restart array (u32 little-endian offsets of the
// restart entries, the first always 0), then the restart count (u32). Entry: varint shared,
// varint non_shared, varint value_len, key[shared..], value. A restart entry has shared = 0 so
// a reader can start decoding there; every `restart_interval`-th entry is one. The builder does
// not check key order: its callers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::engine::sst::block {

class BlockBuilder {
 public:
  // Data blocks use the column family's restart interval (16 by default), index and metaindex
  // blocks 1. An interval of 0 is taken as 1.
  explicit BlockBuilder(std::uint32_t restart_interval);

  void add(std::string_view key, std::string_view value);

  // Appends the restart array and count and returns the finished block. The view stays valid
  // until reset(); the builder accepts no entries before reset().
  std::string_view finish();

  // Empties the builder in place, keeping its buffers' capacity.
  void reset();

  bool empty() const { return num_entries_ == 0; }
  std::size_t buffer_size() const { return buffer_.size(); }
  std::size_t restart_count() const { return restarts_.size(); }
  std::uint64_t num_entries() const { return num_entries_; }
  // The key of the last added entry (empty before the first).
  std::string_view last_key() const { return last_key_; }

 private:
  std::string buffer_;
  std::vector<std::uint32_t> restarts_;
  std::string last_key_;
  std::uint32_t restart_interval_;
  std::uint32_t counter_ = 0;
  std::uint64_t num_entries_ = 0;
};

}  // namespace zududor::engine::sst::block
