// Fixed pieces of the SST file format: block handles, the block trailer checksum and the
// 48-byte footer.
//
// File layout: data blocks, [filter block], properties block, metaindex block, index block,
// footer. Every block is followed by a 5-byte trailer: one compression type byte and the
// CRC-32C (not masked, little-endian) of the stored bytes followed by that type byte. A block
// handle covers the stored bytes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::sst {

constexpr std::size_t kBlockTrailerSize = 5;
constexpr std::size_t kFooterSize = 48;
// Bytes 40..47 of the footer, little-endian: 57 FB 80 8B 24 75 47 DB.
constexpr std::uint64_t kTableMagicNumber = 0xdb4775248b80fb57ULL;
// Two varints of at most 10 bytes each.
constexpr std::size_t kMaxBlockHandleLength = 20;

// Where a block's stored bytes lie in the file.
struct BlockHandle {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  // Appends varint(offset) then varint(size).
  void encode_to(std::string& out) const;
  // Decodes a handle from the front of `bytes`; what follows is ignored. Corruption "bad block
  // handle offset" / "bad block handle size" when a varint is cut off or longer than 10 bytes.
  static Result<BlockHandle> decode_from_bytes(std::string_view bytes);
  // Like decode_from_bytes, and advances `in` past the two varints.
  static Result<BlockHandle> decode_from(std::string_view& in);

  friend bool operator==(const BlockHandle&, const BlockHandle&) = default;
};

// The checksum stored in a block trailer.
std::uint32_t block_checksum(std::string_view stored, std::uint8_t type);

struct Footer {
  BlockHandle metaindex;
  BlockHandle index;

  // Appends exactly 48 bytes: both handles, zero padding to 40 bytes, the magic number.
  void encode_to(std::string& out) const;
  // Decodes the last 48 bytes of a file. Corruption "bad metaindex handle", "bad index handle"
  // or "bad sstable magic number", checked in that order.
  static Result<Footer> decode(std::string_view footer);
};

}  // namespace zududor::engine::sst
