// The kind of a column family, stored as one byte. Graph column families flush as a group
// (db_impl_graph.cc) and are never compacted.
#pragma once

#include <cstdint>

namespace zududor::engine::mem {

enum class CfType : std::uint8_t { System = 0, User = 1, Graph = 2 };

}  // namespace zududor::engine::mem
