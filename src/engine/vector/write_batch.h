// VectorWriteBatch: an ordered list of writes to named vector indexes, and its byte encoding.
//
// A batch is the unit in which vector writes are replicated (its encoding travels inside Raft
// entries) and the unit the vector LSM store applies. Operations keep the order in which they
// were appended; consumers apply them strictly in that order.
//
// Encoding (little-endian, no gaps, nothing after the last operation):
//   u32 operation count, then per operation:
//   u8 tag, u16 name length N, N bytes of UTF-8 index name, then by tag
//     1 InsertVector: u64 id, u32 component count D, D x f32
//     2 DeleteVector: u64 id
//     3 InsertCode:   u64 id, u32 cluster id, u32 code length L, L bytes
//     4 PutMeta:      u32 key length K, K bytes, u32 value length V, V bytes
//     5 InsertVector with a version: u64 id, u64 version, u32 component count D, D x f32
//     6 DeleteVector with a bound:   u64 id, u64 older_than
// Tags 1 and 2 are the forms without a version or bound (both 0); older batches hold only
// tags 1 to 4 and read as before.
// Example: one InsertVector on "abc", id 7, vector (1.0) is the 26 bytes
//   01000000 01 0300 616263 0700000000000000 01000000 0000803F.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/vector/types.h"

namespace zududor::engine::vector {

// With a version (not 0), the insert is skipped when the index keeps the id at a higher
// version; without one it always applies (VectorIndexManager::apply_batch).
struct InsertVector {
  std::string index_name;
  std::uint64_t id = 0;
  std::vector<float> vector;
  std::uint64_t version = 0;
};

// With older_than (not 0), only a copy whose version is below it is deleted: the conditional
// delete of the copies a newer write replaced elsewhere.
struct DeleteVector {
  std::string index_name;
  std::uint64_t id = 0;
  std::uint64_t older_than = 0;
};

struct InsertCode {
  std::string index_name;
  std::uint64_t id = 0;
  std::uint32_t cluster_id = 0;  // the cluster (posting list) the code belongs to
  std::vector<std::uint8_t> code;
};

struct PutMeta {
  std::string index_name;
  std::string key;  // arbitrary bytes
  std::string value;
};

// The four kinds; a kind's tag in the encoding is its variant index + 1, or 5 and 6 for the
// versioned insert and the bounded delete.
using VectorOp = std::variant<InsertVector, DeleteVector, InsertCode, PutMeta>;

// Longest index name the encoding can carry (its length is a u16).
inline constexpr std::size_t kMaxIndexNameBytes = 0xFFFF;
// Most operations in a batch, components in a vector, and bytes in a code, key or value.
inline constexpr std::size_t kMaxBatchCount = 0xFFFFFFFF;

// The bytes of an encoding whose operations take `op_bytes` together: the count and the
// operations.
constexpr std::uint64_t encoded_batch_bytes(std::uint64_t op_bytes) { return 4 + op_bytes; }
// The bytes of an InsertVector on an index name of `name_bytes` with `components` components,
// with a version (tag 5) or without (tag 1).
constexpr std::uint64_t insert_vector_bytes(std::uint64_t name_bytes, std::uint64_t components, bool versioned) {
  return 1 + 2 + name_bytes + 8 + (versioned ? 8 : 0) + 4 + 4 * components;
}
// The bytes of a DeleteVector on an index name of `name_bytes`, with a bound (tag 6) or without
// (tag 2).
constexpr std::uint64_t delete_vector_bytes(std::uint64_t name_bytes, bool bounded) {
  return 1 + 2 + name_bytes + 8 + (bounded ? 8 : 0);
}
// The bytes `op` takes in the encoding.
std::uint64_t encoded_op_bytes(const VectorOp& op);

class VectorWriteBatch {
 public:
  // Each append copies the name, takes over the vector, code, key and value, and returns
  // whether it appended. It refuses, appending nothing, what the encoding cannot represent:
  // an index name longer than 65,535 bytes, or a count or length beyond 4,294,967,295. So
  // every batch encodes exactly. (Names are not checked for UTF-8 here; a name that is not
  // valid UTF-8 encodes, and its decoding fails.)
  [[nodiscard]] TextStatus insert_vector(std::string_view index_name, std::uint64_t id, std::vector<float> vector,
                                         std::uint64_t version = 0);
  [[nodiscard]] TextStatus delete_vector(std::string_view index_name, std::uint64_t id, std::uint64_t older_than = 0);
  [[nodiscard]] TextStatus insert_code(std::string_view index_name, std::uint64_t id, std::uint32_t cluster_id,
                                       std::vector<std::uint8_t> code);
  [[nodiscard]] TextStatus put_meta(std::string_view index_name, std::string key, std::string value);
  // Any of the four, with the same checks.
  [[nodiscard]] TextStatus append(VectorOp op);

  const std::vector<VectorOp>& ops() const { return ops_; }
  std::vector<VectorOp> take_ops() && { return std::move(ops_); }
  bool empty() const { return ops_.empty(); }
  std::size_t size() const { return ops_.size(); }

  // The encoding above. Cannot fail.
  std::string encode_to_bytes() const;
  // The batch that `bytes` encode, or the fixed text of the first fault ("VectorWriteBatch too
  // short", "unexpected EOF in VectorWriteBatch", "unknown VectorOp tag: 9", ...). Nothing is
  // reserved for an announced count or length before its bytes are there; bytes after the last
  // announced operation are ignored.
  static TextResult<VectorWriteBatch> decode_from_bytes(std::string_view bytes);

 private:
  std::vector<VectorOp> ops_;
};

// Reads one u16-length-prefixed UTF-8 name at `cursor` and moves the cursor past it. Errors:
// "unexpected EOF reading string length", "unexpected EOF reading string", and
// "invalid UTF-8 in string: {fault}" (the fault described as text::Utf8Fault::describe does).
TextResult<std::string> decode_string(std::string_view bytes, std::size_t& cursor);

}  // namespace zududor::engine::vector
