/*
 * Builds a data block from its contents and looks up one user key in it. The restart count is
 * validated before the block is constructed, and the lookup then runs a binary search over the
 * restart points followed by a forward scan that rebuilds each prefix-compressed key.
 */
#include "engine/sst/block/data_block.h"

namespace zududor::engine::sst::block {

Result<DataBlock> DataBlock::from_bytes(std::string contents) { return from_bytes(BlockBytes::owned(std::move(contents))); }

Result<DataBlock> DataBlock::from_bytes(BlockBytes contents) {
  ZUDUDOR_ASSIGN_OR_RETURN(const std::uint32_t count, parse_restart_count(contents.data));
  return DataBlock(std::move(contents), count);
}

Result<LookupResult> DataBlock::get_by_user_key(std::string_view target) const {
  if (empty()) return LookupResult::absent();
  const std::uint32_t count = restart_count();

  // First restart point whose user key is not below the target.
  std::uint32_t lo = 0;
  std::uint32_t hi = count;
  // With restart user keys b, f, k and target f, this ends at lo = 1, and the scan starts at
  // restart 0, since newer versions of f may close that interval. If all are below the target, lo
  // is count and the last interval is scanned.
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const auto entry = decode_entry(restart_offset(mid));
    // Only with shared = 0 is the suffix the whole key, which the comparison below relies on.
    if (!entry || entry->shared != 0) return fail(malformed_block_entry());
    if (mem::extract_user_key(entry->key_suffix) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }

  // The newest version may sit in the interval before that restart point.
  std::size_t offset = restart_offset(lo == 0 ? 0 : lo - 1);
  // Kept per thread so that its capacity is reused across lookups.
  thread_local std::string key;
  key.clear();
  while (offset < entries_end()) {
    const auto entry = decode_entry(offset);
    // The key starts out empty, so the first entry scanned must share nothing.
    if (!entry || entry->shared > key.size()) return fail(malformed_block_entry());
    key.resize(entry->shared);
    key.append(entry->key_suffix);
    const int c = mem::extract_user_key(key).compare(target);
    if (c < 0) {
      offset = entry->next;
      continue;
    }
    if (c > 0) return LookupResult::absent();
    if (key.size() < mem::kInternalKeyTrailerSize) return LookupResult::found(mem::ValueType::Put, entry->value);
    const auto type_byte = static_cast<std::uint8_t>(key.back());
    if (type_byte == static_cast<std::uint8_t>(mem::ValueType::Delete)) return LookupResult::deleted();
    const auto type = type_byte <= static_cast<std::uint8_t>(mem::ValueType::PutWithTTL)
                          ? static_cast<mem::ValueType>(type_byte)
                          : mem::ValueType::Put;
    return LookupResult::found(type, entry->value);
  }
  return LookupResult::absent();
}

}  // namespace zududor::engine::sst::block
