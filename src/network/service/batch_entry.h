// The Raft entries a storage node makes of a client's writes, and the refusal of writes too
// large for one entry (raft::kMaxEntryBytes): the write batch of one shard's entries of a
// BatchWrite, and the vector entry of a vector batch. The gateway computes the same sizes from
// the requests it sends, so that it refuses exactly the batches a node would refuse, before it
// sends any part of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "engine/vector/write_batch.h"
#include "engine/wal/write_batch.h"
#include "zududor.pb.h"

namespace zududor::network::service {

// Appends an entry that refuse_batch accepted to `batch`, in family `cf` and without a
// time-to-live: op 1 as a delete (the entry's value is dropped), op 2 as a merge, else a put.
void append_entry(engine::wal::WriteBatch& batch, std::uint32_t cf, const WriteEntry& entry);

// The size of the Raft entry of the batch that append_entry makes of the entries added, from
// their ops and sizes alone: raft::batch_entry_size of that batch's encoded_size. A guarded
// delete (only_if_value), which a node writes in an entry of its own kind
// (engine/shard/guarded_delete.h), counts as a put of its value: more than it takes there.
class BatchEntrySize {
 public:
  void add(const WriteEntry& entry);
  void add(const BatchEntrySize& entries) { op_bytes_ += entries.op_bytes_; }
  std::uint64_t bytes() const;

 private:
  std::uint64_t op_bytes_ = 0;  // engine::wal::wire_op_bytes of each entry
};

// INVALID_ARGUMENT "batch_write: the entries for one shard take {} bytes as one write, more
// than the limit of {} bytes; split the batch" when a Raft entry of `entry_bytes`
// (raft::batch_entry_size) exceeds raft::kMaxEntryBytes: the group would refuse it.
std::optional<grpc::Status> refuse_entry_size(std::uint64_t entry_bytes);

// The bytes an operation of a vector write takes in the entry the node's write batcher
// proposes (vector_write_batcher.h): an insert with the version the batcher gives it, any other
// operation as it is.
std::uint64_t proposed_vector_op_bytes(const engine::vector::VectorOp& op);
// The most bytes of a vector entry whose operations take `op_bytes` together
// (raft::max_vector_entry_size of their encoding).
std::uint64_t vector_entry_bytes(std::uint64_t op_bytes);
// The same for the entry that a node proposes for the request alone: each vector an insert,
// each id a delete with its bound, as proposed_vector_op_bytes weighs them.
std::uint64_t vector_entry_bytes(const VectorBatchPutRequest& request);
std::uint64_t vector_entry_bytes(const VectorBatchDeleteRequest& request);
// "vector write: the operations for one node take {} bytes as one write, more than the limit
// of {} bytes; split the batch" when a vector entry of up to `entry_bytes` may exceed
// raft::kMaxEntryBytes.
std::optional<std::string> vector_entry_refusal(std::uint64_t entry_bytes);

}  // namespace zududor::network::service
