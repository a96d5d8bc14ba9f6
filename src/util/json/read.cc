/*
 * Turns values drawn from a Deserializer into typed C++ targets, adding integer ranges, struct
 * fields, tuple lengths and enum payload rules on top of the JSON grammar. Scalars are fetched and
 * then converted. Sequences, tuples and structs hand the Deserializer a callback or visitor, which
 * pulls elements or members one at a time and passes them to the reader for that position. A
 * failure is returned as a Status and stops the read at once, so targets filled before it keep
 * their new contents.
 */
#include "util/json/read.h"

#include <bitset>
#include <cassert>
#include <limits>

#include <fmt/format.h>

#include "util/json/reader.h"

namespace zududor::json {

Unexpected unexpected_number(const Number& n) {
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return Unexpected::unsigned_integer(*u);
  if (const auto* i = std::get_if<std::int64_t>(&n)) return Unexpected::signed_integer(*i);
  return Unexpected::floating(std::get<double>(n));
}

namespace {

// An integer of type T from a number, as serde's primitive visitors take it: out of range is
// an invalid value, a float an invalid type.
template <class T>
Status read_integer(Deserializer& d, T& out, std::string_view expected) {
  // out is assigned only on the two success paths, so a failed read leaves the caller's integer as
  // it was.
  auto n = d.read_number(expected);
  if (!n) return std::unexpected(std::move(n).error());
  const auto invalid = [&](Error err) -> Status { return std::unexpected(d.fix_position(std::move(err))); };
  if (const auto* u = std::get_if<std::uint64_t>(&*n)) {
    // Comparing as u64 before narrowing is what catches the overflow: 300 read into a uint8_t is
    // refused because 300 > 255, where the cast alone would give 44.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return invalid(Error::invalid_value(Unexpected::unsigned_integer(*u), expected));
    }
    out = static_cast<T>(*u);
    return {};
  }
  if (const auto* i = std::get_if<std::int64_t>(&*n)) {  // always negative
    // For an unsigned T the first test already refuses the value, since a signed alternative is
    // below zero. For int32_t, -2147483648 passes and -2147483649 fails.
    if (!std::is_signed_v<T> || *i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      return invalid(Error::invalid_value(Unexpected::signed_integer(*i), expected));
    }
    out = static_cast<T>(*i);
    return {};
  }
  return invalid(Error::invalid_type(Unexpected::floating(std::get<double>(*n)), expected));
}

template <class T>
Status read_float(Deserializer& d, T& out, std::string_view expected) {
  // The flag asks for a literal rounded straight to float. Integer alternatives are accepted too,
  // and the visit below converts whichever one is held.
  auto n = d.read_number(expected, std::is_same_v<T, float>);
  if (!n) return std::unexpected(std::move(n).error());
  std::visit([&](auto v) { out = static_cast<T>(v); }, *n);
  return {};
}

// Fills a record from either JSON form of a struct. Both forms use the same Field table: an object
// matches by name, an array by position in the table.
class FieldsVisitor final : public StructVisitor {
 public:
  FieldsVisitor(std::string_view expected, std::span<const Field> fields) : expected_(expected), fields_(fields) {
    // The bitset in visit_map has one bit for each field, and its operator[] does no range check,
    // so a longer table must not get this far.
    assert(fields.size() <= 64);
  }

  Status visit_map(MapAccess& map) override {
    std::bitset<64> seen;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      // The key is turned into an index before next_value runs, because the view may point into a
      // buffer that reading the value overwrites.
      const std::size_t i = find(**key);
      // The bound test comes first because an unknown key yields fields_.size(), which may be 64
      // and outside the bitset. A repeat is refused before its value is read.
      if (i < fields_.size() && seen[i]) return std::unexpected(Error::duplicate_field(fields_[i].name));
      auto value = map.next_value();
      if (!value) return std::unexpected(std::move(value).error());
      if (i == fields_.size()) {
        if (auto s = (*value)->skip_value(); !s) return s;
        continue;
      }
      seen[i] = true;
      if (auto s = fields_[i].read(**value); !s) return s;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // Scanning in table order makes the reported name independent of the order of the members.
      // Optional and defaulted fields keep what the caller put in them.
      if (!seen[i] && fields_[i].presence == Presence::kRequired) {
        return std::unexpected(Error::missing_field(fields_[i].name));
      }
    }
    return {};
  }

  Status visit_seq(SeqAccess& seq) override {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      auto element = seq.next_element();
      if (!element) return std::unexpected(std::move(element).error());
      if (*element == nullptr) {
        // Only a defaulted field may be absent from an array; an optional one fails like a
        // required one. With two fields and one element the error gives length 1 and "with 2
        // elements".
        if (fields_[i].presence == Presence::kDefaulted) continue;
        const std::size_t n = fields_.size();
        return std::unexpected(
            Error::invalid_length(i, fmt::format("{} with {} element{}", expected_, n, n == 1 ? "" : "s")));
      }
      if (auto s = fields_[i].read(**element); !s) return s;
    }
    return {};
  }

 private:
  // Returns fields_.size() for an unknown key, which visit_map takes as the signal to skip the
  // value.
  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) return i;
    }
    return fields_.size();
  }

  std::string_view expected_;
  std::span<const Field> fields_;
};

}  // namespace

Status read_json(Deserializer& d, std::uint64_t& out) { return read_integer(d, out, "u64"); }
Status read_json(Deserializer& d, std::uint32_t& out) { return read_integer(d, out, "u32"); }
Status read_json(Deserializer& d, std::uint16_t& out) { return read_integer(d, out, "u16"); }
Status read_json(Deserializer& d, std::uint8_t& out) { return read_integer(d, out, "u8"); }
Status read_json(Deserializer& d, std::int64_t& out) { return read_integer(d, out, "i64"); }
Status read_json(Deserializer& d, std::int32_t& out) { return read_integer(d, out, "i32"); }
Status read_json(Deserializer& d, double& out) { return read_float(d, out, "f64"); }
Status read_json(Deserializer& d, float& out) { return read_float(d, out, "f32"); }

Status read_json(Deserializer& d, bool& out) {
  auto b = d.read_bool();
  if (!b) return std::unexpected(std::move(b).error());
  out = *b;
  return {};
}

Status read_json(Deserializer& d, std::string& out) { return d.read_string(out); }

Status read_seq(Deserializer& d, FunctionRef<Status(Deserializer&)> read_element, std::string_view expected) {
  return d.read_seq(expected, [&](SeqAccess& seq) -> Status {
    for (;;) {
      auto element = seq.next_element();
      if (!element) return std::unexpected(std::move(element).error());
      if (*element == nullptr) return {};
      if (auto s = read_element(**element); !s) return s;
    }
  });
}

Status read_tuple_elements(Deserializer& d, std::span<const FunctionRef<Status(Deserializer&)>> elements) {
  // The same text serves a value that is no array and an array that is too short. Surplus elements
  // are not looked at here; the Deserializer finds them when it closes the array.
  const std::string expected = fmt::format("a tuple of size {}", elements.size());
  return d.read_seq(expected, [&](SeqAccess& seq) -> Status {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      auto element = seq.next_element();
      if (!element) return std::unexpected(std::move(element).error());
      if (*element == nullptr) return std::unexpected(Error::invalid_length(i, expected));
      if (auto s = elements[i](**element); !s) return s;
    }
    return {};
  });
}

Status read_byte_array(Deserializer& d, std::string& out) {
  // Elements are appended one by one, so old contents must go first. A number above 255 fails in
  // the uint8_t overload, and zero bytes are kept.
  out.clear();
  return read_seq(d, [&](Deserializer& element) -> Status {
    std::uint8_t byte;
    if (auto s = read_json(element, byte); !s) return s;
    out += static_cast<char>(byte);
    return {};
  });
}

Status read_struct_fields(Deserializer& d, std::string_view expected, std::span<const Field> fields) {
  FieldsVisitor visitor(expected, fields);
  return d.read_struct(expected, visitor);
}

Status read_unit_enum(Deserializer& d, std::span<const std::string_view> variants, std::size_t& index) {
  return read_enum(d, variants, [&](std::size_t variant, VariantAccess& access) {
    // The index is stored before the payload is checked, so it may have changed even when the read
    // fails.
    index = variant;
    return access.unit();
  });
}

Status VariantAccess::unit() const {
  // A null payload_ stands for the bare string form, which has nothing left to read. The object
  // form must still consume its null.
  if (payload_ == nullptr) return {};
  return payload_->read_unit();
}

Status VariantAccess::newtype(FunctionRef<Status(Deserializer&)> read) const {
  if (payload_ == nullptr) return std::unexpected(Error::invalid_type(Unexpected::unit_variant(), "newtype variant"));
  return read(*payload_);
}

Status VariantAccess::fields(std::string_view expected, std::span<const Field> fields) const {
  if (payload_ == nullptr) return std::unexpected(Error::invalid_type(Unexpected::unit_variant(), "struct variant"));
  return read_struct_fields(*payload_, expected, fields);
}

Status read_document(std::string_view text, FunctionRef<Status(Deserializer&)> read) {
  Reader reader(text);
  // finish runs only after a successful read, so an error in the value is reported ahead of
  // anything that follows it.
  if (auto s = read(reader); !s) return s;
  return reader.finish();
}

}  // namespace zududor::json
