// Versioned keys of the storage core.
//
// In memory an entry key is (user key, sequence, value type). On disk it is the internal key:
// the user key followed by an 8-byte big-endian trailer ((~sequence) << 8 | type), i.e. seven
// bytes of the complemented 56-bit sequence and then the type byte. Both orders agree: user
// keys ascending (bytewise, a prefix first), then sequence descending, then type descending.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::mem {

enum class ValueType : std::uint8_t {
  Put = 0,
  Delete = 1,
  Merge = 2,       // value: 8-byte little-endian expiry, then the merge operand
  PutWithTTL = 3,  // value: 8-byte little-endian expiry, then the value
};

constexpr std::size_t kInternalKeyTrailerSize = 8;
constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 56) - 1;
constexpr std::size_t kExpiryPrefixSize = 8;

struct ParsedInternalKey {
  std::string_view user_key;
  std::uint64_t sequence = 0;
  ValueType type = ValueType::Put;
};

// Order of entry keys: user key ascending, then sequence descending, then type descending.
std::strong_ordering mvcc_compare(std::string_view a_user, std::uint64_t a_seq, ValueType a_type,
                                  std::string_view b_user, std::uint64_t b_seq, ValueType b_type);

struct InternalKey {
  static void encode_to(std::string& dst, std::string_view user_key, std::uint64_t sequence, ValueType type);
  static std::string encode(std::string_view user_key, std::uint64_t sequence, ValueType type);
  // Corruption "internal key too short" (< 8 bytes) or "invalid value type" (type byte >= 4).
  static Result<ParsedInternalKey> decode(std::string_view internal_key);
};

// Compares two encoded internal keys in entry-key order. Keys shorter than 8 bytes compare
// as bare user keys.
std::strong_ordering compare_internal_keys(std::string_view a, std::string_view b);

// The user-key part of an encoded internal key (the whole key when shorter than 8 bytes).
inline std::string_view extract_user_key(std::string_view internal_key) {
  return internal_key.size() >= kInternalKeyTrailerSize
             ? internal_key.substr(0, internal_key.size() - kInternalKeyTrailerSize)
             : internal_key;
}

}  // namespace zududor::engine::mem
