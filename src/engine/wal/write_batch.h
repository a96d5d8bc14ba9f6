// WriteBatch: an ordered list of puts, deletes and merge operands, each addressed to a column
// family; the unit of every key-value write.
//
// A batch lives in memory as its body, which is also the payload of a database WAL record.
// Body operations follow one another with no count or separator (integers little-endian):
//
//   put    tag 1 | cf u32 | ttl u64 | key_len u32 | key | value_len u32 | value
//   delete tag 2 | cf u32 |           key_len u32 | key
//   merge  tag 3 | cf u32 | ttl u64 | key_len u32 | key | value_len u32 | operand
//
// In Raft entries a batch travels in its wire encoding: a u32 operation count, then each
// operation as op u8 (0 put, 1 delete, 2 merge) | cf u32 | ttl u64 (put and merge only) |
// key_len u32 | key | value_len u32 | value, where a delete carries an empty value.
//
// ttl is an absolute expiry in milliseconds since the Unix epoch, 0 for none; the batch stores
// it and never interprets it. Keys and values must be shorter than 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::engine::wal {

// The kind of a batch operation; the values are the body tags.
enum class BatchOpKind : std::uint8_t { Put = 1, Delete = 2, Merge = 3 };

// The bytes an operation takes in the wire encoding: 21 + key + value for a put or a merge,
// 13 + key for a delete, which carries an empty value whatever `value_bytes` says.
constexpr std::uint64_t wire_op_bytes(BatchOpKind kind, std::uint64_t key_bytes, std::uint64_t value_bytes) {
  return kind == BatchOpKind::Delete ? 13 + key_bytes : 21 + key_bytes + value_bytes;
}
// The bytes of a wire encoding whose operations take `op_bytes` together (wire_op_bytes
// summed): the operation count and the operations.
constexpr std::uint64_t wire_batch_bytes(std::uint64_t op_bytes) { return 4 + op_bytes; }

// One operation, viewing the bytes of the body it was read from.
struct BatchOp {
  BatchOpKind kind = BatchOpKind::Put;
  std::uint32_t cf = 0;
  std::uint64_t ttl = 0;        // 0 for deletes
  std::string_view key;
  std::string_view value;       // empty for deletes
};

// Walks a batch body in order. Stops at its end, at an unknown tag, or at an operation that
// the remaining bytes cannot hold; it never reads outside the body. The body must outlive the
// reader and the operations it yields.
class BatchBodyReader {
 public:
  explicit BatchBodyReader(std::string_view body) : rest_(body) {}
  // Reads the next operation into `op`; false when the walk is over.
  bool next(BatchOp& op);

 private:
  std::string_view rest_;
};

class WriteBatch {
 public:
  WriteBatch() = default;
  // An empty batch with room for `n` operations of about 128 bytes.
  static WriteBatch with_capacity(std::size_t n);

  void put_with_ttl(std::uint32_t cf, std::string_view key, std::string_view value, std::uint64_t ttl);
  void delete_(std::uint32_t cf, std::string_view key);
  void merge_with_ttl(std::uint32_t cf, std::string_view key, std::string_view operand, std::uint64_t ttl);

  // The wire encoding.
  std::string encode_to_bytes() const;
  // The size of the wire encoding, kept as operations are added: wire_batch_bytes of the
  // operations' wire_op_bytes.
  std::uint64_t encoded_size() const { return wire_batch_bytes(wire_op_bytes_); }
  // Decodes a wire encoding; nothing unless the bytes hold every announced operation. Bytes
  // after the last operation are ignored.
  static std::optional<WriteBatch> decode_from_bytes(std::string_view bytes);

  const std::string& body() const { return body_; }
  BatchBodyReader reader() const { return BatchBodyReader(body_); }
  // The distinct column families addressed, in order of first use.
  const std::vector<std::uint32_t>& cf_ids() const { return cf_ids_; }
  // key + value + 13 per put or merge, key + 5 per delete.
  std::uint64_t size_estimate() const { return size_estimate_; }
  std::uint32_t count() const { return count_; }
  bool all_puts() const { return all_puts_; }

 private:
  void append_op(BatchOpKind kind, std::uint32_t cf, std::uint64_t ttl, std::string_view key,
                 std::string_view value);
  void note_cf(std::uint32_t cf);

  std::string body_;
  std::vector<std::uint32_t> cf_ids_;
  std::uint64_t size_estimate_ = 0;
  std::uint64_t wire_op_bytes_ = 0;
  std::uint32_t count_ = 0;
  bool all_puts_ = true;
};

}  // namespace zududor::engine::wal
