/*
 * Rebuilds prefix-compressed keys by walking a block forward: an entry keeps the first `shared`
 * bytes of the key before it and appends its own suffix. A key can therefore be decoded only right
 * after its predecessor, or at a restart point, where nothing is shared. Seeks use the restart
 * points to get close and then step entry by entry through the same routine as next().
 */
#include "engine/sst/iterator/block_iter.h"

#include <algorithm>

#include "engine/mem/internal_key.h"

namespace zududor::engine::sst::iterator {

void DataBlockIter::reset(const block::DecodedBlock* block) {
  block_ = block;
  key_.clear();
  value_ = {};
  next_ = 0;
  valid_ = false;
  status_ = {};
}

void DataBlockIter::set_corrupted() {
  valid_ = false;
  status_ = std::unexpected(block::malformed_block_entry());
}

bool DataBlockIter::read_next_entry() {
  if (next_ >= block_->entries_end()) {
    valid_ = false;
    return false;
  }
  const auto entry = block_->decode_entry(next_);
  // resize would pad a shorter key with zero bytes, so a prefix longer than key_ counts as
  // corruption.
  if (!entry || entry->shared > key_.size()) {
    set_corrupted();
    return false;
  }
  key_.resize(entry->shared);
  key_.append(entry->key_suffix);
  value_ = entry->value;
  next_ = entry->next;
  valid_ = true;
  return true;
}

void DataBlockIter::seek_to_first() {
  status_ = {};
  valid_ = false;
  if (block_ == nullptr || block_->empty()) return;
  key_.clear();
  next_ = 0;
  read_next_entry();
}

void DataBlockIter::seek_between(std::string_view target, std::uint32_t lo, std::uint32_t hi) {
  status_ = {};
  valid_ = false;
  if (block_ == nullptr || block_->empty()) return;

  // Last restart point whose key is below the target (or the first one).
  hi = std::min(hi, block_->restart_count());
  lo = std::min(lo, hi == 0 ? 0 : hi - 1);
  // With lo 0 and hi 4 this probes 2, then 1 or 3, and ends once hi is lo + 1.
  while (lo + 1 < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const auto entry = block_->decode_entry(block_->restart_offset(mid));
    if (!entry || entry->shared != 0) {
      set_corrupted();
      return;
    }
    if (mem::compare_internal_keys(entry->key_suffix, target) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }

  key_.clear();
  next_ = block_->restart_offset(lo);
  if (next_ >= block_->entries_end()) {
    set_corrupted();
    return;
  }
  // With the key cleared, a restart entry that claims shared bytes reads as malformed.
  while (read_next_entry()) {
    if (mem::compare_internal_keys(key_, target) >= 0) return;
  }
}

}  // namespace zududor::engine::sst::iterator
