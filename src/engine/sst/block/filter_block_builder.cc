#include "engine/sst/block/filter_block_builder.h"

#include "util/coding.h"

namespace zududor::engine::sst::block {

FilterBlockBuilder::FilterBlockBuilder(std::shared_ptr<const FilterPolicy> policy) : policy_(std::move(policy)) {
  keys_.reserve(4096);
  starts_.reserve(64);
}

void FilterBlockBuilder::add_key(std::string_view user_key) {
  starts_.push_back(static_cast<std::uint32_t>(keys_.size()));
  keys_.append(user_key);
}

std::string FilterBlockBuilder::finish() {
  if (!starts_.empty()) {
    std::vector<std::string_view> keys;
    keys.reserve(starts_.size());
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : keys_.size();
      keys.emplace_back(keys_.data() + starts_[i], end - starts_[i]);
    }
    filters_.push_back(policy_->create_filter(keys));
    keys_.clear();
    starts_.clear();
  }
  std::string block;
  std::vector<std::uint32_t> offsets;
  for (const std::string& filter : filters_) {
    offsets.push_back(static_cast<std::uint32_t>(block.size()));
    block.append(filter);
  }
  const auto array_offset = static_cast<std::uint32_t>(block.size());
  for (const std::uint32_t offset : offsets) coding::put_fixed32(block, offset);
  coding::put_fixed32(block, array_offset);
  block.push_back(static_cast<char>(kFilterBaseLg));
  filters_.clear();
  return block;
}

}  // namespace zududor::engine::sst::block
