/*
 * Serialises a node's property bytes behind a fixed 12-byte header, whose length field lets
 * back-to-back blocks be walked without separators.
 */
#include "engine/sst/graph_sst/cold_zone.h"

#include "util/coding.h"

namespace zududor::engine::sst::graph_sst {

std::string NodePropsBlock::encode() const {
  std::string out;
  out.reserve(12 + properties.size());
  coding::put_fixed64(out, node_id);
  coding::put_fixed32(out, static_cast<std::uint32_t>(properties.size()));
  out.append(properties);
  return out;
}

}  // namespace zududor::engine::sst::graph_sst
