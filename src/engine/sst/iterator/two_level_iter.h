// TwoLevelIterator: walks a table through its index block, opening each data block in turn.
//
// The block function F turns an index entry's value into a data block, and narrows an index
// seek to a range of index entries (see DataBlockIter::seek_between):
//   Result<std::shared_ptr<const block::DataBlock>> F::block_for_index_value(std::string_view) const
//   std::pair<std::uint32_t, std::uint32_t> F::index_seek_bounds(std::string_view target) const
// (for SST files F is the reader, which reads through the block cache). Empty data blocks are
// stepped over. A data block that cannot be read or decoded, or a malformed index entry, stops
// the iteration with that error in status(): skipping such a block would hand its keys' absence
// to compaction, which would then drop them for good.
#pragma once

#include <memory>
#include <string_view>

#include "engine/sst/block/data_block.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/iterator/block_iter.h"
#include "engine/sst/iterator/internal_iter.h"

namespace zududor::engine::sst::iterator {

template <class F>
class TwoLevelIterator final : public InternalIterator {
 public:
  TwoLevelIterator(std::shared_ptr<const block::IndexBlock> index, std::shared_ptr<const F> block_fn)
      : index_iter_(std::move(index)), block_fn_(std::move(block_fn)) {}

  bool valid() const override { return valid_; }

  void seek_to_first() override {
    status_ = {};
    index_iter_.seek_to_first();
    if (!open_data_block()) return;
    data_iter_.seek_to_first();
    skip_empty_blocks();
  }

  void seek(std::string_view target) override {
    status_ = {};
    const auto [lo, hi] = block_fn_->index_seek_bounds(target);
    index_iter_.seek_between(target, lo, hi);
    if (!open_data_block()) return;
    data_iter_.seek(target);
    skip_empty_blocks();
  }

  void next() override {
    if (!valid_) return;
    data_iter_.next();
    skip_empty_blocks();
  }

  std::string_view key() const override { return data_iter_.key(); }
  std::string_view value() const override { return data_iter_.value(); }
  Status status() const override { return status_; }

 private:
  // Loads the data block under the index iterator, unpositioned. False (and not valid) when
  // the index is exhausted or the block cannot be had; the latter sets status_.
  bool open_data_block() {
    valid_ = false;
    if (!index_iter_.valid()) {
      data_iter_.reset(nullptr);
      if (const Status s = index_iter_.status(); !s) status_ = s;
      return false;
    }
    auto block = block_fn_->block_for_index_value(index_iter_.value());
    if (!block) {
      data_iter_.reset(nullptr);
      status_ = std::unexpected(std::move(block).error());
      return false;
    }
    data_iter_.reset(std::move(*block));
    return true;
  }

  // Settles on the data iterator's entry, or moves on to the first entry of the next non-empty
  // block. Stops, not valid, at the end of the index or at the first error.
  void skip_empty_blocks() {
    while (!data_iter_.valid()) {
      if (const Status s = data_iter_.status(); !s) {
        status_ = s;
        valid_ = false;
        return;
      }
      index_iter_.next();
      if (!open_data_block()) return;
      data_iter_.seek_to_first();
    }
    valid_ = true;
  }

  ArcOwnedIter<block::IndexBlock> index_iter_;
  std::shared_ptr<const F> block_fn_;
  ArcOwnedIter<block::DataBlock> data_iter_;
  bool valid_ = false;
  Status status_;
};

}  // namespace zududor::engine::sst::iterator
