/*
 * Gathers keys in one flat string and turns them into a filter whenever the data offset enters a
 * later range. start_block must come before the keys of its block, and finish closes the last
 * filter and appends the trailer.
 */
#include "engine/sst/block/filter_block_builder.h"

#include "util/coding.h"

namespace zududor::engine::sst::block {

FilterBlockBuilder::FilterBlockBuilder(std::shared_ptr<const util::FilterPolicy> policy) : policy_(std::move(policy)) {
  keys_.reserve(4096);
  starts_.reserve(64);
}

void FilterBlockBuilder::start_block(std::uint64_t block_offset) {
  // With no filters yet, offset 5000 gives index 2: the first pass uses up the pending keys, the
  // second records an empty filter.
  const std::uint64_t index = block_offset >> kFilterBaseLg;
  while (index > offsets_.size()) generate_filter();
}

void FilterBlockBuilder::add_key(std::string_view user_key) {
  starts_.push_back(static_cast<std::uint32_t>(keys_.size()));
  keys_.append(user_key);
}

void FilterBlockBuilder::generate_filter() {
  offsets_.push_back(static_cast<std::uint32_t>(filters_.size()));
  if (starts_.empty()) return;
  views_.clear();
  for (std::size_t i = 0; i < starts_.size(); ++i) {
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : keys_.size();
    // The views point into keys_, so they are built only once no more keys will be appended and
    // used before it is cleared.
    views_.emplace_back(keys_.data() + starts_[i], end - starts_[i]);
  }
  filters_.append(policy_->create_filter(views_));
  keys_.clear();
  starts_.clear();
}

std::string FilterBlockBuilder::finish() {
  if (!starts_.empty()) generate_filter();
  std::string block = std::move(filters_);
  const auto array_offset = static_cast<std::uint32_t>(block.size());
  for (const std::uint32_t offset : offsets_) coding::put_fixed32(block, offset);
  coding::put_fixed32(block, array_offset);
  block.push_back(static_cast<char>(kFilterBaseLg));
  // A moved-from string has unspecified contents, so it is cleared before reuse.
  filters_.clear();
  offsets_.clear();
  return block;
}

}  // namespace zududor::engine::sst::block
