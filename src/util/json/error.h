// The error of JSON reading, and the texts of its data errors.
//
// An error is a message and, once known, the position where reading stopped: a 1-based line
// and a column that counts the bytes before that position on its line (serde_json's counting).
// Errors that come from checking a value (a missing field, a number out of range) are created
// without a position; the reader gives them one when they pass back through the value that
// raised them, exactly where serde_json does. An error that escapes without a position is
// shown without the suffix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zududor::json {

// The value found where another was expected, rendered as serde_json renders it in
// "invalid type" and "invalid value" messages: integer `5`, floating point `1.5`,
// string "abc", boolean `true`, null, sequence, map, unit variant.
class Unexpected {
 public:
  static Unexpected boolean(bool value);
  static Unexpected unsigned_integer(std::uint64_t value);
  static Unexpected signed_integer(std::int64_t value);
  static Unexpected floating(double value);
  static Unexpected string(std::string_view value);
  static Unexpected null() { return Unexpected("null"); }
  static Unexpected sequence() { return Unexpected("sequence"); }
  static Unexpected map() { return Unexpected("map"); }
  static Unexpected unit_variant() { return Unexpected("unit variant"); }

  const std::string& text() const { return text_; }

 private:
  explicit Unexpected(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class Error {
 public:
  // An error whose position is not known yet.
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  // "invalid type: <found>, expected <expected>"
  static Error invalid_type(const Unexpected& found, std::string_view expected);
  // "invalid value: <found>, expected <expected>"
  static Error invalid_value(const Unexpected& found, std::string_view expected);
  // "invalid length <length>, expected <expected>"
  static Error invalid_length(std::size_t length, std::string_view expected);
  // "unknown variant `<name>`, expected `A`" / "`A` or `B`" / "one of `A`, `B`, `C`"
  // ("there are no variants" when the list is empty).
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);
  // "missing field `<name>`"
  static Error missing_field(std::string_view name);
  // "duplicate field `<name>`"
  static Error duplicate_field(std::string_view name);

  const std::string& message() const { return message_; }
  // 0 while the position is unknown.
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // "<message> at line L column C", or the bare message while the position is unknown.
  std::string to_string() const;

  // The same error, placed at (line, column) unless it already has a position.
  Error placed(std::size_t line, std::size_t column) &&;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

}  // namespace zududor::json
