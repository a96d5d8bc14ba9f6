// The vector SST v2 file (".vsst2"): layout, fixed records and the codecs of its sections.
//
// Layout, in file order (every integer little-endian):
//   1. data blocks: vector blocks and code blocks, each framed;
//   2. the vector index, framed: u32 count, then count VectorIndexEntry of 20 bytes, by id;
//   3. the cluster directory, framed: u32 count, then count ClusterDirEntry of 12 bytes, by
//      cluster id;
//   4. the metadata, framed: u32 count, then per pair u32 key length, key, u32 value length,
//      value;
//   5. the vector-block handle list, raw: LEB128 count, then per handle LEB128 offset and size;
//   6. the code-block handle list, raw, likewise;
//   7. the 112-byte footer (VectorSstFooterV2), raw.
// A framed block is the zstd-compressed payload, one compression type byte (7) and the CRC-32
// (IEEE) of the compressed payload only; its handle is (offset of the payload, payload + 5).
//
// Decoders never read outside the bytes they are given and never size anything from a count
// before checking it against those bytes; they ignore bytes after the last entry they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sst/format.h"
#include "engine/vector/distance.h"
#include "error/db_error.h"

namespace zududor::engine::vector::vector_sst {

using sst::BlockHandle;

inline constexpr std::size_t kFooterSize = 112;
inline constexpr std::size_t kFramedTrailerSize = 5;  // compression type byte and CRC-32
// Footer bytes 104..111 on disk: 00 30 32 53 53 63 65 56.
inline constexpr std::uint64_t kMagic = 0x5665635353323000ULL;
inline constexpr std::size_t kVectorIndexEntrySize = 20;
inline constexpr std::size_t kClusterDirEntrySize = 12;

// Where one vector lies: its vector block (index into the vector-block handle list), its slot
// in that block, and the cluster the writer's caller assigned it to.
struct VectorIndexEntry {
  std::uint64_t id = 0;
  std::uint32_t block = 0;
  std::uint32_t slot = 0;
  std::uint32_t cluster_id = 0;
  friend bool operator==(const VectorIndexEntry&, const VectorIndexEntry&) = default;
};

// Where one cluster's codes lie: its code block (index into the code-block handle list) and how
// many codes that block holds.
struct ClusterDirEntry {
  std::uint32_t cluster_id = 0;
  std::uint32_t block = 0;
  std::uint32_t count = 0;
  friend bool operator==(const ClusterDirEntry&, const ClusterDirEntry&) = default;
};

using MetaPair = std::pair<std::string, std::string>;

struct VectorSstFooterV2 {
  std::uint32_t dim = 0;
  DistanceMetric metric = DistanceMetric::L2;
  std::uint8_t code_len = 0;
  std::uint64_t vector_count = 0;
  std::uint32_t vec_block_count = 0;
  std::uint32_t code_block_count = 0;
  BlockHandle vector_index_handle;
  BlockHandle cluster_dir_handle;
  BlockHandle meta_handle;
  BlockHandle vec_handles_handle;
  BlockHandle code_handles_handle;

  // Exactly 112 bytes: dim, metric, code_len, two zero bytes, vector_count, the two block
  // counts, the five handles (offset u64, size u64 each), the magic.
  std::string encode() const;
  // Decodes the last 112 bytes of a file. Corruption "bad vector sst v2 magic", then
  // "unknown metric byte: {}", then "reserved footer bytes are not zero".
  static Result<VectorSstFooterV2> decode(std::string_view footer);
};

std::string encode_vector_index(const std::vector<VectorIndexEntry>& entries);
// Corruption "vector index too small" / "vector index truncated: expected {} bytes, got {}".
Result<std::vector<VectorIndexEntry>> decode_vector_index(std::string_view bytes);

std::string encode_cluster_directory(const std::vector<ClusterDirEntry>& entries);
// Corruption "cluster directory too small" / "cluster directory truncated: expected {} bytes, got {}".
Result<std::vector<ClusterDirEntry>> decode_cluster_directory(std::string_view bytes);

std::string encode_metadata(const std::vector<MetaPair>& pairs);
// Corruption "metadata block too small", "metadata truncated at key_len", "... at key",
// "... at val_len", "... at val".
Result<std::vector<MetaPair>> decode_metadata(std::string_view bytes);

std::string encode_block_handles(const std::vector<BlockHandle>& handles);
// Corruption "bad block handles count" / "bad block handle in handles section".
Result<std::vector<BlockHandle>> decode_block_handles(std::string_view bytes);

}  // namespace zududor::engine::vector::vector_sst
