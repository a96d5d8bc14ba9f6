// Reader: the pull parser over JSON text, with serde_json's grammar, messages and positions.
//
// Reader reads straight from the input bytes (no tree) and implements Deserializer, so the
// typed helpers of read.h read records from it; read_document() in read.h is the usual entry.
// Texts and positions are those of serde_json 1.0 reading from a byte slice:
//   - a position is a 1-based line and the number of bytes before it on its line; an error
//     about a byte that was consumed is placed after it, an error about a byte that was only
//     looked at is placed after that byte too (serde_json's "peek position"), and an error
//     about a value that was read is placed after the value;
//   - syntax messages: "EOF while parsing a value", "expected `,` or `}`", "trailing
//     characters", "invalid escape", "control character (\u0000-\u001F) found while parsing a
//     string", "recursion limit exceeded" (128 nested arrays and objects), and so on;
//   - numbers: integers become u64 or i64, everything else a double rounded correctly from
//     the full literal; a literal beyond the double range fails "number out of range";
//   - strings must be valid UTF-8 ("invalid unicode code point"); \u escapes must pair their
//     surrogates.
// Skipping a value (unknown members) has no depth limit, like serde_json: it keeps its stack
// of open containers in memory, one byte per level, and never recurses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/json/deserializer.h"

namespace zududor::json {

class Reader final : public Deserializer {
 public:
  explicit Reader(std::string_view input) : input_(input) {}

  Result<Number> read_number(std::string_view expected, bool single_precision = false) override;
  Result<bool> read_bool() override;
  Status read_string(std::string& out, std::string_view expected = "a string") override;
  Status read_unit(std::string_view expected = "unit") override;
  Result<bool> take_null() override;
  Status read_seq(std::string_view expected, FunctionRef<Status(SeqAccess&)> visit) override;
  Status read_struct(std::string_view expected, StructVisitor& visitor) override;
  Status read_enum(std::span<const std::string_view> variants, VariantVisitor visit) override;
  Status skip_value() override;
  Error fix_position(Error error) const override;

  // Ends the document: only whitespace may follow ("trailing characters").
  Status finish();

  // Bytes consumed so far.
  std::size_t offset() const { return index_; }

 private:
  friend class ReaderSeqAccess;
  friend class ReaderMapAccess;
  friend class ValueParser;

  enum class Code {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
  };

  // The next byte, or -1 at the end.
  int peek() const { return index_ < input_.size() ? static_cast<unsigned char>(input_[index_]) : -1; }
  int next() { return index_ < input_.size() ? static_cast<unsigned char>(input_[index_++]) : -1; }
  void eat() { ++index_; }

  // An error placed after the bytes consumed so far.
  Error error(Code code) const;
  // An error placed after the byte that was looked at.
  Error peek_error(Code code) const;
  Error error_at(Code code, std::size_t index) const;
  // Line and column of a byte index.
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;

  // Skips whitespace and returns the next byte (-1 at the end) without consuming it.
  int parse_whitespace();
  Status parse_ident(std::string_view rest);
  Error peek_invalid_type(std::string_view expected);

  Result<Number> parse_integer(bool positive, bool single_precision);
  Result<Number> parse_fraction_and_exponent(std::size_t start, bool positive, bool zero_mantissa,
                                             bool single_precision);
  Result<Number> parse_exponent(std::size_t start, bool positive, bool zero_mantissa, bool single_precision);
  Result<Number> float_from_literal(std::size_t start, bool single_precision);

  // The string after its opening quote; the view points into the input or into scratch_.
  Result<std::string_view> parse_str();
  Status parse_escape();
  Status parse_unicode_escape();
  Result<std::uint16_t> decode_hex_escape();
  Status ignore_str();
  Status ignore_escape();

  Status ignore_integer();
  Status ignore_decimal();
  Status ignore_exponent();

  Result<std::size_t> read_variant_name(std::span<const std::string_view> variants);
  Status parse_object_colon();
  Status end_seq();
  Status end_map();
  // Enters an array or object at the peeked '[' or '{' (which it consumes).
  Status enter_container();
  void leave_container() { ++remaining_depth_; }

  std::string_view input_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
};

}  // namespace zududor::json
