// The metaindex block: names a table's auxiliary blocks. A block with restart interval 1 whose
// keys are names and whose values are encoded block handles. Tables carry, in this order,
// "filter." + the filter policy's name (only with a filter block) and "properties".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/sst/block/block.h"
#include "engine/sst/block/decoded_block.h"
#include "engine/sst/format.h"
#include "util/filter_policy.h"

namespace zududor::engine::sst::block {

inline constexpr std::string_view kFilterBlockPrefix = "filter.";
inline constexpr std::string_view kPropertiesBlockName = "properties";

class MetaIndexBlockBuilder {
 public:
  MetaIndexBlockBuilder() : builder_(1) {}

  void add(std::string_view key, const BlockHandle& handle);
  // Adds "filter." + policy_name.
  void add_filter_block(std::string_view policy_name, const BlockHandle& handle);
  // As BlockBuilder::finish: valid until reset().
  std::string_view finish() { return builder_.finish(); }
  void reset() { builder_.reset(); }

 private:
  BlockBuilder builder_;
  std::string scratch_;
};

class MetaIndexBlock : public DecodedBlock {
 public:
  // Takes the block contents over. Errors as DataBlock::from_bytes.
  static Result<MetaIndexBlock> from_bytes(std::string contents);

  // The handle of the filter block written under `policy`'s name; nullopt when there is none.
  // Corruption "bad filter block handle" when the entry's value does not hold two varints, and
  // "malformed block entry" when the block's entries cannot be decoded.
  Result<std::optional<BlockHandle>> get_filter_handle(const util::FilterPolicy& policy) const;

 private:
  using DecodedBlock::DecodedBlock;
};

}  // namespace zududor::engine::sst::block
