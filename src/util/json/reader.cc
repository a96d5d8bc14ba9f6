/*
 * Parses JSON text in place, pulling values on demand as typed readers ask for them. Every step
 * works on one cursor, index_, and error positions are derived from it, so how far a step advances
 * before failing is part of its result. Arrays and objects are walked through small access objects
 * that hand the same Reader back for each element, which the caller must consume before asking for
 * the next. Decoded strings share scratch_, and nested containers share the remaining_depth_
 * budget. A separate skipping path checks the grammar of unwanted values without building them.
 */
#include "util/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace zududor::json {

namespace {

// Takes an int so that the negative end-of-input result of peek and next can be passed in and
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Would n * 10 + digit exceed max?
template <class T>
bool overflows(T n, T digit, T max) {
  // Dividing max avoids computing the product that might overflow. For int32_t, max / 10 is
  // 214748364 and max % 10 is 7, so after 214748364 a digit 7 fits and an 8 does not.
  return n >= max / 10 && (n > max / 10 || digit > max % 10);
}

// Returns -1 for anything that is not a hex digit; the caller must test for it before trusting the
// nibble.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a run of plain string content.
bool is_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Whether s is valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t min_code;
    if ((lead & 0xE0) == 0xC0) {
      len = 2;
      min_code = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      min_code = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      min_code = 0x10000;
    } else {
      return false;
    }
    // Compared with the bytes left, so the loop below cannot run past the end on a truncated
    // sequence.
    if (len > s.size() - i) return false;
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    std::uint32_t code = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = (code << 6) | (b & 0x3F);
    }
    // min_code rejects overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to 0xD800
    // and fails as a surrogate.
    if (code < min_code || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Expects a code point that is no surrogate and at most 0x10FFFF, which parse_unicode_escape
// ensures. For example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void push_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// For a number literal that std::from_chars found out of range: whether its magnitude is at
// least one (so it overflowed) rather than below the smallest subnormal (so it is zero).
bool magnitude_at_least_one(std::string_view literal) {
  // Finds the decimal exponent of the first nonzero digit and adds the written one. 123e400 gives
  // 2 + 400, so it overflowed; 0.001e-400 gives -3 - 400, so it vanished.
  std::size_t i = literal.front() == '-' ? 1 : 0;
  long long point_shift = 0;  // decimal exponent of the first significant digit, before 'e'
  bool seen_point = false;
  bool found = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    const char c = literal[i];
    if (c == '.') {
      seen_point = true;
    } else if (!found && c == '0') {
      if (seen_point) --point_shift;
    } else if (!found) {
      found = true;
      if (seen_point) --point_shift;
    } else if (!seen_point) {
      ++point_shift;
    }
  }
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    // The cap keeps a long run of exponent digits from overflowing long long while staying far
    // above any exponent a double can hold.
    for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  return point_shift + exponent >= 0;
}

// The table is indexed by the numeric value of Reader::Code without a range check, so its order
// must match the enumerators exactly.
std::string_view code_message(int code) {
  static constexpr std::string_view kMessages[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return kMessages[code];
}

}  // namespace

// ---- positions and errors ----

std::pair<std::size_t, std::size_t> Reader::position_of(std::size_t index) const {
  const std::string_view before = input_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return {line, index - line_start};
}

Error Reader::error_at(Code code, std::size_t index) const {
  const auto [line, column] = position_of(index);
  return Error(std::string(code_message(static_cast<int>(code))), line, column);
}

// Points at the last byte consumed; for use after next or eat has taken the offending byte.
Error Reader::error(Code code) const { return error_at(code, index_); }

// Points at the byte that was peeked but not consumed, hence one further on. At the end of input
// the position stays at the end.
Error Reader::peek_error(Code code) const { return error_at(code, std::min(input_.size(), index_ + 1)); }

Error Reader::fix_position(Error error) const {
  // An error that already has a position keeps it, so the place recorded deepest in the value
  // survives on the way up through enclosing containers.
  if (error.has_position()) return error;
  const auto [line, column] = position_of(index_);
  return std::move(error).placed(line, column);
}

// ---- tokens ----

int Reader::parse_whitespace() {
  // Returns the first byte that is not whitespace without consuming it, or a negative value at the
  // end, so callers can branch on it and still report it with peek_error.
  for (;;) {
    const int c = peek();
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      eat();
    } else {
      return c;
    }
  }
}

// The caller has eaten the first letter. What follows the word is not examined: in "nullx" the
// word is accepted and the x fails at the next step that expects a comma, a bracket or the end.
Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) return std::unexpected(error(Code::EofWhileParsingValue));
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(error(Code::ExpectedSomeIdent));
  }
  return {};
}

Error Reader::peek_invalid_type(std::string_view expected) {
  // Consumes the offending value (scalars only) to name it in the message.
  const auto found = [&]() -> Result<Unexpected> {
    // A malformed scalar returns its own syntax error instead of a type mismatch. Arrays and
    // objects are named from their opening bracket alone and stay unread.
    const int c = peek();
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        eat();
        if (auto s = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !s) {
          return std::unexpected(std::move(s).error());
        }
        return c == 'n' ? Unexpected::null() : Unexpected::boolean(c == 't');
      }
      case '"': {
        eat();
        scratch_.clear();
        auto s = parse_str();
        if (!s) return std::unexpected(std::move(s).error());
        return Unexpected::string(*s);
      }
      case '[': return Unexpected::sequence();
      case '{': return Unexpected::map();
      default: break;
    }
    if (c != '-' && !is_digit(c)) return std::unexpected(peek_error(Code::ExpectedSomeValue));
    if (c == '-') eat();
    auto n = parse_integer(c != '-', false);
    if (!n) return std::unexpected(std::move(n).error());
    return unexpected_number(*n);
  }();
  if (!found) return found.error();
  return fix_position(Error::invalid_type(*found, expected));
}

// ---- numbers ----
//
// The scan follows serde_json's grammar and error positions; the value of a float is then
// computed from the whole literal, correctly rounded.

Result<Number> Reader::parse_integer(bool positive, bool single_precision) {
  // When positive is false the caller must have just eaten the '-', since the literal is taken to
  // begin one byte back. The literal from start is what later goes to the float conversion.
  const std::size_t start = positive ? index_ : index_ - 1;  // include the '-'
  const int first = next();
  if (first < 0) return std::unexpected(error(Code::EofWhileParsingValue));
  if (!is_digit(first)) return std::unexpected(error(Code::InvalidNumber));
  // A zero may not be followed by another digit, so 01 fails here, while 0, 0.5 and 0e1 go on.
  if (first == '0' && is_digit(peek())) return std::unexpected(peek_error(Code::InvalidNumber));

  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  while (first != '0' && is_digit(peek())) {
    const auto digit = static_cast<std::uint64_t>(peek() - '0');
    // The digit is only peeked at until it is known to fit. 18446744073709551615 is kept as an
    // integer, and 18446744073709551616 continues as a float.
    if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      // Beyond u64: the rest of the integer is digits of a float.
      while (is_digit(peek())) eat();
      const int c = peek();
      if (c == '.' || c == 'e' || c == 'E') return parse_fraction_and_exponent(start, positive, false, single_precision);
      return float_from_literal(start, single_precision);
    }
    eat();
    significand = significand * 10 + digit;
  }
  const int c = peek();
  if (c == '.' || c == 'e' || c == 'E') {
    return parse_fraction_and_exponent(start, positive, significand == 0, single_precision);
  }
  if (positive) return Number(significand);
  // Negates in unsigned arithmetic, where wrapping is defined. 5 becomes -5 and
  // 9223372036854775808 becomes the i64 minimum, while 9223372036854775809 wraps to a positive
  // number and falls back to a double.
  const auto negated = static_cast<std::int64_t>(~significand + 1);
  // Zero also lands here, so -0 becomes the double -0.0. As a result, the signed alternative of
  // Number always holds a negative value.
  if (negated >= 0) return Number(-static_cast<double>(significand));  // -0, or below i64::MIN
  return Number(negated);
}

Result<Number> Reader::parse_fraction_and_exponent(std::size_t start, bool positive, bool zero_mantissa,
                                                   bool single_precision) {
  if (peek() == '.') {
    eat();
    bool any_digit = false;
    while (is_digit(peek())) {
      // Remembers whether every digit so far is zero, which parse_exponent needs to tell
      // 0.0e9999999999 from a real overflow.
      zero_mantissa = zero_mantissa && peek() == '0';
      eat();
      any_digit = true;
    }
    // At least one digit must follow the point, so both "1." and "1.e5" fail.
    if (!any_digit) {
      return std::unexpected(peek_error(peek() < 0 ? Code::EofWhileParsingValue : Code::InvalidNumber));
    }
  }
  if (peek() == 'e' || peek() == 'E') return parse_exponent(start, positive, zero_mantissa, single_precision);
  return float_from_literal(start, single_precision);
}

Result<Number> Reader::parse_exponent(std::size_t start, bool positive, bool zero_mantissa, bool single_precision) {
  eat();  // 'e' or 'E'
  bool positive_exponent = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exponent = false;
  }
  const int first = next();
  if (first < 0) return std::unexpected(error(Code::EofWhileParsingValue));
  if (!is_digit(first)) return std::unexpected(error(Code::InvalidNumber));
  // The exponent is accumulated only to notice when it leaves the i32 range; the value itself
  // comes from the whole literal in float_from_literal.
  std::int32_t exponent = first - '0';
  while (is_digit(peek())) {
    const std::int32_t digit = peek() - '0';
    eat();
    if (overflows(exponent, digit, std::numeric_limits<std::int32_t>::max())) {
      // An exponent beyond i32: infinity is an error, a vanishing value is zero.
      if (!zero_mantissa && positive_exponent) return std::unexpected(error(Code::NumberOutOfRange));
      while (is_digit(peek())) eat();
      // Reached for a zero mantissa with an exponent of either sign, or for a huge negative
      // exponent. The remaining digits are eaten first so that the cursor ends after the number.
      return Number(positive ? 0.0 : -0.0);
    }
    exponent = exponent * 10 + digit;
  }
  return float_from_literal(start, single_precision);
}

Result<Number> Reader::float_from_literal(std::size_t start, bool single_precision) {
  const std::string_view literal = input_.substr(start, index_ - start);
  const char* begin = literal.data();
  const char* end = literal.data() + literal.size();
  const bool negative = literal.front() == '-';
  // std::from_chars reports overflow and underflow with the same code and leaves its output
  // untouched, so the literal must be examined to choose between the huge value and zero. The sign
  // is put back, even on zero.
  const auto out_of_range = [&](double huge) {
    const double magnitude = magnitude_at_least_one(literal) ? huge : 0.0;
    return negative ? -magnitude : magnitude;
  };
  double value = 0;
  // This pass also runs for single precision, so 1e400 is an error for f32 as well, whereas 1e39
  // fits a double and turns into an f32 infinity below.
  if (std::from_chars(begin, end, value).ec == std::errc::result_out_of_range) {
    value = out_of_range(std::numeric_limits<double>::infinity());
    if (std::isinf(value)) return std::unexpected(error(Code::NumberOutOfRange));
  }
  if (single_precision) {
    // Rounded once, straight to f32; beyond the f32 range it becomes an infinity, as a
    // double converted to f32 does.
    float f = 0;
    if (std::from_chars(begin, end, f).ec == std::errc::result_out_of_range) {
      value = out_of_range(std::numeric_limits<double>::infinity());
    } else {
      value = f;
    }
  }
  return Number(value);
}

Result<Number> Reader::read_number(std::string_view expected, bool single_precision) {
  const int c = parse_whitespace();
  // End of input is tested before the kind of value, so an absent value is reported as EOF and not
  // as a type mismatch.
  if (c < 0) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (c == '-') {
    eat();
    return parse_integer(false, single_precision);
  }
  if (is_digit(c)) return parse_integer(true, single_precision);
  return std::unexpected(peek_invalid_type(expected));
}

// ---- strings ----

Result<std::string_view> Reader::parse_str() {
  // The caller must have eaten the opening quote and cleared scratch_. Without escapes the result
  // is a view of the input; otherwise it views scratch_ and holds only until that buffer is next
  // changed.
  std::size_t start = index_;  // first byte not yet copied into scratch_
  for (;;) {
    while (index_ < input_.size() && !is_escape(static_cast<unsigned char>(input_[index_]))) ++index_;
    if (index_ == input_.size()) return std::unexpected(error(Code::EofWhileParsingString));
    const char c = input_[index_];
    if (c == '"') {
      std::string_view result;
      if (scratch_.empty()) {
        result = input_.substr(start, index_ - start);
      } else {
        scratch_.append(input_, start, index_ - start);
        result = scratch_;
      }
      ++index_;
      // The check covers the joined result and comes after the closing quote is consumed, so the
      // error is placed past the string.
      if (!valid_utf8(result)) return std::unexpected(error(Code::InvalidUnicodeCodePoint));
      return result;
    }
    if (c == '\\') {
      // Flushes the plain run before the escape so that the decoded character lands after it;
      // start is then moved past the escape.
      scratch_.append(input_, start, index_ - start);
      ++index_;
      if (auto s = parse_escape(); !s) return std::unexpected(s.error());
      start = index_;
    } else {
      ++index_;
      return std::unexpected(error(Code::ControlCharacterWhileParsingString));
    }
  }
}

Status Reader::parse_escape() {
  // The backslash is already consumed. The result goes to scratch_, and an unknown letter is
  // consumed before its error is built.
  const int c = next();
  switch (c) {
    case -1: return std::unexpected(error(Code::EofWhileParsingString));
    case '"': scratch_ += '"'; break;
    case '\\': scratch_ += '\\'; break;
    case '/': scratch_ += '/'; break;
    case 'b': scratch_ += '\b'; break;
    case 'f': scratch_ += '\f'; break;
    case 'n': scratch_ += '\n'; break;
    case 'r': scratch_ += '\r'; break;
    case 't': scratch_ += '\t'; break;
    case 'u': return parse_unicode_escape();
    default: return std::unexpected(error(Code::InvalidEscape));
  }
  return {};
}

Status Reader::parse_unicode_escape() {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(first.error());
  const std::uint16_t n1 = *first;
  // A trailing surrogate cannot come first. This test and the ones below keep surrogates away from
  // push_utf8.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(scratch_, n1);
    return {};
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (char expected : {'\\', 'u'}) {
    const int c = peek();
    if (c < 0) return std::unexpected(error(Code::EofWhileParsingString));
    eat();
    if (c != expected) return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return std::unexpected(second.error());
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
  push_utf8(scratch_, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

Result<std::uint16_t> Reader::decode_hex_escape() {
  // With fewer than four bytes left the cursor jumps to the end, so the error is placed there.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return std::unexpected(error(Code::EofWhileParsingString));
  }
  std::uint16_t n = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(input_[index_ + i]));
    // A bad digit is only noted, and all four bytes are consumed before failing, so the position
    // does not depend on which digit was wrong.
    valid = valid && v >= 0;
    n = static_cast<std::uint16_t>((n << 4) | (v & 0xF));
  }
  index_ += 4;
  if (!valid) return std::unexpected(error(Code::InvalidEscape));
  return n;
}

// Finds the closing quote without decoding and leaves scratch_ alone. UTF-8 validity and surrogate
// pairing are checked only where a string is decoded.
Status Reader::ignore_str() {
  for (;;) {
    while (index_ < input_.size() && !is_escape(static_cast<unsigned char>(input_[index_]))) ++index_;
    if (index_ == input_.size()) return std::unexpected(error(Code::EofWhileParsingString));
    const char c = input_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return std::unexpected(error(Code::ControlCharacterWhileParsingString));
    ++index_;
    if (auto s = ignore_escape(); !s) return s;
  }
}

Status Reader::ignore_escape() {
  const int c = next();
  switch (c) {
    case -1: return std::unexpected(error(Code::EofWhileParsingString));
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
    case 'u': {
      auto n = decode_hex_escape();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    default: return std::unexpected(error(Code::InvalidEscape));
  }
}

// ---- scalars ----

Result<bool> Reader::read_bool() {
  const int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (c == 't' || c == 'f') {
    eat();
    if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return std::unexpected(s.error());
    return c == 't';
  }
  return std::unexpected(peek_invalid_type("a boolean"));
}

Status Reader::read_string(std::string& out, std::string_view expected) {
  const int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (c != '"') return std::unexpected(peek_invalid_type(expected));
  eat();
  scratch_.clear();
  auto s = parse_str();
  if (!s) return std::unexpected(s.error());
  // Copies the text, since the view may lie in scratch_, which the next string reuses. out is
  // untouched if parsing failed.
  out.assign(*s);
  return {};
}

Status Reader::read_unit(std::string_view expected) {
  const int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (c != 'n') return std::unexpected(peek_invalid_type(expected));
  eat();
  return parse_ident("ull");
}

Result<bool> Reader::take_null() {
  // Anything but an n, including the end of input, returns false and stays unread, so the caller's
  // next read handles it or reports the error. Once an n is seen, the full word is required.
  if (parse_whitespace() != 'n') return false;
  eat();
  if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
  return true;
}

// ---- arrays and objects ----

class ReaderSeqAccess final : public SeqAccess {
 public:
  explicit ReaderSeqAccess(Reader& r) : r_(r) {}

  Result<Deserializer*> next_element() override {
    using Code = Reader::Code;
    int c = r_.parse_whitespace();
    // The bracket is left unread for end_seq to consume, so asking again after the end returns
    // nullptr again.
    if (c == ']') return nullptr;
    if (c == ',' && !first_) {
      r_.eat();
      c = r_.parse_whitespace();
    } else if (c >= 0) {
      if (!first_) return std::unexpected(r_.peek_error(Code::ExpectedListCommaOrEnd));
      // A comma before the first element passes through here, and the element's own reader then
      // rejects it: "[,1]" ends in "expected value".
      first_ = false;
    } else {
      return std::unexpected(r_.peek_error(Code::EofWhileParsingList));
    }
    if (c == ']') return std::unexpected(r_.peek_error(Code::TrailingComma));
    if (c < 0) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    return &r_;
  }

 private:
  Reader& r_;
  bool first_ = true;
};

class ReaderMapAccess final : public MapAccess {
 public:
  explicit ReaderMapAccess(Reader& r) : r_(r) {}

  Result<std::optional<std::string_view>> next_key() override {
    using Code = Reader::Code;
    int c = r_.parse_whitespace();
    // As with arrays, the closing brace stays unread; end_map consumes it.
    if (c == '}') return std::nullopt;
    if (c == ',' && !first_) {
      r_.eat();
      c = r_.parse_whitespace();
    } else if (c >= 0) {
      if (!first_) return std::unexpected(r_.peek_error(Code::ExpectedObjectCommaOrEnd));
      first_ = false;
    } else {
      return std::unexpected(r_.peek_error(Code::EofWhileParsingObject));
    }
    if (c == '"') {
      r_.eat();
      // The returned key may live in scratch_, so the caller has to finish with it before reading
      // the value.
      r_.scratch_.clear();
      auto key = r_.parse_str();
      if (!key) return std::unexpected(key.error());
      return std::optional<std::string_view>(*key);
    }
    if (c == '}') return std::unexpected(r_.peek_error(Code::TrailingComma));
    if (c < 0) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    return std::unexpected(r_.peek_error(Code::KeyMustBeAString));
  }

  Result<Deserializer*> next_value() override {
    // Consumes the colon, so it must be called exactly once after each key, before the value is
    // read or skipped.
    if (auto s = r_.parse_object_colon(); !s) return std::unexpected(s.error());
    return &r_;
  }

 private:
  Reader& r_;
  bool first_ = true;
};

Status Reader::enter_container() {
  // The limit strikes when the count reaches zero: with 3 remaining, two nested containers open
  // and the third is refused with its bracket unread. Each container opened needs a matching
  // leave_container.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(Code::RecursionLimitExceeded));
  eat();
  return {};
}

Status Reader::parse_object_colon() {
  const int c = parse_whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  return std::unexpected(peek_error(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon));
}

Status Reader::end_seq() {
  const int c = parse_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  // A comma here means that the visitor stopped before the array did. Reading "[1,2,3]" as a pair
  // thus ends in "trailing characters", while "[1,2,]" gets "trailing comma".
  if (c == ',') {
    eat();
    const int after = parse_whitespace();
    return std::unexpected(peek_error(after == ']' ? Code::TrailingComma : Code::TrailingCharacters));
  }
  return std::unexpected(peek_error(c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters));
}

Status Reader::end_map() {
  const int c = parse_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(Code::TrailingComma));
  return std::unexpected(peek_error(c < 0 ? Code::EofWhileParsingObject : Code::TrailingCharacters));
}

Status Reader::read_seq(std::string_view expected, FunctionRef<Status(SeqAccess&)> visit) {
  const int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (c != '[') return std::unexpected(peek_invalid_type(expected));
  if (auto s = enter_container(); !s) return s;
  ReaderSeqAccess access(*this);
  Status visited = visit(access);
  leave_container();
  // The end is checked even after a failed visit: it moves the position past whitespace
  // and the closing bracket, where the visit's own error is then placed.
  Status ended = end_seq();
  // The visitor's error takes precedence over the closing one. Reading "[1]" as a pair fails with
  // an invalid length placed at column 3, after the bracket.
  if (!visited) return std::unexpected(fix_position(std::move(visited).error()));
  if (!ended) return ended;
  return {};
}

Status Reader::read_struct(std::string_view expected, StructVisitor& visitor) {
  const int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (c != '[' && c != '{') return std::unexpected(peek_invalid_type(expected));
  if (auto s = enter_container(); !s) return s;
  Status visited;
  Status ended;
  // The opening byte picks the visitor method and the matching end check. A missing field is
  // noticed at the closing brace and placed after end_map has consumed it.
  if (c == '[') {
    ReaderSeqAccess access(*this);
    visited = visitor.visit_seq(access);
    leave_container();
    ended = end_seq();
  } else {
    ReaderMapAccess access(*this);
    visited = visitor.visit_map(access);
    leave_container();
    ended = end_map();
  }
  if (!visited) return std::unexpected(fix_position(std::move(visited).error()));
  if (!ended) return ended;
  return {};
}

Result<std::size_t> Reader::read_variant_name(std::span<const std::string_view> variants) {
  const int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (c != '"') return std::unexpected(peek_invalid_type("variant identifier"));
  eat();
  scratch_.clear();
  auto name = parse_str();
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == *name) return i;
  }
  // Names are compared byte for byte. The quoted name is already consumed, so the error is placed
  // just after it.
  return std::unexpected(fix_position(Error::unknown_variant(*name, variants)));
}

Status Reader::read_enum(std::span<const std::string_view> variants, VariantVisitor visit) {
  const int c = parse_whitespace();
  if (c == '"') {
    auto variant = read_variant_name(variants);
    if (!variant) return std::unexpected(variant.error());
    // A null payload tells the visitor that only a name was given, and VariantAccess decides
    // whether the variant permits that.
    VariantAccess access(nullptr);
    return visit(*variant, access);
  }
  if (c != '{') return std::unexpected(peek_error(c < 0 ? Code::EofWhileParsingValue : Code::ExpectedSomeValue));
  if (auto s = enter_container(); !s) return s;
  auto variant = read_variant_name(variants);
  if (!variant) return std::unexpected(variant.error());
  if (auto s = parse_object_colon(); !s) return s;
  VariantAccess access(this);
  // The visitor has to consume the payload through access; a value left unread would meet the
  // closing brace check below and fail.
  if (auto s = visit(*variant, access); !s) return s;
  leave_container();
  // The object holds exactly one member.
  const int after = parse_whitespace();
  if (after == '}') {
    eat();
    return {};
  }
  return std::unexpected(error(after < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue));
}

// ---- skipping ----

Status Reader::skip_value() {
  // Nesting is tracked here instead of by recursion, so skipping deep input uses one byte per
  // level and does not draw on remaining_depth_. The innermost container is held in enclosing and
  // moves to open only when another one starts inside it. In [1,{"a":2}], open holds "[" while the
  // object is skipped.
  std::string open;  // the containers entered so far, '[' or '{'
  char enclosing = 0;
  for (;;) {
    const int c = parse_whitespace();
    char frame = 0;
    switch (c) {
      case -1: return std::unexpected(peek_error(Code::EofWhileParsingValue));
      case 'n':
      case 't':
      case 'f': {
        eat();
        const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
        if (auto s = parse_ident(rest); !s) return s;
        break;
      }
      case '-':
        eat();
        if (auto s = ignore_integer(); !s) return s;
        break;
      case '"':
        eat();
        if (auto s = ignore_str(); !s) return s;
        break;
      case '[':
      case '{':
        if (enclosing != 0) open += enclosing;
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return std::unexpected(peek_error(Code::ExpectedSomeValue));
        if (auto s = ignore_integer(); !s) return s;
    }

    bool accept_comma;
    if (frame != 0) {
      // Directly after an opening bracket a comma is no separator. It is left for the next round,
      // which rejects it as a value or, in an object, as a key.
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!open.empty()) {
      // An inner container was the last value, so its parent resumes and may now see a comma or
      // its own end.
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    } else {
      return {};
    }

    // Close every container that ends here; stop at the comma or the first value.
    for (;;) {
      const int d = parse_whitespace();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) {
          return std::unexpected(peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
        }
        if (accept_comma) {
          return std::unexpected(
              peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
        }
        break;
      }
      eat();
      // The outermost container has just closed, so the skipped value is complete.
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    // An object needs its key and colon consumed before the loop can treat what follows as a
    // value.
    if (frame == '{') {
      const int k = parse_whitespace();
      if (k != '"') return std::unexpected(peek_error(k < 0 ? Code::EofWhileParsingObject : Code::KeyMustBeAString));
      eat();
      if (auto s = ignore_str(); !s) return s;
      const int colon = parse_whitespace();
      if (colon != ':') return std::unexpected(peek_error(colon < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon));
      eat();
    }
    enclosing = frame;
  }
}

Status Reader::ignore_integer() {
  // Applies the grammar of parse_integer without computing a value, so size is no concern. The
  // caller has already eaten any minus sign.
  const int c = next();
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(Code::InvalidNumber));
  } else if (is_digit(c)) {
    while (is_digit(peek())) eat();
  } else {
    return std::unexpected(error(Code::InvalidNumber));
  }
  if (peek() == '.') return ignore_decimal();
  if (peek() == 'e' || peek() == 'E') return ignore_exponent();
  return {};
}

Status Reader::ignore_decimal() {
  eat();
  bool any_digit = false;
  while (is_digit(peek())) {
    eat();
    any_digit = true;
  }
  if (!any_digit) return std::unexpected(peek_error(Code::InvalidNumber));
  if (peek() == 'e' || peek() == 'E') return ignore_exponent();
  return {};
}

Status Reader::ignore_exponent() {
  eat();
  // The sign is optional but a digit must follow. The exponent's range is not examined, so a
  // skipped 1e999 passes where read_number reports it out of range.
  if (peek() == '+' || peek() == '-') eat();
  if (!is_digit(next())) return std::unexpected(error(Code::InvalidNumber));
  while (is_digit(peek())) eat();
  return {};
}

Status Reader::finish() {
  // Only whitespace may follow the value; the first other byte is reported as trailing.
  if (parse_whitespace() >= 0) return std::unexpected(peek_error(Code::TrailingCharacters));
  return {};
}

}  // namespace zududor::json
