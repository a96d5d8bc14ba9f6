// IndexBlock: the decoded index block of an SST file. One entry per data block, in file order:
// the key is the last internal key of that data block, the value its encoded BlockHandle.
// Every entry is a restart point (restart interval 1).
#pragma once

#include <string>

#include "engine/sst/block/decoded_block.h"

namespace zududor::engine::sst::block {

class IndexBlock : public DecodedBlock {
 public:
  // Takes the block contents over. Errors as DecodedBlock::parse_restart_count.
  static Result<IndexBlock> from_bytes(std::string contents);

 private:
  using DecodedBlock::DecodedBlock;
};

}  // namespace zududor::engine::sst::block
