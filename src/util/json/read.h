// Typed reading: the helpers that read the system's records from any Deserializer, with the
// behaviour and messages of serde-derive over serde_json.
//
// Scalars (read_json overloads):
//   u64 u32 u16 u8 i64 i32: a JSON integer in range. A fraction or exponent fails
//     "invalid type: floating point `1.5`, expected u32"; an integer out of range (a negative
//     one for the unsigned types) fails "invalid value: integer `-1`, expected u64"; another
//     kind of value fails "invalid type: <found>, expected u8".
//   f64, f32: any JSON number. bool: true or false ("a boolean"). std::string: a string.
//   std::optional<T>: null or a T. std::vector<T>: an array of T ("a sequence").
// User types join in by declaring `Status read_json(json::Deserializer&, T&)` in their own
// namespace.
//
// Structs (read_struct) accept, like serde-derive:
//   - an object: members in any order, keys matched byte for byte, unknown keys skipped with
//     their value, a repeated field "duplicate field `x`", and at the closing brace "missing
//     field `x`" naming the first required field absent in declaration order;
//   - an array of the field values in declaration order: a missing element fails "invalid
//     length <index>, expected <expected> with <n> elements" unless that field is defaulted;
//     extra elements fail "trailing characters";
//   - anything else: "invalid type: <found>, expected <expected>".
// A field's read callback writes straight into the record; set optional and defaulted fields
// to their default first. On failure the record is partly written and must be discarded.
//
//   Status read_json(json::Deserializer& d, BranchMeta& m) {
//     return json::read_struct(d, "struct BranchMeta", json::field("id", m.id), ...,
//         json::field("status", m.status),                  // via read_json(d, BranchStatus&)
//         json::field("label", m.label));
//   }
//   Result<BranchMeta> meta = json::from_json<BranchMeta>(text);
//
// Enums (read_enum) take the externally tagged forms: "Name" or {"Name": payload}. The visitor
// gets the variant's index and a VariantAccess to read the payload: unit() for a variant
// without data ("Name" or {"Name":null}), newtype() for one value, fields() for named fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json/deserializer.h"

namespace zududor::json {

Status read_json(Deserializer& d, std::uint64_t& out);
Status read_json(Deserializer& d, std::uint32_t& out);
Status read_json(Deserializer& d, std::uint16_t& out);
Status read_json(Deserializer& d, std::uint8_t& out);
Status read_json(Deserializer& d, std::int64_t& out);
Status read_json(Deserializer& d, std::int32_t& out);
Status read_json(Deserializer& d, double& out);
Status read_json(Deserializer& d, float& out);
Status read_json(Deserializer& d, bool& out);
Status read_json(Deserializer& d, std::string& out);

template <class T>
Status read_json(Deserializer& d, std::optional<T>& out) {
  auto is_null = d.take_null();
  if (!is_null) return std::unexpected(std::move(is_null).error());
  if (*is_null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto s = read_json(d, value); !s) return s;
  out = std::move(value);
  return {};
}

// An array whose elements `read_element` reads one by one from their source.
Status read_seq(Deserializer& d, FunctionRef<Status(Deserializer&)> read_element,
                std::string_view expected = "a sequence");

template <class T>
Status read_json(Deserializer& d, std::vector<T>& out) {
  out.clear();
  return read_seq(d, [&](Deserializer& element) -> Status {
    T value{};
    if (auto s = read_json(element, value); !s) return s;
    out.push_back(std::move(value));
    return {};
  });
}

// A fixed-size array read element by element, like a Rust tuple: expected "a tuple of size
// N"; a short array fails "invalid length <index>, expected a tuple of size N", a long one
// "trailing characters".
Status read_tuple_elements(Deserializer& d, std::span<const FunctionRef<Status(Deserializer&)>> elements);

template <class... F>
Status read_tuple(Deserializer& d, const F&... read_elements) {
  const FunctionRef<Status(Deserializer&)> table[] = {read_elements...};
  return read_tuple_elements(d, table);
}

template <class A, class B>
Status read_json(Deserializer& d, std::pair<A, B>& out) {
  return read_tuple(
      d, [&](Deserializer& e) { return read_json(e, out.first); }, [&](Deserializer& e) { return read_json(e, out.second); });
}

// A byte string written as an array of numbers 0-255, into a std::string.
Status read_byte_array(Deserializer& d, std::string& out);

// ---- structs ----

template <class F>
struct FieldRule {
  std::string_view name;
  Presence presence;
  F read;
};

namespace detail {
template <class X>
auto field_reader(X&& x) {
  if constexpr (std::is_invocable_r_v<Status, X&, Deserializer&>) {
    return std::forward<X>(x);
  } else {
    static_assert(std::is_lvalue_reference_v<X>, "a field target must be an lvalue");
    return [&x](Deserializer& d) -> Status { return read_json(d, x); };
  }
}
}  // namespace detail

// A field read into `target` (through read_json) or by a callback Status(Deserializer&).
template <class X>
auto field(std::string_view name, X&& target_or_reader) {
  auto reader = detail::field_reader(std::forward<X>(target_or_reader));
  return FieldRule<decltype(reader)>{name, Presence::kRequired, std::move(reader)};
}
template <class X>
auto optional_field(std::string_view name, X&& target_or_reader) {
  auto reader = detail::field_reader(std::forward<X>(target_or_reader));
  return FieldRule<decltype(reader)>{name, Presence::kOptional, std::move(reader)};
}
template <class X>
auto defaulted_field(std::string_view name, X&& target_or_reader) {
  auto reader = detail::field_reader(std::forward<X>(target_or_reader));
  return FieldRule<decltype(reader)>{name, Presence::kDefaulted, std::move(reader)};
}

// The struct reader over a table of at most 64 fields. `expected` is "struct Name" or
// "struct variant Type::Name".
Status read_struct_fields(Deserializer& d, std::string_view expected, std::span<const Field> fields);

template <class... F>
Status read_struct(Deserializer& d, std::string_view expected, const FieldRule<F>&... rules) {
  if constexpr (sizeof...(F) == 0) {
    return read_struct_fields(d, expected, {});
  } else {
    const Field table[] = {Field{rules.name, rules.presence, rules.read}...};
    return read_struct_fields(d, expected, table);
  }
}

// ---- enums ----

template <class F>
Status read_enum(Deserializer& d, std::span<const std::string_view> variants, F&& visit) {
  return d.read_enum(variants, VariantVisitor(visit));
}

// An enum whose variants carry no data: its index in `variants`.
Status read_unit_enum(Deserializer& d, std::span<const std::string_view> variants, std::size_t& index);

// The named fields of a struct variant (`expected`: "struct variant Type::Name").
template <class... F>
Status read_struct_variant(const VariantAccess& access, std::string_view expected, const FieldRule<F>&... rules) {
  if constexpr (sizeof...(F) == 0) {
    return access.fields(expected, {});
  } else {
    const Field table[] = {Field{rules.name, rules.presence, rules.read}...};
    return access.fields(expected, table);
  }
}

// ---- documents ----

// Reads one JSON text that holds exactly one value, optionally surrounded by whitespace.
Status read_document(std::string_view text, FunctionRef<Status(Deserializer&)> read);

template <class T>
Result<T> from_json(std::string_view text) {
  T value{};
  if (auto s = read_document(text, [&](Deserializer& d) { return read_json(d, value); }); !s) {
    return std::unexpected(std::move(s).error());
  }
  return value;
}

}  // namespace zududor::json
