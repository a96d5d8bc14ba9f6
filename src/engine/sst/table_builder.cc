/*
 * Turns keys that arrive in ascending order into the bytes of one SST file. Both add paths fill
 * the current data block; when it reaches the size limit it is compressed and appended, and its
 * index entry is held back until the next block is written or finish runs. finish flushes the
 * partial block, then writes the remaining blocks in an order where each handle is known before
 * the block or footer that records it. offset_ follows the write position, and status_ makes calls
 * after a recorded failure return at once.
 */
#include "engine/sst/table_builder.h"

#include <fmt/format.h>

#include "engine/mem/internal_key.h"
#include "engine/sst/block/compression.h"
#include "util/coding.h"
#include "util/logging/logging.h"

namespace zududor::engine::sst {

namespace {

constexpr std::string_view kLogTarget = "zududor::engine::sst::table_builder";

// The text of `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  // A bad sequence costs one byte, not its claimed length, so decoding resumes at the very next
  // byte. The truncated pair E2 82 therefore gives two replacement characters: E2 claims three
  // bytes that are not there, and 82 alone is no lead byte.
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t code = 0;
    std::uint32_t min_code = 0;
    if (lead < 0x80) { len = 1; code = lead; }
    else if ((lead & 0xE0) == 0xC0) { len = 2; code = lead & 0x1F; min_code = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { len = 3; code = lead & 0x0F; min_code = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { len = 4; code = lead & 0x07; min_code = 0x10000; }
    // len stays 0 for a stray continuation byte or a lead of 0xF8 and above. The length test comes
    // before the loop so that bytes[i + k] is not read past the end.
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      ok = (c & 0xC0) == 0x80;
      code = (code << 6) | (c & 0x3F);
    }
    // min_code rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach. The last test rejects surrogates, such as ED A0 80, which decodes to 0xD800.
    ok = ok && code >= min_code && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string_view value_type_name(mem::ValueType type) {
  switch (type) {
    case mem::ValueType::Put: return "Put";
    case mem::ValueType::Delete: return "Delete";
    case mem::ValueType::Merge: return "Merge";
    case mem::ValueType::PutWithTTL: return "PutWithTTL";
  }
  // Reached only when the value matches none of the enumerators above.
  return "Put";
}

// "user@sequence:Type", or the decoding error of a key that is not an internal key.
std::string describe_key(std::string_view key) {
  const auto parsed = mem::InternalKey::decode(key);
  if (!parsed) return parsed.error().to_string();
  return fmt::format("{}@{}:{}", utf8_lossy(parsed->user_key), parsed->sequence, value_type_name(parsed->type));
}

}  // namespace

std::string TableProperties::encode() const {
  std::string out;
  coding::put_fixed32(out, 0);
  coding::put_varint64(out, num_entries);
  for (int i = 0; i < 4; ++i) coding::put_varint64(out, 0);
  for (int i = 0; i < 2; ++i) coding::put_length_prefixed(out, {});
  return out;
}

// The index block gets a restart interval of 1, so each of its entries is a restart point, while
// data blocks use the caller's interval.
TableBuilder::TableBuilder(std::uint64_t file_number, std::unique_ptr<BufferedFileWriter> writer,
                           std::uint64_t block_size, std::uint32_t restart_interval,
                           std::optional<block::FilterBlockBuilder> filter, util::CompressionType compression)
    : file_number_(file_number),
      writer_(std::move(writer)),
      block_size_(block_size),
      compression_(compression),
      data_block_(restart_interval),
      index_block_(1),
      filter_(std::move(filter)) {
  handle_scratch_.reserve(kMaxBlockHandleLength);
}

// The error is copied into status_ before it is moved into the return value; the other order would
// store a moved-from error.
std::unexpected<DBError> TableBuilder::fail_with(DBError error) {
  status_ = std::unexpected(error);
  return std::unexpected(std::move(error));
}

// The view points into the data block or last_added_key_, so it holds only until either changes.
// An empty view also stands for "no key yet", which is why add tests for a previous key itself.
std::string_view TableBuilder::last_key() const {
  if (!data_block_.empty()) return data_block_.last_key();
  if (last_added_key_) return *last_added_key_;
  return {};
}

Status TableBuilder::add(std::string_view key, std::string_view value) {
  ZUDUDOR_TRY(status_);
  if (!data_block_.empty() || last_added_key_) {
    const std::string_view prev = last_key();
    // Zero counts as out of order too, so an exact duplicate is refused. The refusal goes through
    // fail, not fail_with: status_ stays good and a later key in order is still accepted.
    if (mem::compare_internal_keys(key, prev) <= 0) {
      LOG_ERROR("[TableBuilder] InvalidKeyOrder: prev={} (raw {} bytes) cur={} (raw {} bytes)", describe_key(prev),
                prev.size(), describe_key(key), key.size());
      return fail(DBError::invalid_key_order("Keys must be added in order"));
    }
  }
  return add_unchecked(key, value);
}

Status TableBuilder::add_unchecked(std::string_view key, std::string_view value) {
  ZUDUDOR_TRY(status_);
  // The filter sees the user key alone, so one probe covers every sequence number of that key.
  if (filter_) filter_->add_key(mem::extract_user_key(key));
  data_block_.add(key, value);
  // Input is ascending, so the first key is the smallest.
  if (!smallest_key_) smallest_key_.emplace(key);
  // With a block size of 4096 and 10 restart points, the block stays open at 4055 buffered bytes
  // (40 + 4055 = 4095) and is cut at 4056.
  if (4 * data_block_.restart_count() + data_block_.buffer_size() < block_size_) return {};
  // Must be set before the flush, which takes the block's index key from it.
  last_added_key_.emplace(key);
  return flush_data_block();
}

// Expects last_added_key_ to hold the last key of the current block; both callers set it first. An
// empty block is a no-op, so no empty block reaches the file.
Status TableBuilder::flush_data_block() {
  if (data_block_.empty()) return {};
  // Read before the reset. num_entries() adds the open block's count to the properties, so the
  // count moves from one to the other here.
  const std::uint64_t entries = data_block_.num_entries();
  ZUDUDOR_ASSIGN_OR_RETURN(const BlockHandle handle, write_block_with_trailer(data_block_.finish(), compression_));
  data_block_.reset();
  // The next block starts here: the keys so far belong to the filters of the ranges before.
  if (filter_) filter_->start_block(offset_);
  properties_.num_entries += entries;
  // This entry belongs to the block before the one just written. Key and handle are then replaced
  // together, or the index would point a key at the wrong block.
  if (pending_index_key_) {
    handle_scratch_.clear();
    pending_index_handle_.encode_to(handle_scratch_);
    index_block_.add(*pending_index_key_, handle_scratch_);
  }
  pending_index_key_ = last_added_key_;
  pending_index_handle_ = handle;
  return {};
}

Result<BlockHandle> TableBuilder::write_block_with_trailer(std::string_view contents, util::CompressionType compression) {
  auto compressed = block::compress(contents, compression, compression_scratch_);
  if (!compressed) return fail_with(compressed.error());
  char trailer[kBlockTrailerSize];
  // The trailer records the type that compress returned, not the one requested, and the checksum
  // covers the stored bytes together with that type.
  trailer[0] = static_cast<char>(compressed->type);
  coding::encode_fixed32(trailer + 1, block_checksum(compressed->stored, compressed->type));
  Status written = writer_->append(compressed->stored);
  if (written) written = writer_->append(std::string_view(trailer, sizeof(trailer)));
  if (!written) return fail_with(written.error());
  // The handle's size leaves the trailer out, while offset_ moves past it: 1000 stored bytes at
  // offset 0 give the handle {0, 1000} and a new offset of 1005.
  const BlockHandle handle{offset_, compressed->stored.size()};
  offset_ += compressed->stored.size() + kBlockTrailerSize;
  return handle;
}

Result<version::FileMetaData> TableBuilder::finish() && {
  ZUDUDOR_TRY(status_);
  // Set up front, so a later add or a second finish fails whichever way this one ends.
  status_ = fail(DBError::other("table builder already finished"));
  // The lambda gathers every early return in one place, so that the writer is released below on
  // success and failure alike.
  const auto result = [&]() -> Result<version::FileMetaData> {
    if (!data_block_.empty()) {
      // The last block was not cut by add_unchecked, so last_added_key_ is still unset or from an
      // earlier block and has to catch up before the flush.
      last_added_key_.emplace(data_block_.last_key());
      ZUDUDOR_TRY(flush_data_block());
    }
    // No further block will come to push this entry into the index, so it is added here.
    if (pending_index_key_) {
      handle_scratch_.clear();
      pending_index_handle_.encode_to(handle_scratch_);
      index_block_.add(*pending_index_key_, handle_scratch_);
      pending_index_key_.reset();
    }
    if (filter_) {
      const std::string filter_block = filter_->finish();
      ZUDUDOR_ASSIGN_OR_RETURN(const BlockHandle filter_handle,
                               write_block_with_trailer(filter_block, util::CompressionType::NoCompression));
      metaindex_block_.add_filter_block(filter_->policy().name(), filter_handle);
    }
    ZUDUDOR_ASSIGN_OR_RETURN(const BlockHandle properties_handle,
                             write_block_with_trailer(properties_.encode(), util::CompressionType::NoCompression));
    metaindex_block_.add(block::kPropertiesBlockName, properties_handle);
    Footer footer;
    ZUDUDOR_ASSIGN_OR_RETURN(footer.metaindex,
                             write_block_with_trailer(metaindex_block_.finish(), util::CompressionType::NoCompression));
    ZUDUDOR_ASSIGN_OR_RETURN(footer.index,
                             write_block_with_trailer(index_block_.finish(), util::CompressionType::NoCompression));
    std::string footer_bytes;
    footer.encode_to(footer_bytes);
    ZUDUDOR_TRY(writer_->append(footer_bytes));
    // The footer goes straight to the writer, without a trailer and without moving offset_, so its
    // size is added by hand.
    const std::uint64_t file_size = offset_ + kFooterSize;

    if (!smallest_key_) return fail(DBError::empty_table("smallest key is none"));
    if (!last_added_key_) return fail(DBError::empty_table("last_added_key key is none"));
    // The metadata may be recorded as soon as it is returned: the file must be durable first.
    ZUDUDOR_TRY(writer_->sync());
    ZUDUDOR_TRY(writer_->close());
    LOG_DEBUG("[TableBuilder] finished {} ({} entries, {} bytes)", version::sst_file_name(file_number_),
              properties_.num_entries, file_size);
    return version::FileMetaData(file_number_, file_size, properties_.num_entries, std::move(*smallest_key_),
                                 std::move(*last_added_key_));
  }();
  writer_.reset();
  return result;
}

}  // namespace zududor::engine::sst
