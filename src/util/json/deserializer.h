// Deserializer: a source of JSON values for typed reading.
//
// Two sources implement it: Reader, the pull parser over JSON text (reader.h), and
// ValueReader, which reads a parsed Value tree (value_reader.h). The typed reading helpers
// of read.h (scalars, optionals, sequences, structs, enums) are written once against this
// interface and behave the same over both.
//
// The interface mirrors the parts of serde's data model that the system's records use. Each
// call reads exactly one value. Errors raised while checking a value that was just read are
// given the source's position with fix_position().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/json/error.h"
#include "util/json/function_ref.h"

namespace zududor::json {

// A JSON number as serde_json classifies it: a non-negative integer that fits u64, a negative
// integer that fits i64, or anything else (a fraction, an exponent, an integer beyond those
// ranges, and -0) as a double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

Unexpected unexpected_number(const Number& n);

class Deserializer;

// The elements of one array, in order.
class SeqAccess {
 public:
  // The source of the next element, or nullptr after the last one.
  virtual Result<Deserializer*> next_element() = 0;

 protected:
  ~SeqAccess() = default;
};

// The members of one object, in order.
class MapAccess {
 public:
  // The next key, or nullopt after the last member. The view is valid until the next call.
  virtual Result<std::optional<std::string_view>> next_key() = 0;
  // The source of the value of the key just returned; read or skip it before the next key.
  virtual Result<Deserializer*> next_value() = 0;

 protected:
  ~MapAccess() = default;
};

// What a struct reader does with the object form and with the positional array form.
class StructVisitor {
 public:
  virtual Status visit_map(MapAccess& map) = 0;
  virtual Status visit_seq(SeqAccess& seq) = 0;

 protected:
  ~StructVisitor() = default;
};

// One field of a struct, for the struct readers of read.h.
enum class Presence : std::uint8_t {
  kRequired,   // must be present in both forms
  kOptional,   // may be absent from the object form (an optional value); the array form needs it
  kDefaulted,  // may be absent from both forms, then keeps the value it had
};

struct Field {
  std::string_view name;
  Presence presence;
  FunctionRef<Status(Deserializer&)> read;
};

class VariantAccess;
using VariantVisitor = FunctionRef<Status(std::size_t variant, VariantAccess& access)>;

class Deserializer {
 public:
  virtual ~Deserializer() = default;

  // A number; any other value fails "invalid type: <found>, expected <expected>".
  // single_precision: a fraction or exponent is rounded straight to f32 (one beyond the f32
  // range becomes an infinity).
  virtual Result<Number> read_number(std::string_view expected, bool single_precision = false) = 0;
  virtual Result<bool> read_bool() = 0;
  virtual Status read_string(std::string& out, std::string_view expected = "a string") = 0;
  // null, read as the unit value.
  virtual Status read_unit(std::string_view expected = "unit") = 0;
  // Consumes a null and answers true; leaves any other value unread and answers false.
  virtual Result<bool> take_null() = 0;

  // An array, whose elements `visit` reads (all of them, or as many as it wants: elements
  // left unread fail as trailing content).
  virtual Status read_seq(std::string_view expected, FunctionRef<Status(SeqAccess&)> visit) = 0;
  // An object or an array, handed to the matching visitor method; anything else fails
  // "invalid type: <found>, expected <expected>".
  virtual Status read_struct(std::string_view expected, StructVisitor& visitor) = 0;
  // An externally tagged enum: "Name", or {"Name": payload}. The name is matched against
  // `variants` ("unknown variant" otherwise) and `visit` gets its index and the payload.
  virtual Status read_enum(std::span<const std::string_view> variants, VariantVisitor visit) = 0;
  // Any one value, discarded.
  virtual Status skip_value() = 0;

  // Places an error raised about the value just read at this source's current position,
  // unless it already has a position.
  virtual Error fix_position(Error error) const = 0;
};

// The payload side of an enum value, handed to the visitor of read_enum.
class VariantAccess {
 public:
  // payload: the source of the payload in the {"Name": payload} form; nullptr for "Name".
  explicit VariantAccess(Deserializer* payload) : payload_(payload) {}

  // The variant carries no data: "Name" or {"Name": null}.
  Status unit() const;
  // The variant carries one value, read by `read`.
  Status newtype(FunctionRef<Status(Deserializer&)> read) const;
  // The variant carries named fields; the payload is read as a struct (read_struct_fields of
  // read.h), `expected` reading "struct variant Type::Name".
  Status fields(std::string_view expected, std::span<const Field> fields) const;

 private:
  Deserializer* payload_;
};

}  // namespace zududor::json
