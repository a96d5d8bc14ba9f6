#include "raft/entry_kind.h"

#include "engine/sst/block/compression.h"

namespace zududor::raft {
namespace {

using engine::sst::block::compression_type_byte;
const std::uint8_t kLz4 = compression_type_byte(util::CompressionType::Lz4Compression);

}  // namespace

std::string encode_batch_entry(const engine::wal::WriteBatch& batch) {
  std::string entry(1, static_cast<char>(EntryKind::WriteBatch));
  entry += batch.encode_to_bytes();
  return entry;
}

std::string encode_vector_entry(std::string_view raw) {
  std::string scratch;
  // The block codec writes the LZ4 block behind the 4-byte length; it refuses inputs LZ4
  // cannot take, which then travel raw.
  const auto compressed = engine::sst::block::compress(raw, util::CompressionType::Lz4Compression, scratch);
  const bool shorter = compressed && compressed->type == kLz4 && compressed->stored.size() < raw.size();
  std::string entry(1, static_cast<char>(shorter ? EntryKind::CompressedVectorBatch : EntryKind::VectorBatch));
  entry += shorter ? compressed->stored : raw;
  return entry;
}

Result<std::string> decode_vector_payload(EntryKind kind, std::string_view payload) {
  if (kind == EntryKind::CompressedVectorBatch) return engine::sst::block::decompress(payload, kLz4);
  return std::string(payload);
}

}  // namespace zududor::raft
