// The kind byte that opens the data of every database or vector Raft entry:
//
//   0  write batch              the batch's wire encoding (WriteBatch::encode_to_bytes)
//   1  raw vector batch         the VectorWriteBatch encoding
//   2  compressed vector batch  that encoding as one LZ4 block behind its length, u32 LE
//   3  shard keys               a shard handing the top of its keys to a new shard
//                               (engine/shard/shard_keys.h); shard groups only
//
// Catalogue entries carry no kind byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/wal/write_batch.h"
#include "error/db_error.h"

namespace zududor::raft {

enum class EntryKind : std::uint8_t {
  WriteBatch = 0,
  VectorBatch = 1,
  CompressedVectorBatch = 2,
  ShardKeys = 3,
  GuardedDeletes = 4,  // engine/shard/guarded_delete.h
};

// A write-batch entry: kind 0 and the batch's wire encoding.
std::string encode_batch_entry(const engine::wal::WriteBatch& batch);
// The size of the write-batch entry of a batch whose wire encoding takes `encoded_bytes`
// (WriteBatch::encoded_size): encode_batch_entry's size, without encoding anything.
constexpr std::uint64_t batch_entry_size(std::uint64_t encoded_bytes) { return 1 + encoded_bytes; }

// A vector entry for a VectorWriteBatch encoding: kind 2 and the LZ4 form when that form
// (length prefix included) is strictly shorter than `raw`, else kind 1 and `raw` unchanged.
std::string encode_vector_entry(std::string_view raw);
// The most bytes encode_vector_entry makes of an encoding of `raw_bytes`: the size of the
// uncompressed form.
constexpr std::uint64_t max_vector_entry_size(std::uint64_t raw_bytes) { return 1 + raw_bytes; }

// The VectorWriteBatch encoding inside a kind-1 or kind-2 payload (the entry without its kind
// byte). Corruption when an LZ4 payload does not decode.
Result<std::string> decode_vector_payload(EntryKind kind, std::string_view payload);

}  // namespace zududor::raft
