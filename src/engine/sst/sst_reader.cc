/*
 * Opens a table file and serves lookups and scans from it. Opening decodes the footer, then the
 * index block it points to, then the filter if there is one; later calls use these without
 * changing them. A lookup picks one data block through the index, asks the filter, and only then
 * loads the block, while the iterator loads blocks as its index position advances. Both load
 * through the same cached path, which ends in read_block, where the checksum is verified before
 * any decompression.
 */
#include "engine/sst/sst_reader.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <span>
#include <tuple>

#include "engine/mem/internal_key.h"
#include "engine/sst/block/compression.h"
#include "engine/sst/block/metaindex_block.h"
#include "engine/sst/iterator/two_level_iter.h"
#include "util/coding.h"

namespace zududor::engine::sst {

Result<block::BlockBytes> read_block(const RandomAccessFile& file, std::uint64_t offset, std::uint64_t size,
                                     block::BlockBuffers* buffers) {
  // Has to come before the sum below, which would wrap to a small length and pass for a valid
  // read.
  if (size > std::numeric_limits<std::uint64_t>::max() - kBlockTrailerSize) {
    return fail(DBError::corruption(fmt::format("block size overflow: h.size={} + trailer={}", size, kBlockTrailerSize)));
  }
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string_view stored, file.view(offset, size + kBlockTrailerSize));
  const std::string_view body = stored.substr(0, size);
  // The trailer is one type byte followed by a four-byte checksum. For size 100 the body is bytes
  // 0 to 99, the type is byte 100 and the checksum is bytes 101 to 104.
  const auto type = static_cast<std::uint8_t>(stored[size]);
  const std::uint32_t expected = coding::decode_fixed32(stored.data() + size + 1);
  const std::uint32_t actual = block_checksum(body, type);
  // The checksum covers the type byte as well as the body, so the type is acted on only after this
  // comparison.
  if (expected != actual) {
    return fail(DBError::corruption(
        fmt::format("block CRC mismatch at offset {}: expected 0x{:08x}, got 0x{:08x}", offset, expected, actual)));
  }
  if (type == 0) return block::BlockBytes{body, file.mapping()};  // stored as is: viewed in place
  if (buffers != nullptr) {
    // If the length is not recorded or no buffer is handed out, control falls through to the
    // decompression into a string below.
    if (const std::optional<std::size_t> length = block::recorded_length(body, type)) {
      if (std::shared_ptr<char> buffer = buffers->take(*length)) {
        ZUDUDOR_TRY(block::decompress_into(body, type, std::span(buffer.get(), *length)));
        // Braced initialisers run left to right, so the view takes its pointer before the buffer
        // is moved from.
        return block::BlockBytes{std::string_view(buffer.get(), *length), std::move(buffer)};
      }
    }
  }
  ZUDUDOR_ASSIGN_OR_RETURN(std::string contents, block::decompress(body, type));
  return block::BlockBytes::owned(std::move(contents));
}

Result<std::string> read_block_raw(const RandomAccessFile& file, std::uint64_t offset, std::uint64_t size) {
  ZUDUDOR_ASSIGN_OR_RETURN(const block::BlockBytes bytes, read_block(file, offset, size));
  return std::string(bytes.data);
}

// Members are initialised in declaration order, not in the order of this list. prefixes_ is
// declared last because it is built from the members index_ and filter_; the parameters of those
// names have been moved from by then.
SstReader::SstReader(std::filesystem::path path, std::uint64_t file_number, RandomAccessFile file,
                     std::shared_ptr<const block::IndexBlock> index, std::shared_ptr<block::DataBlockCache> block_cache,
                     std::shared_ptr<const block::FilterBlock> filter,
                     std::shared_ptr<const util::FilterPolicy> filter_policy)
    : path_(std::move(path)),
      file_number_(file_number),
      file_(std::move(file)),
      index_(std::move(index)),
      block_cache_(std::move(block_cache)),
      filter_(std::move(filter)),
      filter_policy_(std::move(filter_policy)),
      prefixes_(block::IndexPrefixes::build(*index_, filter_.get())) {}

Result<std::shared_ptr<const SstReader>> SstReader::open(const std::filesystem::path& path, std::uint64_t file_number,
                                                         std::shared_ptr<block::DataBlockCache> block_cache,
                                                         std::shared_ptr<const util::FilterPolicy> filter_policy) {
  ZUDUDOR_ASSIGN_OR_RETURN(RandomAccessFile file, RandomAccessFile::open(path));
  // Keeps the footer offset computed below from dropping under zero.
  if (file.size() < kFooterSize) return fail(DBError::corruption("file too short to be an sstable"));
  char footer_bytes[kFooterSize];
  ZUDUDOR_TRY(file.read_exact(file.size() - kFooterSize, kFooterSize, footer_bytes));
  ZUDUDOR_ASSIGN_OR_RETURN(const Footer footer, Footer::decode(std::string_view(footer_bytes, kFooterSize)));

  ZUDUDOR_ASSIGN_OR_RETURN(std::string index_contents, read_block_raw(file, footer.index.offset, footer.index.size));
  ZUDUDOR_ASSIGN_OR_RETURN(block::IndexBlock index, block::IndexBlock::from_bytes(std::move(index_contents)));

  std::shared_ptr<const block::FilterBlock> filter;
  if (filter_policy) {
    ZUDUDOR_ASSIGN_OR_RETURN(std::string meta_contents,
                             read_block_raw(file, footer.metaindex.offset, footer.metaindex.size));
    ZUDUDOR_ASSIGN_OR_RETURN(const block::MetaIndexBlock metaindex,
                             block::MetaIndexBlock::from_bytes(std::move(meta_contents)));
    ZUDUDOR_ASSIGN_OR_RETURN(const std::optional<BlockHandle> filter_handle,
                             metaindex.get_filter_handle(*filter_policy));
    // A table without a filter for this policy still opens; its lookups then go straight to the
    // data block.
    if (filter_handle) {
      ZUDUDOR_ASSIGN_OR_RETURN(std::string filter_contents,
                               read_block_raw(file, filter_handle->offset, filter_handle->size));
      ZUDUDOR_ASSIGN_OR_RETURN(block::FilterBlock decoded, block::FilterBlock::from_bytes(std::move(filter_contents)));
      filter = std::make_shared<const block::FilterBlock>(std::move(decoded));
    }
  }
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<const SstReader>(new SstReader(path, file_number, std::move(file),
                                                        std::make_shared<const block::IndexBlock>(std::move(index)),
                                                        std::move(block_cache), std::move(filter),
                                                        std::move(filter_policy)));
}

Result<block::LookupResult> SstReader::get(std::string_view target) const {
  const block::IndexBlock& index = *index_;
  if (index.empty()) return block::LookupResult::absent();
  const auto overflow = [] { return DBError::corruption("index block entry overflow"); };

  // First data block whose last key's user key is not below the target: it holds the newest
  // version of the target if the table has one. The packed prefixes narrow the search to the
  // entries whose keys they cannot tell from the target (usually none), and then tell where
  // the block and its filter are without reading the index entry.
  std::uint32_t lo = 0;
  std::uint32_t hi = index.restart_count();
  if (prefixes_) std::tie(lo, hi) = prefixes_->candidates(target);
  // Searches the half-open range [lo, hi) for the first entry not below the target. With last user
  // keys d, k, t and target m, the probe at 1 gives lo 2, the probe at 2 gives hi 2, and block 2
  // is chosen. An equal key moves hi, so among blocks ending in the same user key the first one
  // wins, which matters because newer versions sort first.
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const auto entry = index.decode_entry(index.restart_offset(mid));
    if (!entry || entry->shared != 0) return fail(overflow());
    if (mem::extract_user_key(entry->key_suffix) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // For target z in that example lo reaches 3, one past the last entry, so this check must precede
  // any use of lo as an index.
  if (lo == index.restart_count()) return block::LookupResult::absent();

  block::BlockLocation where;
  if (prefixes_) {
    where = prefixes_->location(lo);
  } else {
    const auto entry = index.decode_entry(index.restart_offset(lo));
    if (!entry) return fail(overflow());
    ZUDUDOR_ASSIGN_OR_RETURN(const BlockHandle handle, BlockHandle::decode_from_bytes(entry->value));
    where = {handle.offset, handle.size, filter_ ? filter_->filter_for(handle.offset) : std::string_view()};
  }
  // An empty filter rules nothing out, so the block is read. A negative answer ends the lookup
  // without touching the block, while a positive one still has to be confirmed there.
  if (filter_policy_ && !where.filter.empty() && !filter_policy_->may_match(target, where.filter)) {
    return block::LookupResult::absent();
  }
  ZUDUDOR_ASSIGN_OR_RETURN(const auto data_block, read_data_block_cached(where.offset, where.size));
  return data_block->get_by_user_key(target);
}

Result<std::shared_ptr<const block::DataBlock>> SstReader::read_data_block_cached(std::uint64_t offset,
                                                                                  std::uint64_t size) const {
  // Offsets repeat from file to file, so the file number is part of the key.
  const block::CacheKey key{file_number_, offset};
  if (block_cache_) {
    if (auto cached = block_cache_->get(key)) return cached;
  }
  ZUDUDOR_ASSIGN_OR_RETURN(block::BlockBytes contents,
                           read_block(file_, offset, size, block_cache_ ? &block_cache_->buffers() : nullptr));
  ZUDUDOR_ASSIGN_OR_RETURN(block::DataBlock decoded, block::DataBlock::from_bytes(std::move(contents)));
  auto shared = std::make_shared<const block::DataBlock>(std::move(decoded));
  // Reached only after the block has passed its checksum and been decoded. A failed read returns
  // earlier and leaves nothing in the cache, so the next call tries the file again.
  if (block_cache_) block_cache_->insert(key, shared, shared->charge());
  return shared;
}

Result<std::shared_ptr<const block::DataBlock>> SstReader::block_for_index_value(std::string_view value) const {
  ZUDUDOR_ASSIGN_OR_RETURN(const BlockHandle handle, BlockHandle::decode_from_bytes(value));
  return read_data_block_cached(handle.offset, handle.size);
}

Result<std::vector<DataBlockEnd>> SstReader::data_block_ends() const {
  const block::IndexBlock& index = *index_;
  std::vector<DataBlockEnd> blocks;
  if (index.empty()) return blocks;
  blocks.reserve(index.restart_count());
  for (std::uint32_t i = 0; i < index.restart_count(); ++i) {
    const auto entry = index.decode_entry(index.restart_offset(i));
    // The suffix is the whole key only when nothing is shared; any other entry fails the call
    // instead of yielding a truncated key.
    if (!entry || entry->shared != 0) return fail(DBError::corruption("index block entry overflow"));
    ZUDUDOR_ASSIGN_OR_RETURN(const BlockHandle handle, BlockHandle::decode_from_bytes(entry->value));
    blocks.push_back({std::string(mem::extract_user_key(entry->key_suffix)), handle.size});
  }
  return blocks;
}

std::pair<std::uint32_t, std::uint32_t> SstReader::index_seek_bounds(std::string_view target) const {
  // Keys shorter than a trailer compare whole; only full internal keys are narrowed.
  if (!prefixes_ || target.size() < mem::kInternalKeyTrailerSize) return {0, UINT32_MAX};
  // Entries before `first` hold smaller user keys (so smaller keys); entry `last` a greater one.
  const auto [first, last] = prefixes_->candidates(mem::extract_user_key(target));
  // seek_between wants a lower bound that is below the target, which entry `first` need not be, so
  // the range starts one earlier. Candidates {3, 5} become {2, 5}. An empty range {4, 4} becomes
  // {3, 4}, which needs no probes: the scan starts at entry 3 and goes on to entry 4.
  return {first == 0 ? 0 : first - 1, last};
}

std::unique_ptr<iterator::InternalIterator> SstReader::iter(std::shared_ptr<const SstReader> reader) {
  auto index = reader->index_;
  // The reader serves as the block function, so the blocks a scan visits go through the block
  // cache too.
  return std::make_unique<iterator::TwoLevelIterator<SstReader>>(std::move(index), std::move(reader));
}

}  // namespace zududor::engine::sst
