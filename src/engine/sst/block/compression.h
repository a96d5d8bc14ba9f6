// Block compression: the codec behind each block trailer's type byte.
//
// Type bytes written: 0 stored as is, 1 raw Snappy, 2 zlib stream (level 6), 4 LZ4 block behind
// its uncompressed length as u32 little-endian, 7 Zstandard frame (level 1). Bz2Compression is
// stored as type 0. A selected codec's output is used even when it is not smaller.
//
// Decoders never size a buffer from an unchecked claim of the input: the Snappy and LZ4
// lengths are checked against the largest expansion each codec can produce, and zlib and
// Zstandard output grows with what the stream actually yields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/db_error.h"
#include "util/options.h"

namespace zududor::engine::sst::block {

// The trailer type byte written for a configured compression.
std::uint8_t compression_type_byte(util::CompressionType compression);

struct CompressedBlock {
  std::string_view stored;  // the bytes to store: `scratch` or, for type 0, the contents
  std::uint8_t type = 0;
};

// Compresses `contents` into `scratch` (replacing what it held). For type 0 the stored bytes
// are the contents themselves. Snappy and LZ4 failures are Corruption, zlib and Zstandard
// failures Io.
Result<CompressedBlock> compress(std::string_view contents, util::CompressionType compression, std::string& scratch);

// The block contents of stored bytes with trailer type `type`. Unknown types are Corruption
// "unknown compression type byte: 0x{:02x}"; Snappy and LZ4 decoding failures Corruption;
// zlib and Zstandard stream failures Io.
Result<std::string> decompress(std::string_view stored, std::uint8_t type);

// For the codecs that record the length of the contents ahead of them (Snappy and LZ4): that
// length, when it is within what the stored bytes can expand to, so that the caller can
// decode into memory of its own with decompress_into. nullopt for the other types and for an
// implausible length (which decompress then reports).
std::optional<std::size_t> recorded_length(std::string_view stored, std::uint8_t type);
// Decodes stored bytes of a type that recorded_length answered for into `out`, whose size is
// that length. Corruption as decompress when the input does not decode to exactly that.
Status decompress_into(std::string_view stored, std::uint8_t type, std::span<char> out);

}  // namespace zududor::engine::sst::block
