// VectorSstV2Writer: writes one vector SST v2 file (layout in format.h) in a single forward pass.
//
// Calling order: any number of vector blocks (start_vec_block, add_vector..., finish_vec_block)
// and code blocks (start_code_block, add_code..., finish_code_block), possibly interleaved, one
// of each kind open at a time; add_meta at any time; finally finish. Breaking that order is a
// programming error and aborts the process with a message that names the broken rule.
//
// Offsets come from a running count of the bytes written, so the sink must be empty when the
// writer is created. Nothing is readable before finish() has written the footer; a writer that
// failed leaves a file the caller must abandon (the sink keeps what was written).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/vector_sst/byte_io.h"
#include "engine/vector/vector_sst/code_block.h"
#include "engine/vector/vector_sst/format.h"
#include "engine/vector/vector_sst/vector_block.h"
#include "error/db_error.h"

namespace zududor::engine::vector::vector_sst {

class VectorSstV2Writer {
 public:
  VectorSstV2Writer(ByteSink& sink, std::uint32_t dim, DistanceMetric metric, std::uint8_t code_len);
  VectorSstV2Writer(const VectorSstV2Writer&) = delete;
  VectorSstV2Writer& operator=(const VectorSstV2Writer&) = delete;

  void start_vec_block();
  // Appends to the open vector block and records the vector's index entry (its block is the
  // number of vector blocks written so far). A vector of other than dim floats is refused with
  // InvalidArgument "vector dimension mismatch: expected {}, got {}" and nothing is added.
  Status add_vector(std::uint64_t id, std::span<const float> vector, std::uint32_t cluster_id);
  // Writes the open vector block, unless it is empty, and closes it (also on failure).
  Status finish_vec_block();

  void start_code_block(std::uint32_t cluster_id);
  // Appends to the open code block; a code of other than code_len bytes is refused with
  // InvalidArgument "code length mismatch: expected {}, got {}".
  Status add_code(std::uint64_t id, std::span<const std::uint8_t> code);
  // Writes the open code block, unless it is empty, records its cluster directory entry, and
  // closes it (also on failure).
  Status finish_code_block();

  // Copies one pair; pairs keep their order and a key added twice is stored twice.
  void add_meta(std::string_view key, std::string_view value);

  // Writes the vector index (stably sorted by id), the cluster directory (stably sorted by
  // cluster id), the metadata, both handle lists and the footer. The writer is spent
  // afterwards, whatever the outcome. Sink failures are returned as they are (Io for files).
  Status finish() &&;

 private:
  // Appends one framed block (zstd payload, type byte, CRC-32) and returns its handle.
  Result<BlockHandle> write_block(std::string_view payload);
  Status append_raw(std::string_view bytes);

  ByteSink& sink_;
  std::uint64_t position_ = 0;
  std::uint32_t dim_;
  DistanceMetric metric_;
  std::uint8_t code_len_;
  std::uint64_t vector_count_ = 0;
  std::vector<BlockHandle> vec_block_handles_;
  std::vector<BlockHandle> code_block_handles_;
  std::vector<VectorIndexEntry> vector_index_;
  std::vector<ClusterDirEntry> cluster_dir_;
  std::vector<MetaPair> metadata_;
  std::optional<VectorBlockBuilder> open_vec_block_;
  std::optional<CodeBlockBuilder> open_code_block_;
  std::string scratch_;  // compression output
};

}  // namespace zududor::engine::vector::vector_sst
