/*
 * Turns the footer and the index, directory, metadata and handle sections into bytes and back.
 * Encoders and decoders come in pairs that must agree byte for byte, so a change to one side needs
 * the same change on the other. Sections with fixed-size records share one count check, while
 * metadata and handle lists are consumed from the front, with the remaining bytes checked at each
 * step. Decoders report malformed input as Corruption and leave checks between sections to their
 * caller.
 */
#include "engine/vector/vector_sst/format.h"

#include <fmt/format.h>

#include "util/coding.h"

namespace zududor::engine::vector::vector_sst {

namespace {

// Handles in the footer use two fixed 8-byte fields, unlike the varints of the handle lists, so
// that every footer field keeps a constant offset.
void put_handle_fixed(std::string& out, const BlockHandle& handle) {
  coding::put_fixed64(out, handle.offset);
  coding::put_fixed64(out, handle.size);
}

BlockHandle get_handle_fixed(const char* p) { return {coding::decode_fixed64(p), coding::decode_fixed64(p + 8)}; }

// The u32 count in front of a section of fixed-size records, checked against the bytes.
Result<std::uint32_t> record_count(std::string_view bytes, std::size_t record_size, const char* what) {
  if (bytes.size() < 4) return fail(DBError::corruption(fmt::format("{} too small", what)));
  const std::uint32_t count = coding::decode_fixed32(bytes.data());
  // The product is taken in 64 bits, so a count near the u32 maximum cannot wrap to a small size
  // and pass. A vector index with count 3 needs 4 + 3 * 20 = 64 bytes; 63 fail, while 70 pass and
  // the last 6 are ignored.
  const std::uint64_t expected = 4 + std::uint64_t{count} * record_size;
  if (bytes.size() < expected) {
    return fail(DBError::corruption(fmt::format("{} truncated: expected {} bytes, got {}", what, expected, bytes.size())));
  }
  return count;
}

// A u32-length-prefixed byte string at the front of `in`; advances `in` past it.
Result<std::string> take_prefixed(std::string_view& in, const char* length_error, const char* bytes_error) {
  // Two messages tell a cut inside the length field from a cut inside the string. For a prefix of
  // 5 followed by only 3 bytes, the length is read and bytes_error is returned.
  if (in.size() < 4) return fail(DBError::corruption(length_error));
  const std::uint32_t length = coding::decode_fixed32(in.data());
  in.remove_prefix(4);
  if (in.size() < length) return fail(DBError::corruption(bytes_error));
  // Copied before `in` moves on, so the result does not depend on the input buffer. A zero length
  // gives an empty string.
  std::string out(in.substr(0, length));
  in.remove_prefix(length);
  return out;
}

}  // namespace

// Fields are written in the order of the fixed offsets that decode() reads: 24 bytes up to the
// handles, 5 * 16 = 80 bytes of handles, then 8 bytes of magic, 112 in all. Moving or widening a
// field shifts everything after it.
std::string VectorSstFooterV2::encode() const {
  std::string out;
  out.reserve(kFooterSize);
  coding::put_fixed32(out, dim);
  out.push_back(static_cast<char>(metric.to_byte()));
  out.push_back(static_cast<char>(code_len));
  // Fills bytes 6 and 7, which decode() requires to be zero.
  coding::put_fixed16(out, 0);
  coding::put_fixed64(out, vector_count);
  coding::put_fixed32(out, vec_block_count);
  coding::put_fixed32(out, code_block_count);
  // This order fixes which handle lies at 24, 40, 56, 72 and 88; decode() reads them back by those
  // offsets.
  for (const BlockHandle* handle :
       {&vector_index_handle, &cluster_dir_handle, &meta_handle, &vec_handles_handle, &code_handles_handle}) {
    put_handle_fixed(out, *handle);
  }
  coding::put_fixed64(out, kMagic);
  return out;
}

Result<VectorSstFooterV2> VectorSstFooterV2::decode(std::string_view footer) {
  // The exact size is required before any field is read, because the offsets below reach up to
  // byte 111.
  if (footer.size() != kFooterSize) return fail(DBError::corruption("file too short for vector sst v2"));
  const char* p = footer.data();
  // The magic is tested before the other fields, so a file of another kind is reported as such and
  // not as one with a bad metric.
  if (coding::decode_fixed64(p + 104) != kMagic) return fail(DBError::corruption("bad vector sst v2 magic"));
  // from_byte() yields no value for a byte it does not know, which keeps an unknown metric out of
  // the result.
  const auto metric = DistanceMetric::from_byte(static_cast<std::uint8_t>(p[4]));
  if (!metric) return fail(DBError::corruption(fmt::format("unknown metric byte: {}", static_cast<std::uint8_t>(p[4]))));
  // Nothing else guards the footer, so its unused bytes must be what the writer wrote.
  if (coding::decode_fixed16(p + 6) != 0) return fail(DBError::corruption("reserved footer bytes are not zero"));
  VectorSstFooterV2 out;
  out.dim = coding::decode_fixed32(p);
  out.metric = *metric;
  out.code_len = static_cast<std::uint8_t>(p[5]);
  out.vector_count = coding::decode_fixed64(p + 8);
  out.vec_block_count = coding::decode_fixed32(p + 16);
  out.code_block_count = coding::decode_fixed32(p + 20);
  out.vector_index_handle = get_handle_fixed(p + 24);
  out.cluster_dir_handle = get_handle_fixed(p + 40);
  out.meta_handle = get_handle_fixed(p + 56);
  out.vec_handles_handle = get_handle_fixed(p + 72);
  out.code_handles_handle = get_handle_fixed(p + 88);
  return out;
}

// Writes entries in the order given. The caller must pass them sorted by id, since the reader
// rejects an index with descending ids and searches it by bisection.
std::string encode_vector_index(const std::vector<VectorIndexEntry>& entries) {
  std::string out;
  out.reserve(4 + entries.size() * kVectorIndexEntrySize);
  coding::put_fixed32(out, static_cast<std::uint32_t>(entries.size()));
  for (const VectorIndexEntry& e : entries) {
    coding::put_fixed64(out, e.id);
    coding::put_fixed32(out, e.block);
    coding::put_fixed32(out, e.slot);
    coding::put_fixed32(out, e.cluster_id);
  }
  return out;
}

Result<std::vector<VectorIndexEntry>> decode_vector_index(std::string_view bytes) {
  ZUDUDOR_ASSIGN_OR_RETURN(const std::uint32_t count, record_count(bytes, kVectorIndexEntrySize, "vector index"));
  std::vector<VectorIndexEntry> out;
  // Reserving by count is bounded here, because record_count() has already shown that the bytes
  // hold that many records.
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Record i starts after the 4-byte count: entry 2 is at 4 + 2 * 20 = 44, with id at 44, block
    // at 52, slot at 56 and cluster id at 60.
    const char* p = bytes.data() + 4 + std::size_t{i} * kVectorIndexEntrySize;
    out.push_back({coding::decode_fixed64(p), coding::decode_fixed32(p + 8), coding::decode_fixed32(p + 12),
                   coding::decode_fixed32(p + 16)});
  }
  return out;
}

// As with the vector index, the order is kept as given, and the reader expects ascending cluster
// ids.
std::string encode_cluster_directory(const std::vector<ClusterDirEntry>& entries) {
  std::string out;
  out.reserve(4 + entries.size() * kClusterDirEntrySize);
  coding::put_fixed32(out, static_cast<std::uint32_t>(entries.size()));
  for (const ClusterDirEntry& e : entries) {
    coding::put_fixed32(out, e.cluster_id);
    coding::put_fixed32(out, e.block);
    coding::put_fixed32(out, e.count);
  }
  return out;
}

Result<std::vector<ClusterDirEntry>> decode_cluster_directory(std::string_view bytes) {
  ZUDUDOR_ASSIGN_OR_RETURN(const std::uint32_t count, record_count(bytes, kClusterDirEntrySize, "cluster directory"));
  std::vector<ClusterDirEntry> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // With 12-byte records, entry 2 starts at 4 + 2 * 12 = 28.
    const char* p = bytes.data() + 4 + std::size_t{i} * kClusterDirEntrySize;
    out.push_back({coding::decode_fixed32(p), coding::decode_fixed32(p + 4), coding::decode_fixed32(p + 8)});
  }
  return out;
}

// Lengths are stored in front of the strings, so keys and values may hold any bytes, zeros
// included. The single pair ("a", "bc") takes 4 + 4 + 1 + 4 + 2 = 15 bytes. Order and repeated
// keys are kept.
std::string encode_metadata(const std::vector<MetaPair>& pairs) {
  std::string out;
  coding::put_fixed32(out, static_cast<std::uint32_t>(pairs.size()));
  for (const auto& [key, value] : pairs) {
    coding::put_fixed32(out, static_cast<std::uint32_t>(key.size()));
    out.append(key);
    coding::put_fixed32(out, static_cast<std::uint32_t>(value.size()));
    out.append(value);
  }
  return out;
}

Result<std::vector<MetaPair>> decode_metadata(std::string_view bytes) {
  if (bytes.size() < 4) return fail(DBError::corruption("metadata block too small"));
  const std::uint32_t count = coding::decode_fixed32(bytes.data());
  std::string_view in = bytes.substr(4);
  // Each pair takes at least 8 bytes, so the list grows with the bytes, not with the count.
  std::vector<MetaPair> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    // take_prefixed() advances `in`, so the key must be taken before the value. A count larger
    // than the real number of pairs ends in one of these errors when the bytes run out.
    ZUDUDOR_ASSIGN_OR_RETURN(std::string key, take_prefixed(in, "metadata truncated at key_len", "metadata truncated at key"));
    ZUDUDOR_ASSIGN_OR_RETURN(std::string value,
                             take_prefixed(in, "metadata truncated at val_len", "metadata truncated at val"));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string encode_block_handles(const std::vector<BlockHandle>& handles) {
  std::string out;
  // Varints keep the list short: one handle with offset 300 and size 5 takes 1 byte for the count,
  // 2 for the offset and 1 for the size.
  coding::put_varint64(out, handles.size());
  for (const BlockHandle& handle : handles) handle.encode_to(out);
  return out;
}

Result<std::vector<BlockHandle>> decode_block_handles(std::string_view bytes) {
  std::string_view in = bytes;
  // Each varint read moves `in` forward, so the count, offsets and sizes must be read in exactly
  // the order they were written.
  const auto count = coding::get_varint64(in);
  if (!count) return fail(DBError::corruption("bad block handles count"));
  // Each handle takes at least two bytes, so the list grows with the bytes, not with the count.
  std::vector<BlockHandle> out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto offset = coding::get_varint64(in);
    if (!offset) return fail(DBError::corruption("bad block handle in handles section"));
    const auto size = coding::get_varint64(in);
    if (!size) return fail(DBError::corruption("bad block handle in handles section"));
    out.push_back({*offset, *size});
  }
  return out;
}

}  // namespace zududor::engine::vector::vector_sst
