/*
 * Collects vector index operations in order and converts them to and from a compact byte string.
 * Every public append goes through one check of names and lengths, which lets encoding narrow
 * sizes to u16 and u32 without failing. Decoding walks the input with a bounds-checked cursor that
 * shares its position with the name decoder, and stops at the first fault. The size calculation
 * mirrors the encoder field by field, so a change to the layout has to be made in the encoder, the
 * decoder and the size functions together.
 */
#include "engine/vector/write_batch.h"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "util/coding.h"
#include "util/text.h"

namespace zududor::engine::vector {

namespace {

// These values are part of the encoding, so changing one makes existing batches unreadable. The
// first four must equal the variant index + 1, which tag_of() computes rather than looks up.
constexpr std::uint8_t kInsertVectorTag = 1;
constexpr std::uint8_t kDeleteVectorTag = 2;
constexpr std::uint8_t kInsertCodeTag = 3;
constexpr std::uint8_t kPutMetaTag = 4;
constexpr std::uint8_t kVersionedInsertTag = 5;
constexpr std::uint8_t kBoundedDeleteTag = 6;

// Picks the longer form only when its extra field is set: an InsertVector with version 9 gets tag
// 5, with version 0 it falls through to index 0 + 1 = 1. A PutMeta has index 3 and gets tag 4.
std::uint8_t tag_of(const VectorOp& op) {
  if (const auto* v = std::get_if<InsertVector>(&op); v && v->version != 0) return kVersionedInsertTag;
  if (const auto* d = std::get_if<DeleteVector>(&op); d && d->older_than != 0) return kBoundedDeleteTag;
  return static_cast<std::uint8_t>(op.index() + 1);
}

const std::string& index_name_of(const VectorOp& op) {
  return std::visit([](const auto& o) -> const std::string& { return o.index_name; }, op);
}

// The lengths an op's encoding carries in u32 fields.
bool lengths_fit(const VectorOp& op) {
  // Counts items, not bytes: a vector is measured in components, as its length field is. The name
  // has its own u16 limit, checked in append().
  const auto fits = [](std::size_t n) { return n <= kMaxBatchCount; };
  if (const auto* v = std::get_if<InsertVector>(&op)) return fits(v->vector.size());
  if (const auto* c = std::get_if<InsertCode>(&op)) return fits(c->code.size());
  if (const auto* m = std::get_if<PutMeta>(&op)) return fits(m->key.size()) && fits(m->value.size());
  return true;
}

void put_bytes(std::string& out, std::string_view bytes) {
  // The cast loses nothing because append() refused longer values. The bytes "abc" become 03000000
  // 616263.
  coding::put_fixed32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// A forward reader over the input that checks every width against what remains.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::size_t& pos) : bytes_(bytes), pos_(pos) {}

  // Yields 0 for a position past the end, where the plain subtraction would wrap to a huge value.
  std::size_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }

  TextResult<std::uint32_t> u32() {
    if (remaining() < 4) return text_error("unexpected EOF reading u32");
    return coding::decode_fixed32(take(4));
  }
  TextResult<std::uint64_t> u64() {
    if (remaining() < 8) return text_error("unexpected EOF reading u64");
    return coding::decode_fixed64(take(8));
  }
  // `n` bytes, or the given end-of-input text.
  TextResult<std::string_view> bytes(std::uint64_t n, const char* eof_text) {
    // Compared in 64 bits before n is narrowed to size_t.
    if (remaining() < n) return text_error(eof_text);
    return std::string_view(take(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
  }
  // Does no check of its own; the caller must have compared n with remaining() first.
  const char* take(std::size_t n) {
    const char* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::string_view bytes_;
  // A reference to the caller's position, so a Cursor and decode_string() can take turns on the
  // same input.
  std::size_t& pos_;
};

// Dividing the remaining bytes by 4 avoids a product that could overflow: with 10 bytes left, 10 /
// 4 = 2, so a count of 3 is refused before the vector is allocated.
TextResult<std::vector<float>> read_floats(Cursor& in) {
  const auto count = in.u32();
  if (!count) return std::unexpected(count.error());
  // The announced count is trusted only once the bytes it needs are known to be there.
  if (in.remaining() / 4 < *count) return text_error("unexpected EOF reading f32");
  std::vector<float> out(*count);
  // An empty vector may have a null data(), which memcpy must not be given.
  if (*count > 0) std::memcpy(out.data(), in.take(4 * std::size_t{*count}), 4 * std::size_t{*count});
  return out;
}

// Expects the tag and name to be consumed already and reads the remaining fields in the order the
// encoder writes them. Each read is checked before the next, so the first missing field decides
// the error text.
TextResult<VectorOp> read_op(std::uint8_t tag, std::string name, Cursor& in) {
  switch (tag) {
    case kInsertVectorTag:
    case kVersionedInsertTag: {
      const auto id = in.u64();
      if (!id) return std::unexpected(id.error());
      // Stays 0 for tag 1, the value that means no version. A tag 5 operation carrying version 0
      // also ends up so, and encodes again as tag 1.
      std::uint64_t version = 0;
      if (tag == kVersionedInsertTag) {
        const auto read = in.u64();
        if (!read) return std::unexpected(read.error());
        version = *read;
      }
      auto vector = read_floats(in);
      if (!vector) return std::unexpected(vector.error());
      return InsertVector{std::move(name), *id, std::move(*vector), version};
    }
    case kDeleteVectorTag:
    case kBoundedDeleteTag: {
      const auto id = in.u64();
      if (!id) return std::unexpected(id.error());
      // As with the version, 0 stands for no bound.
      std::uint64_t older_than = 0;
      if (tag == kBoundedDeleteTag) {
        const auto read = in.u64();
        if (!read) return std::unexpected(read.error());
        older_than = *read;
      }
      return DeleteVector{std::move(name), *id, older_than};
    }
    case kInsertCodeTag: {
      const auto id = in.u64();
      if (!id) return std::unexpected(id.error());
      const auto cluster = in.u32();
      if (!cluster) return std::unexpected(cluster.error());
      const auto length = in.u32();
      if (!length) return std::unexpected(length.error());
      // A view into the input, copied into the operation below so that the batch does not depend
      // on the input's lifetime.
      const auto code = in.bytes(*length, "unexpected EOF reading code");
      if (!code) return std::unexpected(code.error());
      const auto* p = reinterpret_cast<const std::uint8_t*>(code->data());
      return InsertCode{std::move(name), *id, *cluster, std::vector<std::uint8_t>(p, p + code->size())};
    }
    case kPutMetaTag: {
      const auto key_length = in.u32();
      if (!key_length) return std::unexpected(key_length.error());
      const auto key = in.bytes(*key_length, "unexpected EOF reading meta key");
      if (!key) return std::unexpected(key.error());
      const auto value_length = in.u32();
      if (!value_length) return std::unexpected(value_length.error());
      const auto value = in.bytes(*value_length, "unexpected EOF reading meta value");
      if (!value) return std::unexpected(value.error());
      return PutMeta{std::move(name), std::string(*key), std::string(*value)};
    }
  }
  // decode_from_bytes() rejects unknown tags earlier; this covers a tag without a case above.
  return text_error(fmt::format("unknown VectorOp tag: {}", tag));
}

}  // namespace

// Must agree with encode_to_bytes(). On "abc", an unversioned vector of one component takes 1 + 2
// + 3 + 8 + 4 + 4 = 22 bytes, and the batch count brings it to 26.
std::uint64_t encoded_op_bytes(const VectorOp& op) {
  const std::uint64_t name = index_name_of(op).size();
  return std::visit(
      [name](const auto& o) -> std::uint64_t {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, InsertVector>) {
          return insert_vector_bytes(name, o.vector.size(), o.version != 0);
        } else if constexpr (std::is_same_v<T, DeleteVector>) {
          return delete_vector_bytes(name, o.older_than != 0);
        } else if constexpr (std::is_same_v<T, InsertCode>) {
          // Tag, name length, name, id, cluster id, code length, code: 16 code bytes on "abc" give
          // 1 + 2 + 3 + 8 + 4 + 4 + 16 = 38.
          return 1 + 2 + name + 8 + 4 + 4 + o.code.size();
        } else {
          // Key "k" and value "vv" on "abc" give 1 + 2 + 3 + 4 + 1 + 4 + 2 = 17.
          return 1 + 2 + name + 4 + o.key.size() + 4 + o.value.size();
        }
      },
      op);
}

// All checks come before the push, so a refused operation leaves the batch as it was.
TextStatus VectorWriteBatch::append(VectorOp op) {
  if (ops_.size() >= kMaxBatchCount) return text_error("VectorWriteBatch holds 4294967295 operations already");
  if (index_name_of(op).size() > kMaxIndexNameBytes) {
    return text_error(fmt::format("index name of {} bytes is longer than {} bytes", index_name_of(op).size(),
                                  kMaxIndexNameBytes));
  }
  if (!lengths_fit(op)) return text_error("vector, code, key or value longer than 4294967295 items");
  ops_.push_back(std::move(op));
  return {};
}

TextStatus VectorWriteBatch::insert_vector(std::string_view index_name, std::uint64_t id, std::vector<float> vector,
                                           std::uint64_t version) {
  return append(InsertVector{std::string(index_name), id, std::move(vector), version});
}

TextStatus VectorWriteBatch::delete_vector(std::string_view index_name, std::uint64_t id, std::uint64_t older_than) {
  return append(DeleteVector{std::string(index_name), id, older_than});
}

TextStatus VectorWriteBatch::insert_code(std::string_view index_name, std::uint64_t id, std::uint32_t cluster_id,
                                         std::vector<std::uint8_t> code) {
  return append(InsertCode{std::string(index_name), id, cluster_id, std::move(code)});
}

TextStatus VectorWriteBatch::put_meta(std::string_view index_name, std::string key, std::string value) {
  return append(PutMeta{std::string(index_name), std::move(key), std::move(value)});
}

std::string VectorWriteBatch::encode_to_bytes() const {
  std::string out;
  coding::put_fixed32(out, static_cast<std::uint32_t>(ops_.size()));
  for (const VectorOp& op : ops_) {
    // Chosen once and used inside the visitor too, so the tag written and the presence of the
    // version or bound field cannot disagree.
    const std::uint8_t tag = tag_of(op);
    out.push_back(static_cast<char>(tag));
    const std::string& name = index_name_of(op);
    coding::put_fixed16(out, static_cast<std::uint16_t>(name.size()));
    out.append(name);
    std::visit(
        [&out, tag](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, InsertVector>) {
            coding::put_fixed64(out, o.id);
            if (tag == kVersionedInsertTag) coding::put_fixed64(out, o.version);
            coding::put_fixed32(out, static_cast<std::uint32_t>(o.vector.size()));
            // Floats are stored in their little-endian bit pattern, NaN payloads included.
            out.append(reinterpret_cast<const char*>(o.vector.data()), o.vector.size() * sizeof(float));
          } else if constexpr (std::is_same_v<T, DeleteVector>) {
            coding::put_fixed64(out, o.id);
            if (tag == kBoundedDeleteTag) coding::put_fixed64(out, o.older_than);
          } else if constexpr (std::is_same_v<T, InsertCode>) {
            coding::put_fixed64(out, o.id);
            coding::put_fixed32(out, o.cluster_id);
            put_bytes(out, std::string_view(reinterpret_cast<const char*>(o.code.data()), o.code.size()));
          } else {
            put_bytes(out, o.key);
            put_bytes(out, o.value);
          }
        },
        op);
  }
  return out;
}

TextResult<VectorWriteBatch> VectorWriteBatch::decode_from_bytes(std::string_view bytes) {
  if (bytes.size() < 4) return text_error("VectorWriteBatch too short");
  // Shared by the cursor and decode_string(); each continues where the other stopped.
  std::size_t pos = 0;
  Cursor in(bytes, pos);
  const std::uint32_t count = coding::decode_fixed32(in.take(4));
  VectorWriteBatch batch;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.remaining() == 0) return text_error("unexpected EOF in VectorWriteBatch");
    const auto tag = static_cast<std::uint8_t>(*in.take(1));
    // Checked before the name is read, so a bad tag is reported as such and not as a fault in the
    // bytes after it.
    if (tag < kInsertVectorTag || tag > kBoundedDeleteTag) return text_error(fmt::format("unknown VectorOp tag: {}", tag));
    auto name = decode_string(bytes, pos);
    if (!name) return std::unexpected(name.error());
    auto op = read_op(tag, std::move(*name), in);
    if (!op) return std::unexpected(op.error());
    // Bypasses append() without breaking its limits: the lengths just read came from u16 and u32
    // fields, and the loop runs at most a u32 count of times.
    batch.ops_.push_back(std::move(*op));
  }
  return batch;
}

TextResult<std::string> decode_string(std::string_view bytes, std::size_t& cursor) {
  Cursor in(bytes, cursor);
  if (in.remaining() < 2) return text_error("unexpected EOF reading string length");
  // Peeks at the length without moving the cursor, which therefore stays put on every error.
  const std::uint16_t length = coding::decode_fixed16(bytes.data() + cursor);
  // Cannot wrap, since at least 2 bytes are known to remain.
  if (in.remaining() - 2 < length) return text_error("unexpected EOF reading string");
  const std::string_view name = bytes.substr(cursor + 2, length);
  if (const auto fault = text::find_utf8_fault(name)) {
    return text_error(fmt::format("invalid UTF-8 in string: {}", fault->describe()));
  }
  // Moves past prefix and name together: 0300 616263 advances the cursor by 5.
  cursor += 2 + length;
  return std::string(name);
}

}  // namespace zududor::engine::vector
