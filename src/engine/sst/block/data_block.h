// DataBlock: a decoded data block, and the point lookup of one user key inside it.
//
// Data block keys are internal keys (user key + 8-byte trailer) in internal-key order, so the
// versions of one user key are adjacent, newest first.
#pragma once

#include <string>
#include <string_view>

#include "engine/mem/internal_key.h"
#include "engine/sst/block/decoded_block.h"

namespace zududor::engine::sst::block {

// Outcome of a point lookup in a block or a table.
struct LookupResult {
  enum class State : std::uint8_t { Absent, Found, Deleted };

  State state = State::Absent;
  mem::ValueType type = mem::ValueType::Put;  // when Found
  // When Found: the stored value, unchanged (Merge and PutWithTTL values keep their 8-byte
  // expiry prefix).
  std::string value;

  static LookupResult absent() { return {}; }
  static LookupResult deleted() { return {State::Deleted, mem::ValueType::Delete, {}}; }
  static LookupResult found(mem::ValueType type, std::string_view value) {
    return {State::Found, type, std::string(value)};
  }
  bool is_found() const { return state == State::Found; }
  bool is_deleted() const { return state == State::Deleted; }
  bool is_absent() const { return state == State::Absent; }
};

class DataBlock : public DecodedBlock {
 public:
  // Takes the block contents over. Errors as DecodedBlock::parse_restart_count.
  static Result<DataBlock> from_bytes(std::string contents);
  // Shares the contents with their owner (the file mapping they lie in, say).
  static Result<DataBlock> from_bytes(BlockBytes contents);

  // The newest version of `user_key` in this block: Found (its type and value), Deleted (a
  // tombstone, which hides older versions in older tables), or Absent. A key shorter than 8
  // bytes reads as a Put; an unknown type byte reads as a Put. A malformed entry met on the way
  // is Corruption "malformed block entry": it must not read as absent, which could surface an
  // older version of the key from another table.
  Result<LookupResult> get_by_user_key(std::string_view user_key) const;

 private:
  using DecodedBlock::DecodedBlock;
};

}  // namespace zududor::engine::sst::block
