/*
 * Opens a vector SST v2 file and answers lookups and scans from it. open() works backwards from
 * the footer: it checks the handles, loads the handle lists, then the index, directory and
 * metadata, and keeps all of these in memory. Vector and code blocks are read from the source on
 * demand and compared with the loaded tables each time. The loaders establish sorted order and
 * valid block numbers, and the later searches and array accesses depend on that.
 */
#include "engine/vector/vector_sst/reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/sst/block/compression.h"
#include "engine/vector/vector_sst/code_block.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace zududor::engine::vector::vector_sst {

namespace {

// A handle must lie inside the first `limit` bytes of the file (everything before the footer).
Status check_handle(const BlockHandle& handle, std::uint64_t limit, std::string_view what) {
  // Compares by subtraction so that offset + size cannot wrap. With limit 888, offset 880 and size
  // 8 pass, while size 9 fails.
  if (handle.offset > limit || handle.size > limit - handle.offset) {
    return fail(DBError::corruption(fmt::format("{} handle out of range: offset {}, size {}, {} bytes before the footer",
                                                what, handle.offset, handle.size, limit)));
  }
  return {};
}

// A raw handle list, which no checksum guards: it must fill its section exactly as the writer
// wrote it (minimal varints, nothing after the last handle), and every handle must lie in range.
Result<std::vector<BlockHandle>> load_handle_list(const ByteSource& source, const BlockHandle& section,
                                                  std::uint64_t limit, std::string_view what) {
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string bytes, read_raw(source, section.offset, section.size));
  ZUDUDOR_ASSIGN_OR_RETURN(std::vector<BlockHandle> handles, decode_block_handles(bytes));
  // Decoding consumes at least as many bytes as minimal encoding needs, so equal sizes rule out
  // both padded varints and leftover bytes. A list that re-encodes to 4 bytes in a 5-byte section
  // is refused.
  if (encode_block_handles(handles).size() != bytes.size()) {
    return fail(DBError::corruption(fmt::format("{} handle list does not fill its {} bytes", what, bytes.size())));
  }
  // Checked here once, so that block reads can use these handles without testing them again.
  for (const BlockHandle& handle : handles) ZUDUDOR_TRY(check_handle(handle, limit, what));
  return handles;
}

DBError count_mismatch(std::string_view what, std::uint64_t footer_count, std::uint64_t actual) {
  return DBError::corruption(fmt::format("footer counts {} {}, the file holds {}", footer_count, what, actual));
}

}  // namespace

Result<std::string> read_raw(const ByteSource& source, std::uint64_t offset, std::uint64_t size) {
  return source.read(offset, size);
}

// Unframes one block: splits off the trailer, verifies the checksum and returns the decompressed
// payload. A source range error, a short block, a CRC mismatch and a decompression failure all
// come back as errors.
Result<std::string> read_block(const ByteSource& source, std::uint64_t offset, std::uint64_t size) {
  // Checked and decompressed in place: a vector block is megabytes, and only its payload is kept.
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string_view bytes, source.view(offset, size));
  if (bytes.size() < kFramedTrailerSize) return fail(DBError::corruption("block too small for trailer"));
  // n is the length of the compressed payload. In a 105-byte block n is 100, the type byte is at
  // 100 and the CRC fills 101 to 104.
  const std::size_t n = bytes.size() - kFramedTrailerSize;
  const auto type = static_cast<std::uint8_t>(bytes[n]);
  const std::uint32_t stored = coding::decode_fixed32(bytes.data() + n + 1);
  const std::uint32_t computed = crc32::value(bytes.substr(0, n));
  // Compared before decompressing, so a damaged payload is reported as a mismatch and not handed
  // to the decompressor.
  if (stored != computed) {
    return fail(DBError::corruption(fmt::format("block CRC mismatch: stored={:#010x}, computed={:#010x}", stored, computed)));
  }
  return sst::block::decompress(bytes.substr(0, n), type);
}

// Builds the reader step by step and returns the first error met, in which case the source is
// destroyed with the parameter. The order matters: the index and directory loaders need the footer
// and both handle lists to be in place already.
Result<VectorSstV2Reader> VectorSstV2Reader::open(std::unique_ptr<ByteSource> source, std::uint64_t file_length) {
  if (file_length < kFooterSize) return fail(DBError::corruption("file too short for vector sst v2"));
  // Sections must end where the footer starts: a 1000-byte file has limit 888. The length test
  // above keeps this subtraction from wrapping.
  const std::uint64_t limit = file_length - kFooterSize;
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string footer_bytes, read_raw(*source, limit, kFooterSize));
  VectorSstV2Reader reader;
  ZUDUDOR_ASSIGN_OR_RETURN(reader.footer_, VectorSstFooterV2::decode(footer_bytes));
  const VectorSstFooterV2& footer = reader.footer_;
  ZUDUDOR_TRY(check_handle(footer.vector_index_handle, limit, "vector index"));
  ZUDUDOR_TRY(check_handle(footer.cluster_dir_handle, limit, "cluster directory"));
  ZUDUDOR_TRY(check_handle(footer.meta_handle, limit, "metadata"));
  ZUDUDOR_TRY(check_handle(footer.vec_handles_handle, limit, "vector-block"));
  ZUDUDOR_TRY(check_handle(footer.code_handles_handle, limit, "code-block"));

  ZUDUDOR_ASSIGN_OR_RETURN(reader.vec_block_handles_,
                           load_handle_list(*source, footer.vec_handles_handle, limit, "vector-block"));
  ZUDUDOR_ASSIGN_OR_RETURN(reader.code_block_handles_,
                           load_handle_list(*source, footer.code_handles_handle, limit, "code-block"));
  // The block count is stored both in the footer and in the list itself; a disagreement means one
  // of them is damaged.
  if (footer.vec_block_count != reader.vec_block_handles_.size()) {
    return fail(count_mismatch("vector blocks", footer.vec_block_count, reader.vec_block_handles_.size()));
  }
  if (footer.code_block_count != reader.code_block_handles_.size()) {
    return fail(count_mismatch("code blocks", footer.code_block_count, reader.code_block_handles_.size()));
  }

  const auto& index = footer.vector_index_handle;
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string index_payload, read_block(*source, index.offset, index.size));
  ZUDUDOR_TRY(reader.load_vector_index(index_payload));
  const auto& dir = footer.cluster_dir_handle;
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string dir_payload, read_block(*source, dir.offset, dir.size));
  ZUDUDOR_TRY(reader.load_cluster_directory(dir_payload));
  const auto& meta = footer.meta_handle;
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string meta_payload, read_block(*source, meta.offset, meta.size));
  ZUDUDOR_ASSIGN_OR_RETURN(reader.metadata_, decode_metadata(meta_payload));

  // Moved last because every read above goes through `source`; later block reads go through
  // source_.
  reader.source_ = std::move(source);
  return reader;
}

// Checks the index and derives two tables from it: block_start_, the first position of each block
// among all vectors, and ids_by_position_, the id at each position. read_vector_block() uses them
// to compare a block with the index without searching.
Status VectorSstV2Reader::load_vector_index(std::string_view payload) {
  ZUDUDOR_ASSIGN_OR_RETURN(vector_index_, decode_vector_index(payload));
  if (footer_.vector_count != vector_index_.size()) {
    return fail(count_mismatch("vectors", footer_.vector_count, vector_index_.size()));
  }
  const std::size_t blocks = vec_block_handles_.size();
  // Entries per block, then each block's first position among all vectors.
  std::vector<std::uint64_t> per_block(blocks, 0);
  for (std::size_t i = 0; i < vector_index_.size(); ++i) {
    const VectorIndexEntry& e = vector_index_[i];
    // find_vector() bisects this list, so descending ids would make it miss entries. Equal
    // neighbouring ids are accepted.
    if (i > 0 && e.id < vector_index_[i - 1].id) return fail(DBError::corruption("vector index is not sorted by id"));
    // Must come before the increment below, which uses the block number as an array index.
    if (e.block >= blocks) {
      return fail(DBError::corruption(fmt::format("vector index names block {} of {}", e.block, blocks)));
    }
    ++per_block[e.block];
  }
  block_start_.assign(blocks + 1, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (per_block[b] == 0) return fail(DBError::corruption(fmt::format("vector block {} has no index entry", b)));
    // A running sum with one extra element, so that a block's size is the difference of two
    // neighbours. Blocks of 3 and 2 vectors give 0, 3, 5, and slot 1 of block 1 is position 4.
    block_start_[b + 1] = block_start_[b] + per_block[b];
  }
  // Every slot of a block must be named exactly once.
  ids_by_position_.assign(vector_index_.size(), 0);
  // A separate flag is kept because a 0 in ids_by_position_ may also be a real id.
  std::vector<bool> taken(vector_index_.size(), false);
  for (const VectorIndexEntry& e : vector_index_) {
    // A block with n entries may use slots 0 to n - 1 only. Together with the duplicate test, this
    // means the n entries fill its slots without gaps. The bound also keeps position inside the
    // block's own range.
    if (e.slot >= per_block[e.block]) {
      return fail(DBError::corruption(fmt::format("vector index names slot {} of block {}, which holds {}", e.slot,
                                                  e.block, per_block[e.block])));
    }
    const std::uint64_t position = block_start_[e.block] + e.slot;
    if (taken[position]) {
      return fail(DBError::corruption(fmt::format("vector index names slot {} of block {} twice", e.slot, e.block)));
    }
    taken[position] = true;
    ids_by_position_[position] = e.id;
  }
  return {};
}

// Checks that clusters and code blocks match one to one. There are as many entries as blocks and
// no block is named twice, so every block belongs to exactly one entry.
Status VectorSstV2Reader::load_cluster_directory(std::string_view payload) {
  ZUDUDOR_ASSIGN_OR_RETURN(cluster_dir_, decode_cluster_directory(payload));
  const std::size_t blocks = code_block_handles_.size();
  if (cluster_dir_.size() != blocks) {
    return fail(DBError::corruption(fmt::format("cluster directory lists {} clusters for {} code blocks", cluster_dir_.size(), blocks)));
  }
  std::vector<bool> named(blocks, false);
  for (std::size_t i = 0; i < cluster_dir_.size(); ++i) {
    const ClusterDirEntry& e = cluster_dir_[i];
    // scan_cluster() bisects by cluster id and needs this order.
    if (i > 0 && e.cluster_id < cluster_dir_[i - 1].cluster_id) {
      return fail(DBError::corruption("cluster directory is not sorted by cluster id"));
    }
    // The range test must stay first, since named[e.block] is only valid for a block number below
    // blocks.
    if (e.block >= blocks || named[e.block] || e.count == 0) {
      return fail(DBError::corruption(fmt::format("cluster directory entry {} names code block {} ({} entries) wrongly",
                                                  e.cluster_id, e.block, e.count)));
    }
    named[e.block] = true;
  }
  return {};
}

// Reads one vector block and accepts it only if its count, width and ids agree with the footer and
// the index. `block` must be below the number of vector-block handles; get_vector() takes it from
// a checked index entry and scan_all_vectors() from its loop bound.
Result<VectorBlock> VectorSstV2Reader::read_vector_block(std::uint32_t block) const {
  const BlockHandle& handle = vec_block_handles_[block];
  ZUDUDOR_ASSIGN_OR_RETURN(std::string payload, read_block(*source_, handle.offset, handle.size));
  // Taken now because the payload is moved into the parser on the next step.
  const std::size_t payload_size = payload.size();
  ZUDUDOR_ASSIGN_OR_RETURN(VectorBlock parsed, VectorBlock::from_bytes(std::move(payload), footer_.dim));
  const std::uint64_t start = block_start_[block];
  // With block starts 0, 3, 5, block 1 must hold 5 - 3 = 2 entries. At dimension 3 its payload is
  // then 4 + 2 * (8 + 12) = 44 bytes.
  const std::uint64_t expected = block_start_[block + 1] - start;
  if (parsed.count() != expected) {
    return fail(DBError::corruption(
        fmt::format("vector block {} holds {} entries, the vector index {}", block, parsed.count(), expected)));
  }
  // The footer's dimension is guarded by nothing else: the block must be exactly that wide.
  if (payload_size != 4 + expected * (8 + 4 * std::uint64_t{footer_.dim})) {
    return fail(DBError::corruption(fmt::format("vector block {} is {} bytes, not {} entries of dimension {}", block,
                                                payload_size, expected, footer_.dim)));
  }
  // Comparing every id shows that the index and the block describe the same vectors, so a slot
  // taken from the index leads to the vector of that id.
  for (std::uint32_t slot = 0; slot < parsed.count(); ++slot) {
    if (parsed.id_at(slot) != ids_by_position_[start + slot]) {
      return fail(DBError::corruption(fmt::format("vector block {} slot {} holds id {}, the vector index {}", block,
                                                  slot, parsed.id_at(slot), ids_by_position_[start + slot])));
    }
  }
  return parsed;
}

// Returns vectors in block order and then slot order, which need not be id order. One bad block
// fails the whole scan, and no partial result is returned.
Result<std::vector<VectorSstV2Reader::VectorEntry>> VectorSstV2Reader::scan_all_vectors() const {
  std::vector<VectorEntry> out;
  out.reserve(vector_index_.size());
  for (std::uint32_t b = 0; b < vec_block_handles_.size(); ++b) {
    ZUDUDOR_ASSIGN_OR_RETURN(const VectorBlock block, read_vector_block(b));
    for (std::uint32_t slot = 0; slot < block.count(); ++slot) out.push_back(block.entry(slot));
  }
  return out;
}

// Returns the codes of one cluster in slot order. A cluster missing from the directory gives an
// empty list and not an error.
Result<std::vector<VectorSstV2Reader::CodeEntry>> VectorSstV2Reader::scan_cluster(std::uint32_t cluster_id) const {
  const auto it = std::lower_bound(cluster_dir_.begin(), cluster_dir_.end(), cluster_id,
                                   [](const ClusterDirEntry& e, std::uint32_t id) { return e.cluster_id < id; });
  // lower_bound() yields the first entry not below the id, which may belong to a larger cluster,
  // so equality is tested separately.
  if (it == cluster_dir_.end() || it->cluster_id != cluster_id) return std::vector<CodeEntry>{};
  const BlockHandle& handle = code_block_handles_[it->block];
  ZUDUDOR_ASSIGN_OR_RETURN(std::string payload, read_block(*source_, handle.offset, handle.size));
  const std::size_t payload_size = payload.size();
  ZUDUDOR_ASSIGN_OR_RETURN(const CodeBlock block, CodeBlock::from_bytes(std::move(payload)));
  // The block must agree with the directory on cluster and count, and with the footer on code
  // length. The exact size is tested too, because CodeBlock::from_bytes() accepts trailing bytes.
  if (block.cluster_id() != cluster_id || block.count() != it->count || block.code_len() != footer_.code_len ||
      payload_size != 10 + std::uint64_t{block.count()} * (8 + std::uint64_t{block.code_len()})) {
    return fail(DBError::corruption(fmt::format(
        "code block {} holds cluster {}, {} codes of {} bytes; the file says cluster {}, {} codes of {} bytes", it->block,
        block.cluster_id(), block.count(), block.code_len(), cluster_id, it->count, footer_.code_len)));
  }
  std::vector<CodeEntry> out;
  out.reserve(block.count());
  for (std::uint32_t slot = 0; slot < block.count(); ++slot) out.push_back(block.entry(slot));
  return out;
}

// Bisects the sorted index and returns null for an absent id. If an id is repeated, the first
// entry wins. The pointer refers into vector_index_ and is valid only while that vector is
// unchanged.
const VectorIndexEntry* VectorSstV2Reader::find_vector(std::uint64_t id) const {
  const auto it = std::lower_bound(vector_index_.begin(), vector_index_.end(), id,
                                   [](const VectorIndexEntry& e, std::uint64_t v) { return e.id < v; });
  return it == vector_index_.end() || it->id != id ? nullptr : &*it;
}

Result<std::optional<std::vector<float>>> VectorSstV2Reader::get_vector(std::uint64_t id) const {
  const VectorIndexEntry* entry = find_vector(id);
  // An unknown id is a successful empty optional, which keeps "not stored" apart from a read or
  // corruption error.
  if (entry == nullptr) return std::optional<std::vector<float>>();
  ZUDUDOR_ASSIGN_OR_RETURN(const VectorBlock block, read_vector_block(entry->block));
  // The slot is in range because the index was checked at load and the block's count was matched
  // against it during the read. This lookup reads and verifies the whole block for one vector.
  return std::optional<std::vector<float>>(block.entry(entry->slot).second);
}

// Scans the pairs in file order, so the first of several equal keys wins. The returned view points
// into metadata_ and must not outlive it.
std::optional<std::string_view> VectorSstV2Reader::get_meta(std::string_view key) const {
  for (const auto& [k, v] : metadata_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace zududor::engine::vector::vector_sst
