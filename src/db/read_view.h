// ReadView: what one read sees of a column family, taken once at the read's start.
//
// The read sequence is taken first, the memtables next and the version last: a flush records
// its table before it retires the memtable, so every entry a read may need is in the
// memtables it holds or in the version it loads after them (possibly in both, which readers
// tolerate: equal sequence numbers stand for one entry). Entries above the read sequence are
// invisible to the read.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "engine/version/column_family.h"
#include "engine/version/version.h"

namespace zududor::db {

struct ReadView {
  std::uint64_t sequence = 0;
  engine::version::ColumnFamilyPtr cf;
  // Newest first. A family's memtables hold disjoint, rising ranges of sequence numbers, so
  // their first sequences order them (their place in the memtable lists does not).
  std::vector<engine::mem::MemTablePtr> memtables;
  engine::version::VersionPtr version;
};

}  // namespace zududor::db
