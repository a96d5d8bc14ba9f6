// The sizes of keys and values that every client can read back, and of scan pages.
//
// A gRPC client with default settings (grpcio, grpc-java, grpc-go, grpc++) refuses a received
// message over 4 MiB, kDefaultClientReceiveBytes. Whatever a client may write must come back
// within that: in a GetResponse (the value and 7 bytes of framing) and in a scan page that
// holds it alone, with the page's cursor. Such a page holds the value, its key with some
// 20 bytes of framing, and the cursor: on a storage node the key once more; through the
// gateway, for a column family of several shards, the composite cursor, which names every
// shard the scan has read from with its last key written as JSON numbers (up to 4 bytes per
// key byte, plus some 25 bytes per shard).
//
// - Keys are at most kMaxKeyBytes (1 KiB), as in other key-value stores that keep keys short
//   (DynamoDB sort keys, Azure table keys): a key is carried up to twice in a node's page and
//   once per shard in a composite cursor, at up to four times its size there.
// - Values, merge operands included, are at most kMaxValueBytes, 4 MiB less 256 KiB: the
//   256 KiB left hold the framing, the key and a cursor, the composite cursor of a family of
//   up to 60 shards whose positions all are keys of the largest size (thousands of shards for
//   keys of a few dozen bytes). Static checks below hold the arithmetic.
// - A scan page takes entries while its encoded ScanResponse, cursor included, stays within
//   kScanPageBytes; an entry too large for that comes alone in its page (scan_page.h).
//
// Clients' writes above the limits are refused with INVALID_ARGUMENT (size_refusal); the
// Redis endpoint refuses them with its own texts. Nothing bounds the system's own records,
// which no client reads through these answers. Values written before these limits existed
// are still served; a default client cannot read one above the limits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::network::service {

inline constexpr std::size_t kDefaultClientReceiveBytes = 4 << 20;  // 4194304
inline constexpr std::size_t kMaxKeyBytes = 1 << 10;
inline constexpr std::size_t kMaxValueBytes = kDefaultClientReceiveBytes - (256 << 10);  // 3932160
inline constexpr std::size_t kScanPageBytes = 2 << 20;

// The most framing a one-entry page adds around its key and value, besides its cursor: the
// entry's tag and length, the key's and the value's, has_more and partial_failure.
inline constexpr std::size_t kOneEntryFramingBytes = 1 + 4 + (1 + 2) + (1 + 4) + 2 + 2;
// The cursor field of a one-entry page: tag, length and bytes.
constexpr std::size_t cursor_field_bytes(std::size_t cursor) { return 1 + 4 + cursor; }
// A composite cursor naming `shards` shards, each at a key of the largest size (writing
// kMaxKeyBytes bytes as numbers of up to three digits and commas, the shard id quoted), its
// prefix at most a key long, plus its fixed text ({"cf":4294967295,...}) and exhausted ids.
constexpr std::size_t composite_cursor_bytes(std::size_t shards) {
  const std::size_t byte_array = 2 + 4 * kMaxKeyBytes;
  const std::size_t shard_id = 20;
  return 1 + 64 + byte_array + shards * (shard_id + 4 + byte_array) + shards * (shard_id + 1);
}

// A node's one-entry page: the key again as its cursor.
static_assert(kMaxValueBytes + kMaxKeyBytes + kOneEntryFramingBytes + cursor_field_bytes(kMaxKeyBytes) <=
              kDefaultClientReceiveBytes);
// The gateway's one-entry page with the composite cursor of 60 shards at keys of the largest size.
static_assert(kMaxValueBytes + kMaxKeyBytes + kOneEntryFramingBytes + cursor_field_bytes(composite_cursor_bytes(60)) <=
              kDefaultClientReceiveBytes);
static_assert(kScanPageBytes < kDefaultClientReceiveBytes);

// Why a client may not write `value` (a value or a merge operand) under `key`: "key of {}
// bytes exceeds the limit of 1024 bytes" or "value of {} bytes exceeds the limit of 3932160
// bytes"; nothing when both fit.
std::optional<std::string> size_refusal(std::string_view key, std::string_view value);

}  // namespace zududor::network::service
