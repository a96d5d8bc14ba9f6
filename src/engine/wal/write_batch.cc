/*
 * Builds batches in the body layout and converts them to and from the wire encoding. The put,
 * delete and merge calls all go through append_op, which extends the body and its running totals
 * together, so count and encoded_size need no walk. Encoding walks the body with BatchBodyReader
 * and rewrites each operation; decoding parses with a Cursor and replays each operation through
 * the same public calls, which rebuilds the totals from scratch.
 */
#include "engine/wal/write_batch.h"

#include <algorithm>

#include "util/coding.h"

namespace zududor::engine::wal {

namespace {

// Wire operation codes.
constexpr std::uint8_t kWirePut = 0;
constexpr std::uint8_t kWireDelete = 1;
constexpr std::uint8_t kWireMerge = 2;

// Room a decoded body keeps beyond its operations: enough for a few small puts.
constexpr std::size_t kSpareBodyBytes = 256;

// Bounds-checked reads from the front of a byte view.
struct Cursor {
  std::string_view rest;

  bool u8(std::uint8_t& v) {
    if (rest.empty()) return false;
    v = static_cast<std::uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (rest.size() < 4) return false;
    v = coding::decode_fixed32(rest.data());
    rest.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (rest.size() < 8) return false;
    v = coding::decode_fixed64(rest.data());
    rest.remove_prefix(8);
    return true;
  }
  // The length is compared with what is left before slicing, so a huge length fails instead of
  // reading past the end. On that failure the four length bytes are already consumed; both users
  // of the cursor then drop it.
  bool bytes(std::string_view& v) {
    std::uint32_t len;
    if (!u32(len) || rest.size() < len) return false;
    v = rest.substr(0, len);
    rest.remove_prefix(len);
    return true;
  }
};

}  // namespace

// Parses on a copy of rest_, so a failed call leaves the reader where it was and repeated calls
// keep returning false, though `op` may be partly overwritten.
bool BatchBodyReader::next(BatchOp& op) {
  Cursor in{rest_};
  std::uint8_t tag;
  if (!in.u8(tag) || tag < 1 || tag > 3 || !in.u32(op.cf)) return false;
  op.kind = static_cast<BatchOpKind>(tag);
  // A caller may reuse one `op` across calls, as encode_to_bytes does, so a delete must clear the
  // ttl and value left by an earlier put.
  op.ttl = 0;
  op.value = {};
  if (op.kind == BatchOpKind::Delete) {
    if (!in.bytes(op.key)) return false;
  } else if (!in.u64(op.ttl) || !in.bytes(op.key) || !in.bytes(op.value)) {
    return false;
  }
  rest_ = in.rest;
  return true;
}

WriteBatch WriteBatch::with_capacity(std::size_t n) {
  WriteBatch batch;
  batch.body_.reserve(n * 128);
  batch.cf_ids_.reserve(2);
  return batch;
}

void WriteBatch::note_cf(std::uint32_t cf) {
  if (std::find(cf_ids_.begin(), cf_ids_.end(), cf) == cf_ids_.end()) cf_ids_.push_back(cf);
}

void WriteBatch::append_op(BatchOpKind kind, std::uint32_t cf, std::uint64_t ttl, std::string_view key,
                           std::string_view value) {
  note_cf(cf);
  const bool is_delete = kind == BatchOpKind::Delete;
  // Fixed bytes of the body layout: 1 tag + 4 cf + 4 key length = 9 for a delete; a put or merge
  // adds 8 for the ttl and 4 for the value length, giving 21. Reserving can move the body, so key
  // and value must not view this batch's own bytes.
  body_.reserve(body_.size() + (is_delete ? 9 : 21) + key.size() + value.size());
  body_.push_back(static_cast<char>(kind));
  coding::put_fixed32(body_, cf);
  if (!is_delete) coding::put_fixed64(body_, ttl);
  coding::put_fixed32(body_, static_cast<std::uint32_t>(key.size()));
  body_.append(key);
  if (!is_delete) {
    coding::put_fixed32(body_, static_cast<std::uint32_t>(value.size()));
    body_.append(value);
  }
  ++count_;
  size_estimate_ += is_delete ? key.size() + 5 : key.size() + value.size() + 13;
  wire_op_bytes_ += wire_op_bytes(kind, key.size(), value.size());
  if (kind != BatchOpKind::Put) all_puts_ = false;
}

void WriteBatch::put_with_ttl(std::uint32_t cf, std::string_view key, std::string_view value, std::uint64_t ttl) {
  append_op(BatchOpKind::Put, cf, ttl, key, value);
}

void WriteBatch::delete_(std::uint32_t cf, std::string_view key) { append_op(BatchOpKind::Delete, cf, 0, key, {}); }

void WriteBatch::merge_with_ttl(std::uint32_t cf, std::string_view key, std::string_view operand,
                                std::uint64_t ttl) {
  append_op(BatchOpKind::Merge, cf, ttl, key, operand);
}

std::string WriteBatch::encode_to_bytes() const {
  std::string out;
  out.reserve(encoded_size());
  coding::put_fixed32(out, count_);
  BatchBodyReader reader(body_);
  BatchOp op;
  while (reader.next(op)) {
    switch (op.kind) {
      case BatchOpKind::Put: out.push_back(static_cast<char>(kWirePut)); break;
      case BatchOpKind::Delete: out.push_back(static_cast<char>(kWireDelete)); break;
      case BatchOpKind::Merge: out.push_back(static_cast<char>(kWireMerge)); break;
    }
    coding::put_fixed32(out, op.cf);
    if (op.kind != BatchOpKind::Delete) coding::put_fixed64(out, op.ttl);
    coding::put_fixed32(out, static_cast<std::uint32_t>(op.key.size()));
    out.append(op.key);
    // Written for deletes too, with length 0: a delete of key "ab" takes 11 bytes in the body and
    // 15 on the wire, which matches wire_op_bytes.
    coding::put_fixed32(out, static_cast<std::uint32_t>(op.value.size()));
    out.append(op.value);
  }
  return out;
}

std::optional<WriteBatch> WriteBatch::decode_from_bytes(std::string_view bytes) {
  Cursor in{bytes};
  std::uint32_t count;
  if (!in.u32(count)) return std::nullopt;
  WriteBatch batch;
  // The body is never longer than the wire operations it comes from, so the input bounds the
  // reservation whatever the (untrusted) count says. The spare room takes the few small records
  // an applier adds (the applied index of each family) without copying a body of megabytes.
  batch.body_.reserve(in.rest.size() + kSpareBodyBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t op;
    std::uint32_t cf;
    std::uint64_t ttl = 0;
    std::string_view key, value;
    if (!in.u8(op) || !in.u32(cf)) return std::nullopt;
    if ((op == kWirePut || op == kWireMerge) && !in.u64(ttl)) return std::nullopt;
    // A delete's value is read to keep the cursor aligned with the next operation, then dropped.
    if (!in.bytes(key) || !in.bytes(value)) return std::nullopt;
    switch (op) {
      case kWirePut: batch.put_with_ttl(cf, key, value, ttl); break;
      case kWireDelete: batch.delete_(cf, key); break;
      case kWireMerge: batch.merge_with_ttl(cf, key, value, ttl); break;
      default: return std::nullopt;
    }
  }
  return batch;
}

}  // namespace zududor::engine::wal
