// The block framing shared by every append-only log of the system (database WAL, manifest,
// Raft WAL), and the length-prefixed field readers used inside manifest records.
//
// A log is a sequence of 32768-byte blocks (only the last may be shorter). A record is cut
// into fragments that never straddle a block; each fragment is
//
//   checksum u32 LE | length u16 LE | type u8 | payload[length]
//
// where the checksum is the plain (unmasked) CRC-32C of the type byte followed by the payload.
// Fewer than 7 bytes left at the end of a block are zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::wal {

constexpr std::size_t kBlockSize = 32768;
constexpr std::size_t kHeaderSize = 7;
constexpr std::size_t kMaxFragmentPayload = kBlockSize - kHeaderSize;  // 32761

enum class FragmentType : std::uint8_t {
  Full = 1,    // the whole record
  First = 2,   // first fragment; the record continues in the next block
  Middle = 3,  // neither first nor last
  Last = 4,    // last fragment of a record
};

// Reads one length-prefixed field (u32 LE byte count, then the bytes) at `pos` and moves
// `pos` past it. Corruption "unexpected eof" when fewer than 4 bytes remain, or when fewer
// than the announced count remain after the prefix (then `pos` has already moved past the
// prefix).
Result<std::string> read_bytes(std::string_view data, std::size_t& pos);

// read_bytes, then checks that the bytes are UTF-8: Corruption "invalid UTF-8 in string
// field" otherwise (with `pos` already past the whole field).
Result<std::string> read_string(std::string_view data, std::size_t& pos);

}  // namespace zududor::engine::wal
