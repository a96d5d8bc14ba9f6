// User-key bounds of SST files for compaction planning.
//
// Every overlap test between files, plans and running compactions compares user keys: two
// files that hold versions of the same user key overlap even when their internal-key ranges
// do not (a newer version sorts first), and a user key that is a prefix of another must sort
// first, which raw internal-key bytes do not guarantee (the trailer follows the shorter key).
#pragma once

#include <string>
#include <string_view>

#include "engine/mem/internal_key.h"
#include "engine/version/file_meta.h"

namespace zududor::engine::version::compaction {

inline std::string_view smallest_user_key(const FileMetaData& file) { return mem::extract_user_key(file.smallest()); }
inline std::string_view largest_user_key(const FileMetaData& file) { return mem::extract_user_key(file.largest()); }

// Whether the closed user-key ranges [a_lo, a_hi] and [b_lo, b_hi] share a key.
inline bool user_ranges_overlap(std::string_view a_lo, std::string_view a_hi, std::string_view b_lo,
                                std::string_view b_hi) {
  return !(a_hi < b_lo || b_hi < a_lo);
}

// The least and the greatest internal key of `user_key` (no stored version sorts before the
// first; none sorts after the last, which equals a Put of sequence 0). With them, an
// overlap test in internal-key order becomes an overlap test of user keys.
std::string first_internal_key_of(std::string_view user_key);
// The trailer first_internal_key_of appends, for callers that build the key in a buffer of
// their own.
inline constexpr std::string_view kFirstVersionTrailer{"\0\0\0\0\0\0\0\xff", 8};
std::string last_internal_key_of(std::string_view user_key);

}  // namespace zududor::engine::version::compaction
