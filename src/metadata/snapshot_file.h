// The catalogue snapshot file: its name and its bytes.
//
// Layout, all integers little-endian:
//   offset 0   u32 magic 0x4E53514D (bytes 4D 51 53 4E)
//   offset 4   u32 version 1
//   offset 8   u64 index
//   offset 16  u64 term
//   offset 24  u64 payload length L
//   offset 32  L bytes of payload (state_codec.h)
//   offset 32+L u32 CRC-32 (IEEE, as zlib computes it) of bytes 0 .. 31+L
// Nothing follows the checksum: the file is exactly 36 + L bytes.
//
// Name: "snapshot_" + the index in 20 zero-padded decimal digits + ".bin", written through a
// twin with ".tmp" in place of ".bin". Listing also accepts other decimal forms of the index
// (an optional "+", any number of digits, at most 2^64 - 1).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::metadata {

inline constexpr std::uint32_t kSnapshotMagic = 0x4E53514D;
inline constexpr std::uint32_t kSnapshotVersion = 1;
inline constexpr std::size_t kSnapshotHeaderSize = 32;
inline constexpr std::size_t kSnapshotOverhead = kSnapshotHeaderSize + 4;

// snapshot_00000000000000000042.bin
std::string snapshot_file_name(std::uint64_t index);
// snapshot_00000000000000000042.tmp
std::string snapshot_temp_name(std::uint64_t index);
// The index of a snapshot file name, or nullopt for any other name.
std::optional<std::uint64_t> parse_snapshot_file_name(std::string_view name);

// The whole file image: header, payload, checksum.
std::string encode_snapshot_file(std::uint64_t index, std::uint64_t term, std::string_view payload);

struct SnapshotImage {
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  std::string_view payload;  // points into the decoded image
};

// Checks a file image, in this order: "snapshot too small: {} bytes", "bad snapshot magic",
// "unsupported snapshot version: {}", "snapshot size mismatch: expected {}, got {}",
// "snapshot CRC mismatch: stored=0x{:x}, computed=0x{:x}".
std::expected<SnapshotImage, std::string> decode_snapshot_file(std::string_view image);

}  // namespace zududor::metadata
