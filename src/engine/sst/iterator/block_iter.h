// Iterators over one decoded block.
//
// DataBlockIter walks a block it does not own; ArcOwnedIter<Owner> is the same walk holding a
// shared reference to its block (a DataBlock or an IndexBlock), so the block lives as long as
// the iterator. A malformed entry ends the walk with a Corruption status; the end of the
// entries ends it with an OK status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sst/block/decoded_block.h"
#include "engine/sst/iterator/internal_iter.h"

namespace zududor::engine::sst::iterator {

class DataBlockIter {
 public:
  DataBlockIter() = default;
  explicit DataBlockIter(const block::DecodedBlock* block) : block_(block) {}

  // Switches to another block (or none); not positioned.
  void reset(const block::DecodedBlock* block);

  bool valid() const { return valid_; }
  void seek_to_first();
  // First entry whose key is not below `target` in internal-key order. A block without restart
  // points holds no entries.
  void seek(std::string_view target) { seek_between(target, 0, UINT32_MAX); }
  // The same, for a caller that knows more: restart point `lo` is below the target or is the
  // first, and restart point `hi` is not below it or is past the last (UINT32_MAX: the end).
  void seek_between(std::string_view target, std::uint32_t lo, std::uint32_t hi);
  void next() {
    if (valid_) read_next_entry();
  }
  std::string_view key() const { return key_; }
  std::string_view value() const { return value_; }
  const Status& status() const { return status_; }

 private:
  // Decodes the entry at next_; false at the end of the entries or on a malformed entry.
  bool read_next_entry();
  void set_corrupted();

  const block::DecodedBlock* block_ = nullptr;
  std::string key_;
  std::string_view value_;
  std::size_t next_ = 0;
  bool valid_ = false;
  Status status_;
};

template <class Owner>
class ArcOwnedIter final : public InternalIterator {
 public:
  ArcOwnedIter() = default;
  explicit ArcOwnedIter(std::shared_ptr<const Owner> owner) { reset(std::move(owner)); }

  // Switches to another block (or none); not positioned.
  void reset(std::shared_ptr<const Owner> owner) {
    owner_ = std::move(owner);
    iter_.reset(owner_.get());
  }
  const std::shared_ptr<const Owner>& owner() const { return owner_; }

  bool valid() const override { return iter_.valid(); }
  void seek_to_first() override { iter_.seek_to_first(); }
  void seek(std::string_view target) override { iter_.seek(target); }
  void seek_between(std::string_view target, std::uint32_t lo, std::uint32_t hi) { iter_.seek_between(target, lo, hi); }
  void next() override { iter_.next(); }
  std::string_view key() const override { return iter_.key(); }
  std::string_view value() const override { return iter_.value(); }
  Status status() const override { return iter_.status(); }

 private:
  std::shared_ptr<const Owner> owner_;
  DataBlockIter iter_;
};

}  // namespace zududor::engine::sst::iterator
