// Block compression: the codec behind each block trailer's type byte.
//
// Type bytes written: 0 stored as is, 1 raw Snappy, 2 zlib stream (level 6), 4 LZ4 block behind
// its uncompressed length as u32 little-endian, 7 Zstandard frame (level 1). Bz2Compression is
// stored as type 0. A selected codec's output is used even when it is not smaller.
//
// Decoders never size a buffer from an unchecked claim of the input: the LZ4 length prefix is
// checked against the largest expansion LZ4 can produce, Snappy input is validated before its
// length is used, and zlib and Zstandard output grows with what the stream actually yields.
#pragma once

#include <cstdint>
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

}  // namespace zududor::engine::sst::block
