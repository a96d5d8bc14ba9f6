// CompositeCursor: where a scan over several shards of one column family goes on. The client
// carries it from page to page; the gateway keeps nothing between pages, so any gateway can
// continue a page that another produced.
//
// Wire form: the byte 0x01 followed by compact JSON, members in this order, maps and sets in
// ascending shard id:
//   {"cf":1,"prefix":[97,98],"shard_cursors":{"3":[97,98,99]},"exhausted":[2]}
// Reading accepts the members in any order, skips unknown members, and also takes the four
// values as an array in field order; a missing or repeated member, a value of the wrong type,
// a number out of its type's range (cf u32, bytes 0-255, shard ids u64) and a shard id that
// is not a quoted decimal number are errors.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "network/grpc_service/rpc_common.h"

namespace zududor::network::gateway_service {

struct CompositeCursor {
  static constexpr char kTag = '\x01';

  std::uint32_t cf = 0;  // of the scan that made the cursor; carried, not used
  std::string prefix;    // likewise
  // Per shard id, the last key delivered from that shard: it resumes strictly after it.
  std::map<std::uint64_t, std::string> shard_cursors;
  // Shards with nothing left to deliver.
  std::set<std::uint64_t> exhausted;

  // 0x01 and the JSON text.
  std::string encode() const;
  // The length of encode(), without writing it.
  std::size_t encoded_size() const;
  // The length of one member of shard_cursors in encode(): `"{shard}":[{key's bytes}]`.
  static std::size_t position_size(std::uint64_t shard, std::string_view key);
  // INVALID_ARGUMENT "invalid composite cursor" when the first byte is not 0x01, "corrupt
  // composite cursor: {reader's error}" when the JSON cannot be read.
  static grpc_service::RpcResult<CompositeCursor> decode(std::string_view bytes);

  friend bool operator==(const CompositeCursor&, const CompositeCursor&) = default;
};

}  // namespace zududor::network::gateway_service
