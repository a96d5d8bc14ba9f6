/*
 * Encodes and decodes the table footer and its block handles, and computes block checksums. Footer
 * leaves each handle to BlockHandle, whose decode_from moves the view on so that the second handle
 * is read where the first ended. Handles vary in length, while padding keeps the footer fixed.
 */
#include "engine/sst/format.h"

#include "util/coding.h"
#include "util/crc32c.h"

namespace zududor::engine::sst {

void BlockHandle::encode_to(std::string& out) const {
  coding::put_varint64(out, offset);
  coding::put_varint64(out, size);
}

Result<BlockHandle> BlockHandle::decode_from(std::string_view& in) {
  // Parsing works on a copy, so a failed decode leaves `in` where it was.
  std::string_view rest = in;
  const auto offset = coding::get_varint64(rest);
  if (!offset) return fail(DBError::corruption("bad block handle offset"));
  const auto size = coding::get_varint64(rest);
  if (!size) return fail(DBError::corruption("bad block handle size"));
  in = rest;
  return BlockHandle{*offset, *size};
}

Result<BlockHandle> BlockHandle::decode_from_bytes(std::string_view bytes) { return decode_from(bytes); }

std::uint32_t block_checksum(std::string_view stored, std::uint8_t type) {
  // Extending the CRC by the type byte gives the checksum of both joined, without copying the
  // block.
  return crc32c::extend(crc32c::value(stored), &type, 1);
}

void Footer::encode_to(std::string& out) const {
  const std::size_t start = out.size();
  metaindex.encode_to(out);
  index.encode_to(out);
  // Two handles take at most 40 bytes, so this only pads; `start` allows for bytes already in
  // `out`.
  out.resize(start + kFooterSize - 8, '\0');
  coding::put_fixed64(out, kTableMagicNumber);
}

Result<Footer> Footer::decode(std::string_view footer) {
  if (footer.size() != kFooterSize) return fail(DBError::corruption("file too short to be an sstable"));
  std::string_view in = footer;
  auto metaindex = BlockHandle::decode_from(in);
  if (!metaindex) return fail(DBError::corruption("bad metaindex handle"));
  auto index = BlockHandle::decode_from(in);
  if (!index) return fail(DBError::corruption("bad index handle"));
  if (coding::decode_fixed64(footer.data() + kFooterSize - 8) != kTableMagicNumber) {
    return fail(DBError::corruption("bad sstable magic number"));
  }
  return Footer{*metaindex, *index};
}

}  // namespace zududor::engine::sst
