// The changes between two catalogues as operations, for those who follow a catalogue copy
// through its operations (the consumers of a catalogue client's broadcast) when the copy is
// replaced as a whole: applying them tells each consumer what was created, changed and
// removed, as if it had seen the operations in between.
#pragma once

#include <vector>

#include "metadata/op.h"
#include "metadata/state.h"

namespace zududor::metadata {

// In this order, each group in ascending key order:
//   RegisterNode for every node that is new or changed;
//   CreateColumnFamily (with its creation time) for every family that is new or changed;
//   DeleteShard for every shard that is gone, then CreateShard for every new or changed one;
//   DropVectorIndex, CreateVectorIndex (new), UpdateVectorIndex (changed);
//   DropGraphIndex, CreateGraphIndex, UpdateGraphIndex;
//   DeleteBranch, CreateBranch (new; the record carries its id), UpdateBranchStatus
//   (status changed);
//   UnregisterWatch, RegisterWatch (new or changed);
//   DropColumnFamily for every family that is gone;
//   UnregisterNode for every node that is gone.
// Equal catalogues give nothing; the id counters are not operations and give nothing.
std::vector<MetadataOp> changes_between(const MetadataState& before, const MetadataState& after);

}  // namespace zududor::metadata
