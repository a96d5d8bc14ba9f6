// Code blocks of a vector SST v2 file: the quantized codes of one cluster.
//
// Payload: u32 cluster id, u32 entry count c, u16 code length L, then c entries of
// (u64 id, L code bytes), entry i at 10 + i·(8 + L).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/db_error.h"

namespace zududor::engine::vector::vector_sst {

class CodeBlockBuilder {
 public:
  CodeBlockBuilder(std::uint32_t cluster_id, std::uint16_t code_len);

  // Appends one entry. A code of another length is refused with InvalidArgument
  // "code length mismatch: expected {}, got {}" and nothing is added.
  Status add(std::uint64_t id, std::span<const std::uint8_t> code);
  std::uint32_t cluster_id() const { return cluster_id_; }
  std::uint32_t count() const { return count_; }
  // The payload.
  std::string finish() &&;

 private:
  std::uint32_t cluster_id_;
  std::uint16_t code_len_;
  std::uint32_t count_ = 0;
  std::string payload_;  // header with a count placeholder, then the entries
};

class CodeBlock {
 public:
  // Checks a decompressed payload. Corruption "code block too small" (under 10 bytes) or
  // "code block truncated: expected {} bytes, got {}"; a longer payload is accepted.
  static Result<CodeBlock> from_bytes(std::string bytes);

  std::uint32_t cluster_id() const { return cluster_id_; }
  std::uint32_t count() const { return count_; }
  std::uint16_t code_len() const { return code_len_; }
  // The id and a copy of the code of the entry at `slot`; slot < count().
  std::pair<std::uint64_t, std::vector<std::uint8_t>> entry(std::uint32_t slot) const;

 private:
  CodeBlock(std::string bytes, std::uint32_t cluster_id, std::uint32_t count, std::uint16_t code_len)
      : bytes_(std::move(bytes)), cluster_id_(cluster_id), count_(count), code_len_(code_len) {}

  std::string bytes_;
  std::uint32_t cluster_id_;
  std::uint32_t count_;
  std::uint16_t code_len_;
};

}  // namespace zududor::engine::vector::vector_sst
