// The kind of a column family, stored as one byte. Point reads of Graph column families are
// served from the memtables alone.
#pragma once

#include <cstdint>

namespace zududor::engine::mem {

enum class CfType : std::uint8_t { System = 0, User = 1, Graph = 2 };

}  // namespace zududor::engine::mem
