// SstReader: an open SST file. Keeps the index block and the filter in memory, answers point
// lookups by user key, and iterates over all entries.
//
// One reader serves any number of threads without locking: the index block (with its packed
// key prefixes, index_prefixes.h) and the filter are immutable, the file is read through a
// shared read-only mapping, and data blocks are shared through the block cache. Two threads
// that miss on the same block may both read it; the later insertion replaces the earlier one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sst/block/block_cache.h"
#include "engine/sst/block/data_block.h"
#include "engine/sst/block/filter_block.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/block/index_prefixes.h"
#include "engine/sst/file_reader.h"
#include "engine/sst/format.h"
#include "engine/sst/iterator/internal_iter.h"
#include "error/db_error.h"
#include "util/filter_policy.h"

namespace zududor::engine::sst {

// Reads the block stored at (offset, size), checks its trailer and returns its contents: a
// block stored uncompressed is viewed in place in the file's mapping, which the result then
// holds; a compressed one is decompressed into a buffer from `buffers` when given and the codec
// records the length (block_buffers.h), otherwise into a string of its own. Corruption "block
// size overflow: h.size={} + trailer=5" when size + 5 overflows, "block CRC mismatch at offset
// {}: expected 0x{:08x}, got 0x{:08x}" (stored, then computed) on a bad checksum, and the
// decompression errors; Io for read failures, including a block that runs past the end of the
// file (checked before any byte is read).
Result<block::BlockBytes> read_block(const RandomAccessFile& file, std::uint64_t offset, std::uint64_t size,
                                     block::BlockBuffers* buffers = nullptr);
// read_block, with the contents copied into a string of their own.
Result<std::string> read_block_raw(const RandomAccessFile& file, std::uint64_t offset, std::uint64_t size);

// One data block of a table, as its index records it: the user key of its last entry and its
// size in the file.
struct DataBlockEnd {
  std::string user_key;
  std::uint64_t size = 0;
};

class SstReader {
 public:
  // Opens a table: footer, index block and, when a policy is given, the filter block written
  // under that policy's name (without a policy the metaindex is not read). Io for file
  // failures; Corruption "file too short to be an sstable", "bad metaindex handle", "bad index
  // handle", "bad sstable magic number", and the block errors. `block_cache` may be null (no
  // caching).
  static Result<std::shared_ptr<const SstReader>> open(const std::filesystem::path& path, std::uint64_t file_number,
                                                       std::shared_ptr<block::DataBlockCache> block_cache,
                                                       std::shared_ptr<const util::FilterPolicy> filter_policy);

  // The newest version of `user_key` in this table. Reads at most one data block: the first
  // whose index key's user key is not below the target, and none when the target lies beyond
  // the last key or the filter rules it out. A Deleted answer hides older tables. Malformed
  // index or data entries and unreadable blocks are errors, never Absent.
  Result<block::LookupResult> get(std::string_view user_key) const;

  // An iterator over every entry, not yet positioned; it keeps the reader alive.
  static std::unique_ptr<iterator::InternalIterator> iter(std::shared_ptr<const SstReader> reader);

  // The data block at (offset, size), from the block cache or read and then cached.
  Result<std::shared_ptr<const block::DataBlock>> read_data_block_cached(std::uint64_t offset, std::uint64_t size) const;
  // The restart range of the index block to which a seek to the internal key `target` can be
  // narrowed (DataBlockIter::seek_between); the whole block without packed prefixes.
  std::pair<std::uint32_t, std::uint32_t> index_seek_bounds(std::string_view target) const;
  // The data block an index entry's value (an encoded handle) points to; the block function
  // of the table iterator.
  Result<std::shared_ptr<const block::DataBlock>> block_for_index_value(std::string_view value) const;

  // Every data block in file order, read from the index alone. Corruption "index block entry
  // overflow" for an entry that cannot be decoded, and the handle errors.
  Result<std::vector<DataBlockEnd>> data_block_ends() const;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t file_number() const { return file_number_; }
  std::uint64_t file_size() const { return file_.size(); }
  bool has_filter() const { return filter_ != nullptr; }

 private:
  SstReader(std::filesystem::path path, std::uint64_t file_number, RandomAccessFile file,
            std::shared_ptr<const block::IndexBlock> index, std::shared_ptr<block::DataBlockCache> block_cache,
            std::shared_ptr<const block::FilterBlock> filter, std::shared_ptr<const util::FilterPolicy> filter_policy);

  std::filesystem::path path_;
  std::uint64_t file_number_;
  RandomAccessFile file_;
  std::shared_ptr<const block::IndexBlock> index_;
  std::shared_ptr<block::DataBlockCache> block_cache_;
  std::shared_ptr<const block::FilterBlock> filter_;
  std::shared_ptr<const util::FilterPolicy> filter_policy_;
  std::optional<block::IndexPrefixes> prefixes_;  // nothing for an index it cannot decode; views filter_
};

}  // namespace zududor::engine::sst
