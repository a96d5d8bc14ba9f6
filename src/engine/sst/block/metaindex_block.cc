/*
 * Writes and reads the small block that maps names to block handles. The filter entry's key is
 * built from the same prefix and policy name on both sides, so a table written under another
 * policy name simply yields no handle.
 */
#include "engine/sst/block/metaindex_block.h"

#include "engine/sst/iterator/block_iter.h"

namespace zududor::engine::sst::block {

void MetaIndexBlockBuilder::add(std::string_view key, const BlockHandle& handle) {
  scratch_.clear();
  handle.encode_to(scratch_);
  builder_.add(key, scratch_);
}

void MetaIndexBlockBuilder::add_filter_block(std::string_view policy_name, const BlockHandle& handle) {
  std::string key(kFilterBlockPrefix);
  key.append(policy_name);
  add(key, handle);
}

Result<MetaIndexBlock> MetaIndexBlock::from_bytes(std::string contents) {
  // The count is read before the string is moved away.
  ZUDUDOR_ASSIGN_OR_RETURN(const std::uint32_t count, parse_restart_count(contents));
  return MetaIndexBlock(BlockBytes::owned(std::move(contents)), count);
}

Result<std::optional<BlockHandle>> MetaIndexBlock::get_filter_handle(const util::FilterPolicy& policy) const {
  std::string name(kFilterBlockPrefix);
  name.append(policy.name());
  iterator::DataBlockIter iter(this);
  iter.seek(name);
  if (!iter.valid()) {
    // An iterator without an entry may have failed or just run out; checking the status keeps
    // damage from passing as a missing filter.
    if (!iter.status()) return fail(iter.status().error());
    return std::nullopt;
  }
  // The seek can stop at a different name, such as "properties", so only an exact match counts.
  if (iter.key() != name) return std::nullopt;
  auto handle = BlockHandle::decode_from_bytes(iter.value());
  if (!handle) return fail(DBError::corruption("bad filter block handle"));
  return std::optional<BlockHandle>(*handle);
}

}  // namespace zududor::engine::sst::block
