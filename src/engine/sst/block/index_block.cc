/*
 * Reads the restart count while the string is still intact, then moves it into the block.
 */
#include "engine/sst/block/index_block.h"

namespace zududor::engine::sst::block {

Result<IndexBlock> IndexBlock::from_bytes(std::string contents) {
  ZUDUDOR_ASSIGN_OR_RETURN(const std::uint32_t count, parse_restart_count(contents));
  return IndexBlock(BlockBytes::owned(std::move(contents)), count);
}

}  // namespace zududor::engine::sst::block
