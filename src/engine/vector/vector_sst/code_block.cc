/*
 * Builds and parses the payload that holds one cluster's codes. The builder writes the header
 * first with a zero count, appends entries as they come and patches the count in at finish(). The
 * parser checks the total size once, and entry() relies on that check to compute addresses
 * directly.
 */
#include "engine/vector/vector_sst/code_block.h"

#include <fmt/format.h>

#include <cassert>

#include "util/coding.h"

namespace zududor::engine::vector::vector_sst {

namespace {
constexpr std::size_t kHeaderSize = 10;
}  // namespace

CodeBlockBuilder::CodeBlockBuilder(std::uint32_t cluster_id, std::uint16_t code_len)
    : cluster_id_(cluster_id), code_len_(code_len) {
  coding::put_fixed32(payload_, cluster_id);
  // Holds the place of the count at byte 4 until finish() knows it.
  coding::put_fixed32(payload_, 0);
  coding::put_fixed16(payload_, code_len);
}

Status CodeBlockBuilder::add(std::uint64_t id, std::span<const std::uint8_t> code) {
  if (code.size() != code_len_) {
    return fail(DBError::invalid_argument(fmt::format("code length mismatch: expected {}, got {}", code_len_, code.size())));
  }
  coding::put_fixed64(payload_, id);
  payload_.append(reinterpret_cast<const char*>(code.data()), code.size());
  ++count_;
  return {};
}

std::string CodeBlockBuilder::finish() && {
  // Byte 4 is just past the cluster id. The payload is moved out afterwards, so the builder must
  // not be used again.
  coding::encode_fixed32(payload_.data() + 4, count_);
  return std::move(payload_);
}

Result<CodeBlock> CodeBlock::from_bytes(std::string bytes) {
  if (bytes.size() < kHeaderSize) return fail(DBError::corruption("code block too small"));
  const std::uint32_t cluster_id = coding::decode_fixed32(bytes.data());
  const std::uint32_t count = coding::decode_fixed32(bytes.data() + 4);
  const std::uint16_t code_len = coding::decode_fixed16(bytes.data() + 8);
  // Computed in 64 bits so that a large count cannot wrap. For 3 entries of 16 code bytes it is 10
  // + 3 * 24 = 82.
  const std::uint64_t expected = kHeaderSize + std::uint64_t{count} * (8 + std::uint64_t{code_len});
  if (bytes.size() < expected) {
    return fail(DBError::corruption(fmt::format("code block truncated: expected {} bytes, got {}", expected, bytes.size())));
  }
  return CodeBlock(std::move(bytes), cluster_id, count, code_len);
}

std::pair<std::uint64_t, std::vector<std::uint8_t>> CodeBlock::entry(std::uint32_t slot) const {
  assert(slot < count_);
  // With 16-byte codes, slot 2 starts at 10 + 2 * 24 = 58; its id takes 8 bytes and the code
  // follows.
  const char* p = bytes_.data() + kHeaderSize + std::size_t{slot} * (8 + std::size_t{code_len_});
  const auto* code = reinterpret_cast<const std::uint8_t*>(p + 8);
  return {coding::decode_fixed64(p), std::vector<std::uint8_t>(code, code + code_len_)};
}

}  // namespace zududor::engine::vector::vector_sst
