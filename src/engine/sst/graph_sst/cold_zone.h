// Cold zone: one block per node that has properties, in ascending node-id order, back to
// back. Block: u64 node id, u32 length, that many property bytes.
#pragma once

#include <cstdint>
#include <string>

namespace zududor::engine::sst::graph_sst {

struct NodePropsBlock {
  std::uint64_t node_id = 0;
  std::string properties;  // at most 2^32 - 1 bytes

  std::string encode() const;
};

}  // namespace zududor::engine::sst::graph_sst
