#include "network/grpc_service/wire_walker.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "util/coding.h"
#include "util/text.h"

namespace zududor::network::grpc_service {

namespace {

using Status = std::expected<void, DecodeError>;

std::unexpected<DecodeError> failure(std::string description) {
  return std::unexpected(DecodeError(std::move(description)));
}

// libprotobuf reads keys and lengths of at most five varint bytes.
constexpr std::ptrdiff_t kLongestParsedPrefix = 5;

// The heap block glibc's malloc hands out for `n` bytes: a size word, rounded up to 16 bytes,
// at least 32.
constexpr std::size_t heap_block_bytes(std::size_t n) {
  return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}
// A nested message's or a string's pointer in the array of its repeated field, at twice its
// size: the array grows by doubling.
constexpr std::size_t kArraySlotBytes = 2 * sizeof(void*);
// A string or bytes field: its std::string object and, past the 15 bytes stored inside it, the
// contents with their terminator.
constexpr std::size_t string_bytes(std::size_t length) {
  return kArraySlotBytes + heap_block_bytes(sizeof(std::string)) + (length > 15 ? heap_block_bytes(length + 1) : 0);
}

struct Key {
  std::uint32_t number;
  WireType type;
};

// One pass over the bytes of a top-level message. Every read is bounded by the end of the
// whole buffer, not by the length of the nested message being read: a nested field that runs
// past its message's length but not past the buffer is reported by the enclosing message as
// "delimited length exceeded". With an output string, the accepted fields are also written out
// in canonical form.
class Walker {
 public:
  explicit Walker(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  Status message_fields(const MessageSchema& schema, const std::uint8_t* limit, int budget, std::string* out) {
    while (p_ < limit) {
      auto key = read_key();
      if (!key) return std::unexpected(std::move(key).error());
      const FieldSchema* field = schema.find(key->number);
      if (field == nullptr) {
        parse_as_is_ = false;
        if (auto skipped = skip(*key, budget); !skipped) return skipped;
        continue;
      }
      if (auto read = field_value(*field, key->type, budget, out); !read) {
        DecodeError error = std::move(read).error();
        error.push(schema.name, field->name);
        return std::unexpected(std::move(error));
      }
    }
    return {};
  }

  bool parse_as_is() const { return parse_as_is_; }
  std::size_t decoded_bytes() const { return decoded_bytes_; }
  void count_object(const MessageSchema& schema) { decoded_bytes_ += heap_block_bytes(schema.object_bytes); }

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // A varint of at most ten bytes whose tenth byte is 0 or 1, so that it fits in 64 bits
  // (util/coding's reader lets bits past 64 through, which peers refuse).
  std::optional<std::uint64_t> read_varint() {
    const std::size_t available = std::min<std::size_t>(coding::kMaxVarint64Bytes, remaining());
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < available; ++i) {
      const std::uint8_t byte = p_[i];
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        if (i == coding::kMaxVarint64Bytes - 1 && byte > 1) return std::nullopt;
        p_ += i + 1;
        return value;
      }
    }
    return std::nullopt;
  }

  std::expected<Key, DecodeError> read_key() {
    const std::uint8_t* start = p_;
    const auto key = read_varint();
    if (!key) return failure("invalid varint");
    if (*key > std::numeric_limits<std::uint32_t>::max()) return failure(fmt::format("invalid key value: {}", *key));
    const auto type = static_cast<std::uint8_t>(*key & 7);
    if (type > 5) return failure(fmt::format("invalid wire type value: {}", type));
    const auto number = static_cast<std::uint32_t>(*key >> 3);
    if (number == 0) return failure("invalid tag value: 0");
    if (p_ - start > kLongestParsedPrefix) parse_as_is_ = false;
    return Key{number, static_cast<WireType>(type)};
  }

  // A length varint and the check that many bytes remain; returns the length.
  std::expected<std::size_t, DecodeError> read_length() {
    const std::uint8_t* start = p_;
    const auto length = read_varint();
    if (!length) return failure("invalid varint");
    if (*length > remaining()) return failure("buffer underflow");
    if (p_ - start > kLongestParsedPrefix) parse_as_is_ = false;
    return static_cast<std::size_t>(*length);
  }

  static Status expect_type(WireType expected, WireType actual) {
    if (actual == expected) return {};
    return failure(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
  }

  Status take(std::size_t n) {
    if (n > remaining()) return failure("buffer underflow");
    p_ += n;
    return {};
  }

  static void put_key(std::string& out, std::uint32_t number, WireType type) {
    coding::put_varint32(out, (number << 3) | static_cast<std::uint32_t>(type));
  }
  static void put_span(std::string& out, const std::uint8_t* from, const std::uint8_t* to) {
    out.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
  }
  static void put_delimited(std::string& out, std::uint32_t number, const std::uint8_t* from, const std::uint8_t* to) {
    put_key(out, number, WireType::LengthDelimited);
    coding::put_varint64(out, static_cast<std::uint64_t>(to - from));
    put_span(out, from, to);
  }

  Status field_value(const FieldSchema& field, WireType type, int budget, std::string* out) {
    switch (field.shape) {
      case FieldShape::kVarint:
        return single_value(field.number, WireType::Varint, type, out);
      case FieldShape::kFixed64:
        return single_value(field.number, WireType::SixtyFourBit, type, out);
      case FieldShape::kFixed32:
        return single_value(field.number, WireType::ThirtyTwoBit, type, out);
      case FieldShape::kBytes:
      case FieldShape::kString: {
        if (auto ok = expect_type(WireType::LengthDelimited, type); !ok) return ok;
        auto length = read_length();
        if (!length) return std::unexpected(std::move(length).error());
        const std::uint8_t* content = p_;
        p_ += *length;
        decoded_bytes_ += string_bytes(*length);
        if (field.shape == FieldShape::kString &&
            !text::is_valid_utf8({reinterpret_cast<const char*>(content), *length})) {
          return failure("invalid string value: data is not UTF-8 encoded");
        }
        if (out) put_delimited(*out, field.number, content, p_);
        return {};
      }
      case FieldShape::kMessage:
        return nested_message(field, type, budget, out);
      case FieldShape::kPackedVarint:
        if (type != WireType::LengthDelimited) return repeated_value(field, WireType::Varint, type, out);
        return packed_varints(field, out);
      case FieldShape::kPackedFixed64:
        if (type != WireType::LengthDelimited) return repeated_value(field, WireType::SixtyFourBit, type, out);
        return packed_fixed(field.number, 8, out);
      case FieldShape::kPackedFixed32:
        if (type != WireType::LengthDelimited) return repeated_value(field, WireType::ThirtyTwoBit, type, out);
        return packed_fixed(field.number, 4, out);
    }
    return {};
  }

  // One varint, 8-byte or 4-byte value of a field whose wire type is `expected`.
  Status single_value(std::uint32_t number, WireType expected, WireType type, std::string* out) {
    if (auto ok = expect_type(expected, type); !ok) return ok;
    const std::uint8_t* start = p_;
    if (expected == WireType::Varint) {
      if (!read_varint()) return failure("invalid varint");
    } else if (auto ok = take(expected == WireType::SixtyFourBit ? 8 : 4); !ok) {
      return ok;
    }
    if (out) {
      put_key(*out, number, expected);
      put_span(*out, start, p_);
    }
    return {};
  }

  // One value of a repeated scalar field written on its own: a slot of its field's array.
  Status repeated_value(const FieldSchema& field, WireType expected, WireType type, std::string* out) {
    decoded_bytes_ += 2 * sizeof(std::uint64_t);
    return single_value(field.number, expected, type, out);
  }

  Status nested_message(const FieldSchema& field, WireType type, int budget, std::string* out) {
    if (auto ok = expect_type(WireType::LengthDelimited, type); !ok) return ok;
    if (budget == 0) return failure("recursion limit reached");
    auto length = read_length();
    if (!length) return std::unexpected(std::move(length).error());
    decoded_bytes_ += kArraySlotBytes;
    count_object(*field.message);
    const std::uint8_t* limit = p_ + *length;
    // Large repeated messages are mostly skipped bytes: fetch the next field's key early.
    __builtin_prefetch(limit);
    std::string inner;
    if (auto ok = message_fields(*field.message, limit, budget - 1, out ? &inner : nullptr); !ok) return ok;
    if (p_ != limit) return failure("delimited length exceeded");
    if (out) {
      put_key(*out, field.number, WireType::LengthDelimited);
      coding::put_varint64(*out, inner.size());
      out->append(inner);
    }
    return {};
  }

  // A packed run of varints: each one is read against the end of the buffer; the last must end
  // exactly at the run's length.
  Status packed_varints(const FieldSchema& field, std::string* out) {
    auto length = read_length();
    if (!length) return std::unexpected(std::move(length).error());
    const std::uint8_t* start = p_;
    const std::uint8_t* limit = p_ + *length;
    std::size_t values = 0;
    for (; p_ < limit; ++values) {
      if (!read_varint()) return failure("invalid varint");
    }
    if (p_ != limit) return failure("delimited length exceeded");
    // The count is not known before the run is read: the array grows by doubling.
    decoded_bytes_ += 2 * values * field.value_bytes;
    if (out) put_delimited(*out, field.number, start, limit);
    return {};
  }

  // A packed run of `width`-byte values, read one value at a time: a length that is not a
  // multiple of the width makes the last value run past the run, or past the buffer.
  Status packed_fixed(std::uint32_t number, std::size_t width, std::string* out) {
    auto length = read_length();
    if (!length) return std::unexpected(std::move(length).error());
    const std::uint8_t* start = p_;
    const std::size_t values = (*length + width - 1) / width;
    if (values * width > remaining()) return failure("buffer underflow");
    if (*length % width != 0) return failure("delimited length exceeded");
    p_ += *length;
    // libprotobuf reserves a run's values at once.
    decoded_bytes_ += *length;
    if (out) put_delimited(*out, number, start, p_);
    return {};
  }

  // Skips one unknown field; the fields of a group are skipped with one less budget.
  Status skip(const Key& key, int budget) {
    if (budget == 0) return failure("recursion limit reached");
    switch (key.type) {
      case WireType::Varint:
        if (!read_varint()) return failure("invalid varint");
        return {};
      case WireType::SixtyFourBit: return take(8);
      case WireType::ThirtyTwoBit: return take(4);
      case WireType::LengthDelimited: {
        auto length = read_length();
        if (!length) return std::unexpected(std::move(length).error());
        p_ += *length;
        return {};
      }
      case WireType::StartGroup:
        while (true) {
          auto inner = read_key();
          if (!inner) return std::unexpected(std::move(inner).error());
          if (inner->type == WireType::EndGroup) {
            if (inner->number != key.number) return failure("unexpected end group tag");
            return {};
          }
          if (auto skipped = skip(*inner, budget - 1); !skipped) return skipped;
        }
      case WireType::EndGroup:
        return failure("unexpected end group tag");
    }
    return {};
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool parse_as_is_ = true;
  std::size_t decoded_bytes_ = 0;
};

}  // namespace

std::expected<WalkVerdict, DecodeError> walk_message(const MessageSchema& schema, std::string_view bytes) {
  Walker walker(bytes);
  walker.count_object(schema);
  const auto* end = reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size();
  if (auto ok = walker.message_fields(schema, end, kRecursionBudget, nullptr); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return WalkVerdict{walker.parse_as_is(), walker.decoded_bytes()};
}

std::string canonical_form(const MessageSchema& schema, std::string_view bytes) {
  Walker walker(bytes);
  const auto* end = reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size();
  std::string out;
  out.reserve(bytes.size());
  (void)walker.message_fields(schema, end, kRecursionBudget, &out);
  return out;
}

}  // namespace zududor::network::grpc_service
