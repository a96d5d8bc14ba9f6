/*
 * Streams framed blocks to a sink while keeping in memory what is needed to find them again: block
 * handles, an index entry per vector and a directory entry per written code block. Vectors and
 * codes gather in an open builder; closing it compresses, frames and appends the block. Finishing
 * sorts the index and the directory, appends them with the metadata and the handle lists, and ends
 * with the footer that points to them. Handles are taken from the running position just before
 * their bytes go out.
 */
#include "engine/vector/vector_sst/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/sst/block/compression.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace zududor::engine::vector::vector_sst {

namespace {

[[noreturn]] void broken_calling_order(const char* rule) {
  std::fprintf(stderr, "VectorSstV2Writer: %s\n", rule);
  std::abort();
}

}  // namespace

VectorSstV2Writer::VectorSstV2Writer(ByteSink& sink, std::uint32_t dim, DistanceMetric metric, std::uint8_t code_len)
    : sink_(sink), dim_(dim), metric_(metric), code_len_(code_len) {}

Status VectorSstV2Writer::append_raw(std::string_view bytes) {
  ZUDUDOR_TRY(sink_.append(bytes));
  // Advances only after the sink has accepted the bytes, since later handles are built from this
  // position.
  position_ += bytes.size();
  return {};
}

Result<BlockHandle> VectorSstV2Writer::write_block(std::string_view payload) {
  ZUDUDOR_ASSIGN_OR_RETURN(const sst::block::CompressedBlock compressed,
                           sst::block::compress(payload, util::CompressionType::ZstdCompression, scratch_));
  std::string trailer(1, static_cast<char>(compressed.type));
  // The checksum covers the stored, compressed bytes, so a reader can verify them before
  // decompressing.
  coding::put_fixed32(trailer, crc32::value(compressed.stored));
  // Built before the appends move position_. The size includes the trailer: 100 stored bytes at
  // position 40 give {40, 105}, with 1 type byte and 4 CRC bytes.
  const BlockHandle handle{position_, compressed.stored.size() + kFramedTrailerSize};
  ZUDUDOR_TRY(append_raw(compressed.stored));
  ZUDUDOR_TRY(append_raw(trailer));
  return handle;
}

void VectorSstV2Writer::start_vec_block() {
  if (open_vec_block_) broken_calling_order("must finish_vec_block() before starting a new one");
  open_vec_block_.emplace(dim_);
}

Status VectorSstV2Writer::add_vector(std::uint64_t id, std::span<const float> vector, std::uint32_t cluster_id) {
  if (!open_vec_block_) broken_calling_order("must call start_vec_block() first");
  if (vector.size() != dim_) {
    return fail(DBError::invalid_argument(fmt::format("vector dimension mismatch: expected {}, got {}", dim_, vector.size())));
  }
  // Read before add() raises the count, so the first vector of a block gets slot 0.
  const std::uint32_t slot = open_vec_block_->count();
  open_vec_block_->add(id, vector);
  vector_index_.push_back({id, static_cast<std::uint32_t>(vec_block_handles_.size()), slot, cluster_id});
  ++vector_count_;
  return {};
}

Status VectorSstV2Writer::finish_vec_block() {
  if (!open_vec_block_) broken_calling_order("must call start_vec_block() first");
  // The builder is moved out and the optional cleared first, so the block counts as closed even
  // when the write below fails.
  VectorBlockBuilder block = std::move(*open_vec_block_);
  open_vec_block_.reset();
  // An empty block gets no handle and so uses up no block number. No index entry can name it,
  // because each added vector also adds to the block.
  if (block.count() == 0) return {};
  ZUDUDOR_ASSIGN_OR_RETURN(const BlockHandle handle, write_block(std::move(block).finish()));
  vec_block_handles_.push_back(handle);
  return {};
}

void VectorSstV2Writer::start_code_block(std::uint32_t cluster_id) {
  if (open_code_block_) broken_calling_order("must finish_code_block() before starting a new one");
  open_code_block_.emplace(cluster_id, code_len_);
}

Status VectorSstV2Writer::add_code(std::uint64_t id, std::span<const std::uint8_t> code) {
  if (!open_code_block_) broken_calling_order("must call start_code_block() first");
  return open_code_block_->add(id, code);
}

Status VectorSstV2Writer::finish_code_block() {
  if (!open_code_block_) broken_calling_order("must call start_code_block() first");
  CodeBlockBuilder block = std::move(*open_code_block_);
  open_code_block_.reset();
  if (block.count() == 0) return {};
  // Must be built before finish() consumes the block. The current size of the handle list is the
  // number this block will get, and both lists grow only after a successful write, which keeps
  // them in step.
  const ClusterDirEntry entry{block.cluster_id(), static_cast<std::uint32_t>(code_block_handles_.size()), block.count()};
  ZUDUDOR_ASSIGN_OR_RETURN(const BlockHandle handle, write_block(std::move(block).finish()));
  cluster_dir_.push_back(entry);
  code_block_handles_.push_back(handle);
  return {};
}

void VectorSstV2Writer::add_meta(std::string_view key, std::string_view value) {
  metadata_.emplace_back(std::string(key), std::string(value));
}

Status VectorSstV2Writer::finish() && {
  if (open_vec_block_) broken_calling_order("must finish_vec_block() before finish()");
  if (open_code_block_) broken_calling_order("must finish_code_block() before finish()");
  VectorSstFooterV2 footer;
  footer.dim = dim_;
  footer.metric = metric_;
  footer.code_len = code_len_;
  footer.vector_count = vector_count_;
  footer.vec_block_count = static_cast<std::uint32_t>(vec_block_handles_.size());
  footer.code_block_count = static_cast<std::uint32_t>(code_block_handles_.size());

  // Stability matters for repeated ids: adding 7, 3, 7 gives 3, then the first 7, then the second,
  // so a lookup that takes the first match finds the vector added earliest.
  std::stable_sort(vector_index_.begin(), vector_index_.end(),
                   [](const VectorIndexEntry& a, const VectorIndexEntry& b) { return a.id < b.id; });
  ZUDUDOR_ASSIGN_OR_RETURN(footer.vector_index_handle, write_block(encode_vector_index(vector_index_)));
  // A cluster may own several code blocks; the stable sort keeps those in the order they were
  // written.
  std::stable_sort(cluster_dir_.begin(), cluster_dir_.end(),
                   [](const ClusterDirEntry& a, const ClusterDirEntry& b) { return a.cluster_id < b.cluster_id; });
  ZUDUDOR_ASSIGN_OR_RETURN(footer.cluster_dir_handle, write_block(encode_cluster_directory(cluster_dir_)));
  ZUDUDOR_ASSIGN_OR_RETURN(footer.meta_handle, write_block(encode_metadata(metadata_)));

  const std::string vec_handles = encode_block_handles(vec_block_handles_);
  // Handle lists are appended raw, without compression or trailer, so the size is just the encoded
  // length.
  footer.vec_handles_handle = {position_, vec_handles.size()};
  ZUDUDOR_TRY(append_raw(vec_handles));
  const std::string code_handles = encode_block_handles(code_block_handles_);
  footer.code_handles_handle = {position_, code_handles.size()};
  ZUDUDOR_TRY(append_raw(code_handles));
  // Goes last because it holds the handles of all sections above, and readers look for it at the
  // end of the file.
  return append_raw(footer.encode());
}

}  // namespace zududor::engine::vector::vector_sst
