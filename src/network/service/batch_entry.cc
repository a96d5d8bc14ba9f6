/*
 * Converts client entries into write batch operations and computes how large the resulting Raft
 * entries will be, without building them. The sizes are built up in layers: bytes per operation
 * are summed, then the batch encoding is added, then the Raft entry around it. The refusal
 * functions compare that total with raft::kMaxEntryBytes. Sizing and appending share op_kind, so a
 * change to how ops are read must reach both.
 */
#include "network/service/batch_entry.h"

#include <fmt/format.h>

#include "raft/entry_kind.h"
#include "raft/limits.h"

namespace zududor::network::service {
namespace {

// Any op other than 1 or 2 is a put, including 0, the value of an unset field.
engine::wal::BatchOpKind op_kind(const WriteEntry& entry) {
  switch (entry.op()) {
    case 1:
      return engine::wal::BatchOpKind::Delete;
    case 2:
      return engine::wal::BatchOpKind::Merge;
    default:
      return engine::wal::BatchOpKind::Put;
  }
}

}  // namespace

void append_entry(engine::wal::WriteBatch& batch, std::uint32_t cf, const WriteEntry& entry) {
  switch (op_kind(entry)) {
    case engine::wal::BatchOpKind::Delete:
      batch.delete_(cf, entry.key());
      break;
    case engine::wal::BatchOpKind::Merge:
      batch.merge_with_ttl(cf, entry.key(), entry.value(), 0);
      break;
    case engine::wal::BatchOpKind::Put:
      batch.put_with_ttl(cf, entry.key(), entry.value(), 0);
      break;
  }
}

void BatchEntrySize::add(const WriteEntry& entry) {
  // only_if_value is tested before the op, so the compared value is counted even when the op is 1.
  const auto kind = entry.only_if_value() ? engine::wal::BatchOpKind::Put : op_kind(entry);
  op_bytes_ += engine::wal::wire_op_bytes(kind, entry.key().size(), entry.value().size());
}

// The surrounding bytes are added here once, not per entry, so sizes can be merged by adding
// op_bytes_ alone.
std::uint64_t BatchEntrySize::bytes() const { return raft::batch_entry_size(engine::wal::wire_batch_bytes(op_bytes_)); }

std::optional<grpc::Status> refuse_entry_size(std::uint64_t entry_bytes) {
  // The limit is inclusive: an entry of exactly kMaxEntryBytes passes.
  if (entry_bytes <= raft::kMaxEntryBytes) return std::nullopt;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      fmt::format("batch_write: the entries for one shard take {} bytes as one write, more than the "
                                  "limit of {} bytes; split the batch",
                                  entry_bytes, raft::kMaxEntryBytes));
}

std::uint64_t proposed_vector_op_bytes(const engine::vector::VectorOp& op) {
  // The final true counts a version for the insert whether or not the operation carries one yet.
  if (const auto* insert = std::get_if<engine::vector::InsertVector>(&op)) {
    return engine::vector::insert_vector_bytes(insert->index_name.size(), insert->vector.size(), true);
  }
  return engine::vector::encoded_op_bytes(op);
}

std::uint64_t vector_entry_bytes(std::uint64_t op_bytes) {
  return raft::max_vector_entry_size(engine::vector::encoded_batch_bytes(op_bytes));
}

std::uint64_t vector_entry_bytes(const VectorBatchPutRequest& request) {
  std::uint64_t op_bytes = 0;
  // Only the vector's element count matters, so no vector is copied or encoded.
  for (const VectorBatchPutEntry& entry : request.vectors()) {
    op_bytes += engine::vector::insert_vector_bytes(request.index_name().size(), entry.vector_size(), true);
  }
  return vector_entry_bytes(op_bytes);
}

std::uint64_t vector_entry_bytes(const VectorBatchDeleteRequest& request) {
  std::uint64_t op_bytes = 0;
  for (int i = 0; i < request.vector_ids_size(); ++i) {
    // older_than may be empty, so the index is checked before the read. A bound of 0 counts as
    // none: bounds {0, 50, 0} for three ids weigh only the second delete as bounded.
    const bool bounded = i < request.older_than_size() && request.older_than(i) != 0;
    op_bytes += engine::vector::delete_vector_bytes(request.index_name().size(), bounded);
  }
  return vector_entry_bytes(op_bytes);
}

// Returns text instead of a status, leaving the caller to choose how to report it.
std::optional<std::string> vector_entry_refusal(std::uint64_t entry_bytes) {
  if (entry_bytes <= raft::kMaxEntryBytes) return std::nullopt;
  return fmt::format(
      "vector write: the operations for one node take {} bytes as one write, more than the limit of {} bytes; split "
      "the batch",
      entry_bytes, raft::kMaxEntryBytes);
}

}  // namespace zududor::network::service
