// Test-local records shaped like the system's stored JSON records, read and written with the
// json module the way their owners do: agent branch and step records, a part of the catalogue
// operation set, a record with defaulted fields, and two small structs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/json/read.h"
#include "util/json/writer.h"

namespace zududor::json::testing {

// Values start at 0 and follow the name table in records.cc; moving an enumerator here without the
// same change there makes names and values disagree.
enum class BranchStatus { kActive, kMerged, kDiscarded };
enum class StepType { kObserve, kThink, kAct, kTool, kResult };
enum class ShardStatus { kNormal, kSplitting, kMerging, kMigrating, kRecovering };
// The last enumerator, kSpfreshLsmPq, has the value 6, matching the seven entries of its name
// table.
enum class VectorIndexType { kHnsw, kPqHnsw, kSqHnsw, kIvfPq, kIvfSq, kSpfreshIvfPq, kSpfreshLsmPq };

struct BranchMeta {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;
  std::uint64_t parent_snapshot_seq = 0;
  std::uint64_t created_at = 0;
  BranchStatus status = BranchStatus::kActive;
  std::string label;
  // Member-wise equality lets a test compare a record with what was read back from its JSON.
  friend bool operator==(const BranchMeta&, const BranchMeta&) = default;
};

struct CausalStep {
  std::uint64_t id = 0;
  std::string agent_id;
  StepType step_type = StepType::kObserve;
  std::uint64_t timestamp = 0;
  std::uint64_t branch_id = 0;
  // Empty is written as null; in an object, absent and null both read as empty.
  std::optional<std::uint64_t> embedding_id;
  std::vector<std::uint8_t> metadata;
  friend bool operator==(const CausalStep&, const CausalStep&) = default;
};

// Has no members, so all values compare equal and the written form is {} whatever members the
// input had.
struct CfOptions {
  friend bool operator==(const CfOptions&, const CfOptions&) = default;
};

// A part of the catalogue operations: every payload shape occurs.
struct CreateBranch {
  BranchMeta meta;
  friend bool operator==(const CreateBranch&, const CreateBranch&) = default;
};
struct DeleteShard {
  std::uint64_t shard_id = 0;
  friend bool operator==(const DeleteShard&, const DeleteShard&) = default;
};
struct UpdateShardLeader {
  std::uint64_t shard_id = 0;
  std::uint64_t leader = 0;
  friend bool operator==(const UpdateShardLeader&, const UpdateShardLeader&) = default;
};
struct BatchUpdateShardStatus {
  // A plain list, so order and repeated ids are kept; one element is written as [1,"Normal"].
  std::vector<std::pair<std::uint64_t, ShardStatus>> updates;
  friend bool operator==(const BatchUpdateShardStatus&, const BatchUpdateShardStatus&) = default;
};
struct SplitShard {
  std::uint64_t shard_id = 0;
  std::vector<std::uint8_t> split_key;
  std::uint64_t new_shard_id = 0;
  friend bool operator==(const SplitShard&, const SplitShard&) = default;
};
struct MergeShard {
  std::uint64_t left_id = 0;
  std::uint64_t right_id = 0;
  std::uint64_t new_shard_id = 0;
  friend bool operator==(const MergeShard&, const MergeShard&) = default;
};
struct UnregisterNode {
  std::uint64_t node_id = 0;
  friend bool operator==(const UnregisterNode&, const UnregisterNode&) = default;
};
struct CreateColumnFamily {
  std::string name;
  std::uint32_t cf_id = 0;
  CfOptions options;
  // The default is 1 and not 0, so an input without cf_type gives a different record from one that
  // says 0.
  std::uint8_t cf_type = 1;
  friend bool operator==(const CreateColumnFamily&, const CreateColumnFamily&) = default;
};
using MetadataOp = std::variant<CreateBranch, DeleteShard, UpdateShardLeader, BatchUpdateShardStatus, SplitShard,
                                MergeShard, UnregisterNode, CreateColumnFamily>;

// index_name and node_ids are required when reading; the initialisers of the other fields serve as
// their values when absent.
struct VectorIndexMeta {
  std::string index_name;
  std::vector<std::uint64_t> node_ids;
  VectorIndexType index_type = VectorIndexType::kHnsw;
  std::uint32_t dim = 0;
  // Elements are compared exactly, so a round trip has to bring back the same float values.
  std::vector<float> coarse_centroids;
  std::vector<std::uint64_t> centroid_node_assignments;
  std::uint32_t nprobe_coarse = 1;
  friend bool operator==(const VectorIndexMeta&, const VectorIndexMeta&) = default;
};

// { x: u64 }
struct Single {
  std::uint64_t x = 0;
};
// { a: u64, b: u64 (defaulted), c: u64 }
struct Pair {
  std::uint64_t a = 0;
  // Stays 0 when absent from an object: {"a":1,"c":3} gives b the value 0.
  std::uint64_t b = 0;
  std::uint64_t c = 0;
};

Status read_json(Deserializer& d, BranchStatus& out);
Status read_json(Deserializer& d, StepType& out);
Status read_json(Deserializer& d, ShardStatus& out);
Status read_json(Deserializer& d, VectorIndexType& out);
Status read_json(Deserializer& d, BranchMeta& out);
Status read_json(Deserializer& d, CausalStep& out);
Status read_json(Deserializer& d, CfOptions& out);
Status read_json(Deserializer& d, MetadataOp& out);
Status read_json(Deserializer& d, VectorIndexMeta& out);
Status read_json(Deserializer& d, Single& out);
Status read_json(Deserializer& d, Pair& out);

void write_json(Writer& w, BranchStatus v);
void write_json(Writer& w, StepType v);
void write_json(Writer& w, ShardStatus v);
void write_json(Writer& w, VectorIndexType v);
void write_json(Writer& w, const BranchMeta& v);
void write_json(Writer& w, const CausalStep& v);
void write_json(Writer& w, const CfOptions& v);
void write_json(Writer& w, const std::pair<std::uint64_t, ShardStatus>& v);
void write_json(Writer& w, const MetadataOp& v);
void write_json(Writer& w, const VectorIndexMeta& v);
void write_json(Writer& w, const Single& v);
void write_json(Writer& w, const Pair& v);

// The write_json overload is chosen for T at compile time, so T needs one of the overloads above
// or its own. Each call uses a fresh Writer, and take() on the moved writer hands over the
// finished text.
template <class T>
std::string to_json(const T& value) {
  Writer w;
  write_json(w, value);
  return std::move(w).take();
}

}  // namespace zududor::json::testing
