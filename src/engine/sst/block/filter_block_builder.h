// FilterBlockBuilder: collects the user keys of a table and writes its filter block.
//
// Filter block layout: the filters back to back, one u32 offset per filter, the u32 offset of
// that offset array, and the byte base_lg = 11. Filter i covers the data blocks whose offset
// o has o >> 11 == i. The builder writes exactly one filter, over every key of the table, so
// it covers the data blocks starting below offset 2048; a table without keys gets the block
// 00 00 00 00 0B.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sst/block/filter_policy.h"

namespace zududor::engine::sst::block {

constexpr std::uint8_t kFilterBaseLg = 11;

class FilterBlockBuilder {
 public:
  explicit FilterBlockBuilder(std::shared_ptr<const FilterPolicy> policy);

  // Called with the user key of every key added to the table, in order.
  void add_key(std::string_view user_key);
  // The filter block. The builder is then empty again.
  std::string finish();

  const FilterPolicy& policy() const { return *policy_; }

 private:
  std::shared_ptr<const FilterPolicy> policy_;
  std::string keys_;                  // pending keys, flattened
  std::vector<std::uint32_t> starts_;  // start of each pending key in keys_
  std::vector<std::string> filters_;
};

}  // namespace zududor::engine::sst::block
