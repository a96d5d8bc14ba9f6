// TableBuilder: writes one SST file from internal keys given in internal-key order.
//
// File layout: data blocks (compressed with the table's compression), then the filter block
// (with a filter builder: one filter per 2 KiB range of data block offsets), the properties block, the metaindex block and the index block (all
// stored uncompressed), each block followed by its 5-byte trailer, and the 48-byte footer.
// A data block is cut right after the entry that brings buffer length + 4 x restart points to
// the block size. The index block holds, per data block, its last key and its handle.
//
// finish() writes the remaining blocks and the footer, then syncs and closes the file; it
// returns the file's metadata only when all of that succeeded, so a FileMetaData always
// describes a complete file whose contents are on disk. Syncing the directory that holds the
// new file (once for all the files of a flush or compaction) is the caller's step before it
// records the file. Any write or compression failure leaves the builder
// failed: every later call returns the same error and the caller abandons the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sst/block/block.h"
#include "engine/sst/block/filter_block_builder.h"
#include "engine/sst/block/metaindex_block.h"
#include "engine/sst/file_writer.h"
#include "engine/sst/format.h"
#include "engine/version/file_meta.h"
#include "error/db_error.h"
#include "util/options.h"

namespace zududor::engine::sst {

// The properties block: u32 0, varint entry count, four varints 0, two empty length-prefixed
// strings. Nothing reads it back.
struct TableProperties {
  std::uint64_t num_entries = 0;

  std::string encode() const;
};

class TableBuilder {
 public:
  TableBuilder(std::uint64_t file_number, std::unique_ptr<BufferedFileWriter> writer, std::uint64_t block_size,
               std::uint32_t restart_interval, std::optional<block::FilterBlockBuilder> filter,
               util::CompressionType compression);

  // Adds an entry whose key must be strictly greater than the previous key in internal-key
  // order; otherwise logs the two keys and returns InvalidKeyOrder "Keys must be added in
  // order", leaving the builder unchanged.
  Status add(std::string_view key, std::string_view value);
  // Adds without the order check, for sources that are ordered already (memtable flushes).
  Status add_unchecked(std::string_view key, std::string_view value);

  // Completes, syncs and closes the file. EmptyTable "smallest key is none" when no key was
  // added. The builder is spent afterwards, whatever the outcome.
  Result<version::FileMetaData> finish() &&;

  std::uint64_t file_number() const { return file_number_; }
  std::uint64_t num_entries() const { return properties_.num_entries + data_block_.num_entries(); }
  // Bytes written so far plus the data block being built: where compaction cuts its outputs.
  std::uint64_t estimated_file_size() const { return offset_ + data_block_.buffer_size(); }

 private:
  Status flush_data_block();
  Result<BlockHandle> write_block_with_trailer(std::string_view contents, util::CompressionType compression);
  std::string_view last_key() const;
  // Records `error` as the builder's failure and returns it.
  std::unexpected<DBError> fail_with(DBError error);

  std::uint64_t file_number_;
  std::unique_ptr<BufferedFileWriter> writer_;
  std::uint64_t offset_ = 0;
  std::uint64_t block_size_;
  util::CompressionType compression_;
  block::BlockBuilder data_block_;
  block::BlockBuilder index_block_;
  block::MetaIndexBlockBuilder metaindex_block_;
  std::optional<block::FilterBlockBuilder> filter_;
  // The index entry of the last written data block, added once the next block is written (or
  // at finish).
  std::optional<std::string> pending_index_key_;
  BlockHandle pending_index_handle_;
  std::optional<std::string> smallest_key_;
  // The last key added, copied when a data block is cut; while the data block holds entries,
  // its own last key is newer.
  std::optional<std::string> last_added_key_;
  TableProperties properties_;
  std::string compression_scratch_;
  std::string handle_scratch_;
  Status status_;  // the first failure; the builder is unusable once it is set
};

}  // namespace zududor::engine::sst
