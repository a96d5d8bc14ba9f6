/*
 * Builds and parses the names and byte images of catalogue snapshots, without touching the disk or
 * keeping state. Encoding appends the header fields, the payload and last a checksum over both.
 * Decoding tests size, magic, version, length and checksum before it returns index, term or
 * payload, and its result borrows the caller's bytes.
 */
#include "metadata/snapshot_file.h"

#include <fmt/format.h>

#include "util/coding.h"
#include "util/crc32.h"

namespace zududor::metadata {

namespace {

constexpr std::string_view kPrefix = "snapshot_";
constexpr std::string_view kSuffix = ".bin";

}  // namespace

std::string snapshot_file_name(std::uint64_t index) { return fmt::format("snapshot_{:020}.bin", index); }
std::string snapshot_temp_name(std::uint64_t index) { return fmt::format("snapshot_{:020}.tmp", index); }

std::optional<std::uint64_t> parse_snapshot_file_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() < kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Drops one sign only: "+42" gives 42, while "++42" fails in the digit loop.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. At value 1844674407370955161 a final 5
    // passes and gives 2^64 - 1, while a 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string encode_snapshot_file(std::uint64_t index, std::uint64_t term, std::string_view payload) {
  std::string out;
  out.reserve(kSnapshotOverhead + payload.size());
  coding::put_fixed32(out, kSnapshotMagic);
  coding::put_fixed32(out, kSnapshotVersion);
  coding::put_fixed64(out, index);
  coding::put_fixed64(out, term);
  coding::put_fixed64(out, payload.size());
  out.append(payload);
  // The checksum is computed before put_fixed32 appends it, so it covers header and payload but
  // not itself.
  coding::put_fixed32(out, crc32::value(out));
  return out;
}

std::expected<SnapshotImage, std::string> decode_snapshot_file(std::string_view image) {
  const std::size_t n = image.size();
  // From 36 bytes up, the fixed-offset header reads below stay inside the image.
  if (n < kSnapshotOverhead) return std::unexpected(fmt::format("snapshot too small: {} bytes", n));
  const char* p = image.data();
  if (coding::decode_fixed32(p) != kSnapshotMagic) return std::unexpected(std::string("bad snapshot magic"));
  if (const std::uint32_t version = coding::decode_fixed32(p + 4); version != kSnapshotVersion) {
    return std::unexpected(fmt::format("unsupported snapshot version: {}", version));
  }
  const std::uint64_t length = coding::decode_fixed64(p + 24);
  // A sum that wraps is below 36, which n cannot be here, so equality proves length is n - 36 and
  // keeps the reads below in bounds.
  const std::uint64_t expected = length + kSnapshotOverhead;  // modulo 2^64, as the format states
  if (expected != n) return std::unexpected(fmt::format("snapshot size mismatch: expected {}, got {}", expected, n));
  const std::size_t body = kSnapshotHeaderSize + static_cast<std::size_t>(length);
  const std::uint32_t stored = coding::decode_fixed32(p + body);
  const std::uint32_t computed = crc32::value(image.substr(0, body));
  if (stored != computed) {
    return std::unexpected(fmt::format("snapshot CRC mismatch: stored=0x{:x}, computed=0x{:x}", stored, computed));
  }
  return SnapshotImage{coding::decode_fixed64(p + 8), coding::decode_fixed64(p + 16),
                       image.substr(kSnapshotHeaderSize, static_cast<std::size_t>(length))};
}

}  // namespace zududor::metadata
