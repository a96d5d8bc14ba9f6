// VectorSstV2Reader: opens a vector SST v2 file (layout in format.h) and serves its reads.
//
// open() reads the footer, the two handle lists and the three small framed sections (vector
// index, cluster directory, metadata) and keeps them; data blocks are read on demand. The file
// is not trusted: before anything is allocated or read, every handle is checked to lie inside
// the file, and open() checks that the sections agree with one another (block counts, the
// vector count, every index entry naming an existing block and a distinct slot, the cluster
// directory naming each code block once). Data blocks are checked against the index when they
// are read (entry count, the id in every slot, cluster id, code length). A damaged file gives
// Corruption (or Io when the source cannot deliver the bytes), never a crash or an allocation
// that the file's size does not justify.
//
// Reads go to explicit offsets of the source, so one reader serves any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/vector/vector_sst/byte_io.h"
#include "engine/vector/vector_sst/format.h"
#include "engine/vector/vector_sst/vector_block.h"
#include "error/db_error.h"

namespace zududor::engine::vector::vector_sst {

// Exactly `size` bytes at `offset`; Io "failed to fill whole buffer" when the source ends first.
Result<std::string> read_raw(const ByteSource& source, std::uint64_t offset, std::uint64_t size);
// The decompressed payload of the framed block at (offset, size). Corruption "block too small
// for trailer" (size under 5) and "block CRC mismatch: stored=0x........, computed=0x........";
// codec failures as the block decompressor reports them.
Result<std::string> read_block(const ByteSource& source, std::uint64_t offset, std::uint64_t size);

class VectorSstV2Reader {
 public:
  using VectorEntry = std::pair<std::uint64_t, std::vector<float>>;
  using CodeEntry = std::pair<std::uint64_t, std::vector<std::uint8_t>>;

  // Opens the file held by `source`, whose length is `file_length` (the footer is the last 112
  // bytes). Corruption "file too short for vector sst v2", "bad vector sst v2 magic",
  // "unknown metric byte: {}", the section decoders' texts, and the consistency checks above.
  static Result<VectorSstV2Reader> open(std::unique_ptr<ByteSource> source, std::uint64_t file_length);

  const VectorSstFooterV2& footer() const { return footer_; }
  std::uint32_t dim() const { return footer_.dim; }
  std::uint64_t vector_count() const { return footer_.vector_count; }
  const std::vector<BlockHandle>& vec_block_handles() const { return vec_block_handles_; }
  const std::vector<BlockHandle>& code_block_handles() const { return code_block_handles_; }
  // Sorted by id.
  const std::vector<VectorIndexEntry>& vector_index() const { return vector_index_; }
  // Sorted by cluster id.
  const std::vector<ClusterDirEntry>& cluster_directory() const { return cluster_dir_; }
  const std::vector<MetaPair>& metadata() const { return metadata_; }

  // Every vector, in block order and within a block in slot order.
  Result<std::vector<VectorEntry>> scan_all_vectors() const;
  // The codes of one cluster in the order they were added; empty for an absent cluster.
  Result<std::vector<CodeEntry>> scan_cluster(std::uint32_t cluster_id) const;
  // The vector stored under `id` (the first, should the file hold the id twice), or nothing.
  Result<std::optional<std::vector<float>>> get_vector(std::uint64_t id) const;
  // Where the vector stored under `id` lies (the first entry, should the file hold the id
  // twice), or null. Every entry names an existing block and slot (open() checked).
  const VectorIndexEntry* find_vector(std::uint64_t id) const;
  // Vector block `block` (below vec_block_handles().size()), decompressed and checked against
  // the index: its entry count, its size for the footer's dimension and the id in every slot.
  Result<VectorBlock> read_vector_block(std::uint32_t block) const;
  // The value of the first pair whose key is `key`.
  std::optional<std::string_view> get_meta(std::string_view key) const;

 private:
  VectorSstV2Reader() = default;
  Status load_vector_index(std::string_view payload);
  Status load_cluster_directory(std::string_view payload);

  std::unique_ptr<ByteSource> source_;
  VectorSstFooterV2 footer_;
  std::vector<BlockHandle> vec_block_handles_;
  std::vector<BlockHandle> code_block_handles_;
  std::vector<VectorIndexEntry> vector_index_;
  std::vector<ClusterDirEntry> cluster_dir_;
  std::vector<MetaPair> metadata_;
  // The ids of all vectors in block and slot order; block b's ids start at block_start_[b].
  std::vector<std::uint64_t> ids_by_position_;
  std::vector<std::uint64_t> block_start_;
};

}  // namespace zududor::engine::vector::vector_sst
