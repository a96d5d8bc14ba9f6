// MetadataOp: the unit of change of the catalogue, one of twenty-seven operations.
//
// An operation travels only as compact JSON: an object with one key, the operation's name,
// whose value is the operation's record, number or field object. That text is the whole data
// of a catalogue Raft entry, the op_json of a ProposeOp request and of every change-feed
// item:
//   {"DeleteShard":7}
//   {"UpdateShardLeader":{"shard_id":3,"leader":2}}
//   {"UpdateShardLeader":{"shard_id":3,"leader":2,"term":5}}
//   {"SplitShard":{"shard_id":1,"split_key":[107,0],"new_shard_id":9}}
//
// Reading follows the catalogue's reader rules (util/json/read.h): a field object may also be
// an array of the field values in order; unknown keys are skipped; `cf_type` of
// CreateColumnFamily is the one field with a default (1). Every reading error ends with
// " at line L column C", the place where reading stopped; a bare operation name such as
// "DeleteShard" (every operation carries data) fails "invalid type: unit variant, expected
// newtype variant" placed after that string.
//
// Operations are plain values; copies are deep. What each one does to the catalogue is
// MetadataState::apply_op's business (state.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/types.h"
#include "metadata/shard.h"

namespace zududor::metadata {

namespace ops {

// Alternatives carrying one value ("newtype" operations).
struct CreateShard {
  ShardInfo shard;
  friend bool operator==(const CreateShard&, const CreateShard&) = default;
};
struct DeleteShard {
  std::uint64_t shard_id = 0;
  friend bool operator==(const DeleteShard&, const DeleteShard&) = default;
};
struct RegisterNode {
  NodeInfo node;
  friend bool operator==(const RegisterNode&, const RegisterNode&) = default;
};
struct CreateVectorIndex {
  VectorIndexMeta index;
  friend bool operator==(const CreateVectorIndex&, const CreateVectorIndex&) = default;
};
struct UpdateVectorIndex {  // replaces the record of that name
  VectorIndexMeta index;
  friend bool operator==(const UpdateVectorIndex&, const UpdateVectorIndex&) = default;
};
struct CreateGraphIndex {
  GraphIndexMeta index;
  friend bool operator==(const CreateGraphIndex&, const CreateGraphIndex&) = default;
};
struct UpdateGraphIndex {
  GraphIndexMeta index;
  friend bool operator==(const UpdateGraphIndex&, const UpdateGraphIndex&) = default;
};
struct CreateBranch {  // the catalogue assigns the id; the carried one is ignored
  agent::BranchMeta branch;
  friend bool operator==(const CreateBranch&, const CreateBranch&) = default;
};
struct RegisterWatch {  // the catalogue assigns the id; the carried one is ignored
  WatchMeta watch;
  friend bool operator==(const RegisterWatch&, const RegisterWatch&) = default;
};

// Alternatives with named fields, in JSON key order.
// A report that `leader` leads the shard's Raft group. `term` is the group's Raft term in which
// that node won its leadership: the catalogue keeps the highest term reported per shard and
// ignores a report from an older term, which a delayed or retried proposal would otherwise
// let overwrite a newer leader. Written only when set; a report without it (JSON default
// absent) is applied whatever term the catalogue holds and leaves that term unchanged.
struct UpdateShardLeader {
  std::uint64_t shard_id = 0;
  std::uint64_t leader = 0;
  std::optional<std::uint64_t> term = std::nullopt;
  friend bool operator==(const UpdateShardLeader&, const UpdateShardLeader&) = default;
};
struct UpdateShardReplicas {
  std::uint64_t shard_id = 0;
  std::vector<std::uint64_t> replicas;
  friend bool operator==(const UpdateShardReplicas&, const UpdateShardReplicas&) = default;
};
struct UpdateShardStatus {
  std::uint64_t shard_id = 0;
  ShardStatus status = ShardStatus::Normal;
  friend bool operator==(const UpdateShardStatus&, const UpdateShardStatus&) = default;
};
struct BatchUpdateShardStatus {
  std::vector<std::pair<std::uint64_t, ShardStatus>> updates;  // JSON: [[id,"Status"],...]
  friend bool operator==(const BatchUpdateShardStatus&, const BatchUpdateShardStatus&) = default;
};
struct SplitShard {
  std::uint64_t shard_id = 0;
  std::string split_key;  // bytes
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
  std::uint8_t cf_type = 1;  // JSON default 1
  // The family's creation time in seconds since the Unix epoch. The catalogue member that
  // proposes the operation stamps it, so that every copy records the same time; without it
  // each applier takes its own clock. Written only when set; JSON default absent.
  std::optional<std::uint64_t> created_at = std::nullopt;
  friend bool operator==(const CreateColumnFamily&, const CreateColumnFamily&) = default;
};
struct DropColumnFamily {
  std::string name;
  friend bool operator==(const DropColumnFamily&, const DropColumnFamily&) = default;
};
struct DropVectorIndex {
  std::string index_name;
  friend bool operator==(const DropVectorIndex&, const DropVectorIndex&) = default;
};
struct DropGraphIndex {
  std::string index_name;
  friend bool operator==(const DropGraphIndex&, const DropGraphIndex&) = default;
};
struct UpdateBranchStatus {
  std::uint64_t branch_id = 0;
  agent::BranchStatus status = agent::BranchStatus::Active;
  friend bool operator==(const UpdateBranchStatus&, const UpdateBranchStatus&) = default;
};
struct DeleteBranch {
  std::uint64_t branch_id = 0;
  friend bool operator==(const DeleteBranch&, const DeleteBranch&) = default;
};
struct UnregisterWatch {
  std::uint64_t watch_id = 0;
  friend bool operator==(const UnregisterWatch&, const UnregisterWatch&) = default;
};
// Gives the first column family (by name) that has no shard yet a shard over the whole key
// range, led by `leader_node` and replicated on every registered node; the catalogue takes
// the shard's id from its own counter when it applies the operation, so that registrations
// racing each other never name one id twice (MetadataState::resolve).
struct CreateFirstShard {
  std::uint64_t leader_node = 0;
  friend bool operator==(const CreateFirstShard&, const CreateFirstShard&) = default;
};

// The three operations below let a proposer that does not hold the catalogue (the gateway's
// administration API) create records without naming their ids: the catalogue takes each id
// when it applies the operation (MetadataState::resolve), so concurrent proposals never name
// one id twice, and the change feed carries the operation with the ids it was given.

// A new column family under the next free id: one above the largest id in use, at least 2.
// Refused when the name is taken or no id is left.
struct AddColumnFamily {
  std::string name;
  std::uint8_t cf_type = 1;  // JSON default 1
  std::optional<std::uint64_t> created_at = std::nullopt;  // as in CreateColumnFamily
  friend bool operator==(const AddColumnFamily&, const AddColumnFamily&) = default;
};
// The first shard of column family `cf`: the whole key range under the next free shard id,
// led by the registered node with the lowest id and replicated on every registered node.
// Without effect when the family does not exist, already has a shard, or no node is
// registered.
struct AddFamilyShard {
  std::string cf;
  friend bool operator==(const AddFamilyShard&, const AddFamilyShard&) = default;
};
// SplitShard of `shard_id` at `split_key` whose upper half takes the next free shard id.
struct SplitShardAt {
  std::uint64_t shard_id = 0;
  std::string split_key;  // bytes
  friend bool operator==(const SplitShardAt&, const SplitShardAt&) = default;
};

}  // namespace ops

struct MetadataOp {
  // In declaration order: the variant index is the operation's number (0 CreateShard ... 26
  // SplitShardAt), which is also the order of the names in the reader's messages.
  using Payload =
      std::variant<ops::CreateShard, ops::DeleteShard, ops::UpdateShardLeader, ops::UpdateShardReplicas,
                   ops::UpdateShardStatus, ops::BatchUpdateShardStatus, ops::SplitShard, ops::MergeShard,
                   ops::RegisterNode, ops::UnregisterNode, ops::CreateColumnFamily, ops::DropColumnFamily,
                   ops::CreateVectorIndex, ops::UpdateVectorIndex, ops::DropVectorIndex, ops::CreateGraphIndex,
                   ops::UpdateGraphIndex, ops::DropGraphIndex, ops::CreateBranch, ops::UpdateBranchStatus,
                   ops::DeleteBranch, ops::RegisterWatch, ops::UnregisterWatch, ops::CreateFirstShard, ops::AddColumnFamily, ops::AddFamilyShard,
                   ops::SplitShardAt>;

  Payload payload;

  MetadataOp() = default;
  // Any alternative converts: MetadataOp op = ops::DeleteShard{7};
  template <class T>
    requires std::is_constructible_v<Payload, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, MetadataOp>)
  MetadataOp(T&& alternative) : payload(std::forward<T>(alternative)) {}

  // The operation's JSON name ("DeleteShard").
  std::string_view name() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload);
  }

  // The compact JSON text. Cannot fail.
  std::string serialize() const;
  // Reads exactly one operation from `text`; on failure the reader's message with its
  // position.
  static std::expected<MetadataOp, std::string> deserialize(std::string_view text);

  friend bool operator==(const MetadataOp&, const MetadataOp&) = default;
};

// The twenty-seven names in declaration order.
std::span<const std::string_view> metadata_op_names();

void write_json(json::Writer& w, const MetadataOp& op);
json::Status read_json(json::Deserializer& d, MetadataOp& op);

}  // namespace zududor::metadata
