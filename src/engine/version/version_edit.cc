/*
 * Converts a version edit to the bytes of one manifest record and back. The encoder writes a
 * header, then the added files, the deleted files and whichever counters are set, each field led
 * by a tag byte. The decoder dispatches on tags instead of expecting that order, and fills a
 * single edit as it goes. Tags carry no field length, so both directions must agree on each
 * layout, and an unknown tag ends the decoding because its field could not be skipped.
 */
#include "engine/version/version_edit.h"

#include <fmt/format.h>

#include <cassert>
#include <memory>

#include "engine/wal/format.h"
#include "util/coding.h"

namespace zududor::engine::version {
namespace {

// These values are stored in manifests: renumbering one would make existing records unreadable or
// give them another meaning.
enum Tag : std::uint8_t {
  kPlainHeader = 1,
  kCfAddHeader = 2,
  kCfDropHeader = 3,
  kNewFile = 4,
  kDeletedFile = 5,
  kNextFile = 6,
  kLastSeq = 7,
  kMinLog = 8,
};

// Type bytes 0 to 2 are accepted. A further type needs this raised, or decode_header refuses its
// records.
constexpr std::uint8_t kCfTypeCount = 3;

void put_u8(std::string& dst, std::uint8_t v) { dst.push_back(static_cast<char>(v)); }

// Takes 6 bytes: the tag, four for the id and one for the type. Only an add is followed by more
// header data, its name.
void put_header(std::string& dst, Tag tag, std::uint32_t cf_id, mem::CfType type) {
  put_u8(dst, tag);
  coding::put_fixed32(dst, cf_id);
  put_u8(dst, static_cast<std::uint8_t>(type));
}

// The length prefix has 32 bits, so the size must stay below 2^32. A 4-byte name takes 8 bytes in
// all.
void put_bytes(std::string& dst, std::string_view bytes) {
  coding::put_fixed32(dst, static_cast<std::uint32_t>(bytes.size()));
  dst.append(bytes);
}

DBError unexpected_eof() { return DBError::corruption("unexpected eof"); }

// A cursor over one record's fixed-width fields; every read checks what remains first.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  // The fixed-width reads advance without a bounds test of their own. Callers establish through
  // done() or remaining() that enough bytes are left.
  std::uint8_t u8() { return static_cast<std::uint8_t>(data_[pos_++]); }
  std::uint32_t u32() {
    const std::uint32_t v = coding::decode_fixed32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t v = coding::decode_fixed64(data_.data() + pos_);
    pos_ += 8;
    return v;
  }
  Result<std::string> bytes() { return wal::read_bytes(data_, pos_); }
  Result<std::string> string() { return wal::read_string(data_, pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

Status decode_header(FieldReader& in, std::uint8_t tag, VersionEdit& edit) {
  // Four bytes of id and one of type; the tag has already been consumed.
  if (in.remaining() < 5) return fail(unexpected_eof());
  const std::uint32_t cf_id = in.u32();
  const std::uint8_t type = in.u8();
  std::optional<std::string> name;
  if (tag == kCfAddHeader) {
    ZUDUDOR_ASSIGN_OR_RETURN(name, in.string());
  }
  if (type >= kCfTypeCount) return fail(DBError::corruption(fmt::format("Invalid column family type {}", type)));
  // The edit is changed only from here on, once the whole header has been read and its type
  // accepted.
  edit.cf_id = cf_id;
  edit.cf_type = static_cast<mem::CfType>(type);
  if (tag == kCfAddHeader) {
    edit.is_cf_add = true;
    edit.cf_name = std::move(name);
  } else if (tag == kCfDropHeader) {
    edit.is_cf_drop = true;
  }
  return {};
}

Status decode_new_file(FieldReader& in, VersionEdit& edit) {
  // Covers the level byte and three 8-byte numbers, 25 bytes in all. The two keys that follow have
  // their own lengths and report their own errors.
  if (in.remaining() < 1 + 3 * 8) return fail(unexpected_eof());
  // Each field is read in its own statement because C++ does not fix the order in which function
  // arguments are evaluated, and these reads must follow the record's order.
  const std::uint8_t level = in.u8();
  const std::uint64_t number = in.u64();
  const std::uint64_t file_size = in.u64();
  const std::uint64_t num_entries = in.u64();
  ZUDUDOR_ASSIGN_OR_RETURN(std::string smallest, in.bytes());
  ZUDUDOR_ASSIGN_OR_RETURN(std::string largest, in.bytes());
  edit.add_file(level, number, file_size, num_entries, std::move(smallest), std::move(largest));
  return {};
}

Result<std::uint64_t> decode_counter(FieldReader& in) {
  if (in.remaining() < 8) return fail(unexpected_eof());
  return in.u64();
}

}  // namespace

void VersionEdit::add_file(std::uint32_t level, std::uint64_t number, std::uint64_t file_size,
                           std::uint64_t num_entries, std::string smallest, std::string largest) {
  new_files.push_back({level, std::make_shared<const FileMetaData>(number, file_size, num_entries, std::move(smallest),
                                                                   std::move(largest))});
}

std::string encode_version_edit(const VersionEdit& edit) {
  std::string out;
  if (edit.is_cf_add) {
    assert(edit.cf_name.has_value() && "a column-family add carries its name");
    put_header(out, kCfAddHeader, edit.cf_id, edit.cf_type);
    put_bytes(out, edit.cf_name.value_or(""));
  } else {
    // The add flag is tested first, so an edit with both flags set is written as an add.
    put_header(out, edit.is_cf_drop ? kCfDropHeader : kPlainHeader, edit.cf_id, edit.cf_type);
  }
  for (const auto& [level, meta] : edit.new_files) {
    put_u8(out, kNewFile);
    // The level is narrowed to one byte, which is ample for the levels 0 to 6 that a version
    // keeps.
    put_u8(out, static_cast<std::uint8_t>(level));
    coding::put_fixed64(out, meta->number());
    coding::put_fixed64(out, meta->file_size());
    coding::put_fixed64(out, meta->num_entries());
    put_bytes(out, meta->smallest());
    put_bytes(out, meta->largest());
  }
  for (const auto& [level, number] : edit.deleted_files) {
    put_u8(out, kDeletedFile);
    put_u8(out, static_cast<std::uint8_t>(level));
    coding::put_fixed64(out, number);
  }
  const auto put_counter = [&out](Tag tag, const std::optional<std::uint64_t>& value) {
    // An unset counter writes nothing and therefore decodes as unset, which stays distinct from a
    // stored 0. A set one takes 9 bytes, the tag and a 64-bit value.
    if (!value) return;
    put_u8(out, tag);
    coding::put_fixed64(out, *value);
  };
  put_counter(kNextFile, edit.next_file);
  put_counter(kLastSeq, edit.last_seq);
  put_counter(kMinLog, edit.min_log);
  return out;
}

Result<VersionEdit> decode_version_edit(std::string_view record) {
  VersionEdit edit;
  FieldReader in(record);
  // Each case consumes its whole field, so the next byte is again a tag. An empty record yields a
  // default edit. Repeated file tags accumulate, while a repeated counter keeps the last value.
  while (!in.done()) {
    const std::uint8_t tag = in.u8();
    switch (tag) {
      case kPlainHeader:
      case kCfAddHeader:
      case kCfDropHeader:
        ZUDUDOR_TRY(decode_header(in, tag, edit));
        break;
      case kNewFile:
        ZUDUDOR_TRY(decode_new_file(in, edit));
        break;
      case kDeletedFile: {
        // One byte of level and eight of file number. The level is read in a separate statement so
        // that it comes off the record before the number.
        if (in.remaining() < 1 + 8) return fail(unexpected_eof());
        const std::uint8_t level = in.u8();
        edit.delete_file(level, in.u64());
        break;
      }
      case kNextFile: {
        ZUDUDOR_ASSIGN_OR_RETURN(edit.next_file, decode_counter(in));
        break;
      }
      case kLastSeq: {
        ZUDUDOR_ASSIGN_OR_RETURN(edit.last_seq, decode_counter(in));
        break;
      }
      case kMinLog: {
        ZUDUDOR_ASSIGN_OR_RETURN(edit.min_log, decode_counter(in));
        break;
      }
      default:
        return fail(DBError::corruption(fmt::format("unknown VersionEdit tag {}", tag)));
    }
  }
  return edit;
}

}  // namespace zududor::engine::version
