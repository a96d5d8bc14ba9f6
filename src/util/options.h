// Tuning choices shared by the storage engine's components.
//
// For now this holds the block compression choice; the open options and the per-column-family
// records join it when the database is assembled.
#pragma once

#include <cstdint>
#include <string_view>

namespace zududor::util {

// Compression of the data blocks of an SST file. The value is the byte that configuration and
// options records store; the byte written into a block trailer is a different code (see
// engine/sst/block/compression.h). Configuration files name the variants exactly as spelled here.
enum class CompressionType : std::uint8_t {
  NoCompression = 0,
  SnappyCompression = 1,
  ZlibCompression = 2,
  Bz2Compression = 3,  // accepted, but blocks are stored uncompressed
  Lz4Compression = 4,
  ZstdCompression = 5,
};

constexpr std::string_view compression_type_name(CompressionType type) {
  switch (type) {
    case CompressionType::NoCompression: return "NoCompression";
    case CompressionType::SnappyCompression: return "SnappyCompression";
    case CompressionType::ZlibCompression: return "ZlibCompression";
    case CompressionType::Bz2Compression: return "Bz2Compression";
    case CompressionType::Lz4Compression: return "Lz4Compression";
    case CompressionType::ZstdCompression: return "ZstdCompression";
  }
  return "NoCompression";
}

}  // namespace zududor::util
