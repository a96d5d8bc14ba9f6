// Value: a parsed JSON document as a tree, for readers that need the whole document first
// (the configuration file, which also arrives as YAML or INI and is converted into this same
// tree) and for generic JSON bodies. Typed records are read from a tree with ValueReader
// (value_reader.h) and the helpers of read.h, exactly as from the pull parser.
//
// Numbers keep their literal text, so that a reader can take it as u64, i64, f64 or f32
// without an intermediate rounding. Objects keep their members in document order, repeated
// keys included (the struct reader reports those). Every node may carry the position of its
// first character in its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json/error.h"

namespace zududor::json {

class Writer;

// 1-based line and column of a value's first character; line 0 when not known.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value();  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  static Value null(Position at = {});
  static Value boolean(bool b, Position at = {});
  // `literal` is a JSON number as written (-12, 0.5, 1e3).
  static Value number(std::string literal, Position at = {});
  static Value string(std::string s, Position at = {});
  static Value array(Array elements, Position at = {});
  static Value object(Object members, Position at = {});

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  Position position() const { return position_; }

  // Accessors for the matching kind only.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& number_literal() const { return std::get<NumberText>(data_).literal; }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const;
  Object& as_object();

  // The value of the first member named `key` of an object; nullptr when absent or when this
  // is not an object.
  const Value* find(std::string_view key) const;

  // Same content; positions are not compared.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string literal;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  using Data = std::variant<std::monostate, bool, NumberText, std::string, Array, Object>;

  Value(Data data, Position at);

  Data data_;
  Position position_;
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete (std::variant needs it for its special members).
inline Value::Value(Data data, Position at) : data_(std::move(data)), position_(at) {}
inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::null(Position at) { return Value(Data(), at); }
inline Value Value::boolean(bool b, Position at) { return Value(Data(b), at); }
inline Value Value::number(std::string literal, Position at) { return Value(Data(NumberText{std::move(literal)}), at); }
inline Value Value::string(std::string s, Position at) { return Value(Data(std::move(s)), at); }
inline Value Value::array(Array elements, Position at) { return Value(Data(std::move(elements)), at); }
inline Value Value::object(Object members, Position at) { return Value(Data(std::move(members)), at); }
inline const Value::Object& Value::as_object() const { return std::get<Object>(data_); }
inline Value::Object& Value::as_object() { return std::get<Object>(data_); }
inline bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// Parses a JSON text that holds exactly one value (whitespace around it allowed), with the
// pull parser's syntax errors and positions (reader.h).
Result<Value> parse_value(std::string_view text);

// Writes a tree as compact JSON (writer.h); numbers are written from their values as
// serde_json writes them (1e3 becomes 1000.0), members in order.
void write_value(Writer& w, const Value& value);

}  // namespace zududor::json
