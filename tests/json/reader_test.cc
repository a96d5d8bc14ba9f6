// The pull parser through the scalar readers: every outcome is serde_json's text, position
// included.
//
// How positions are counted (serde_json reading a byte slice): line = 1 + the newlines before
// the position; column = the bytes between the last newline and the position.
//   - An error about a value that was read is placed after the value: "-1" as u64 → column 2;
//     an error about something only looked at is placed after that byte: "x" → "expected
//     value at line 1 column 1".
//   - An array or object where a scalar is due is not consumed: "[1]" as u64 → column 0.
//   - A string with a control character is placed after it: "\"\n" → line 2 column 0.
//   - The expected texts were checked against serde_json; float values in messages use the
//     shortest text ("floating point `1e20`"), as current serde_json writes them.

#include <gtest/gtest.h>

#include <string>

#include "outcome.h"

namespace zududor::json::testing {
namespace {

// One row of a table. The views point into string literals, which outlive the test, and a view
// made from a literal ends at its first zero byte, so an input holding a raw zero byte would need
// an explicit length.
struct Case {
  std::string_view type;
  std::string_view input;
  std::string_view expected;
};

// EXPECT_EQ does not stop the loop, so one run reports every row that differs. The type and input
// are added to the message because the tables carry no row names. A type name that outcome does
// not know throws and ends the test.
void expect_outcomes(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.type, c.input), c.expected) << c.type << " <- " << c.input;
  }
}

// A literal without fraction or exponent stays an integer while it fits 64 bits, signed if
// negative and unsigned otherwise; anything else is a floating point number. An integer outside
// the target's range is an "invalid value", but a floating point number is an "invalid type" even
// when it is whole: "1e3" is refused as `1000.0`. "-0" counts as floating point too, since an
// integer cannot keep the sign of zero.
TEST(ReaderScalars, Integers) {
  // The limits of i64 are not symmetric in their messages. 9223372036854775808 still fits an
  // unsigned 64-bit integer and gives "invalid value", while -9223372036854775809 fits neither
  // kind and gives "invalid type". Exponents show three outcomes: "1e400" is out of range,
  // "1e-400" sinks to 0.0 and then fails on its type, and a zero mantissa gives 0.0 whatever the
  // exponent. "1e99999999999" is given up after its tenth exponent digit, hence column 12 of 13,
  // whereas "1e-99999999999" is read to its end at column 14.
  const Case cases[] = {
      {"u64", "0", "OK 0"},
      {"u64", "18446744073709551615", "OK 18446744073709551615"},
      {"u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"u64", "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"u64", "1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"u64", "1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"u64", "1E3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"u64", " 7 ", "OK 7"},
      {"u64", "", "EOF while parsing a value at line 1 column 0"},
      {"u64", "   ", "EOF while parsing a value at line 1 column 3"},
      {"u64", "\"abc\"", "invalid type: string \"abc\", expected u64 at line 1 column 5"},
      {"u64", "\"a\\\"b\\\\c\\n\"", "invalid type: string \"a\\\"b\\\\c\\n\", expected u64 at line 1 column 11"},
      {"u64", "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"u64", "false", "invalid type: boolean `false`, expected u64 at line 1 column 5"},
      {"u64", "null", "invalid type: null, expected u64 at line 1 column 4"},
      {"u64", "[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {"u64", "{\"a\":1}", "invalid type: map, expected u64 at line 1 column 0"},
      {"u64", "nul", "EOF while parsing a value at line 1 column 3"},
      {"u64", "nulx", "expected ident at line 1 column 4"},
      {"u64", "tru", "EOF while parsing a value at line 1 column 3"},
      {"u64", "x", "expected value at line 1 column 1"},
      {"u64", "01", "invalid number at line 1 column 2"},
      {"u64", "00", "invalid number at line 1 column 2"},
      {"u64", "-", "EOF while parsing a value at line 1 column 1"},
      {"u64", "-a", "invalid number at line 1 column 2"},
      {"u64", "1.", "EOF while parsing a value at line 1 column 2"},
      {"u64", "1.e5", "invalid number at line 1 column 3"},
      {"u64", "1e", "EOF while parsing a value at line 1 column 2"},
      {"u64", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"u64", "1ea", "invalid number at line 1 column 3"},
      {"u64", "1x", "trailing characters at line 1 column 2"},
      {"u64", "1 2", "trailing characters at line 1 column 3"},
      {"u64", "123456789012345678901234567890", "invalid type: floating point `1.2345678901234568e29`, expected u64 at line 1 column 30"},
      {"u64", "1e400", "number out of range at line 1 column 5"},
      {"u64", "-1e400", "number out of range at line 1 column 6"},
      {"u64", "1e-400", "invalid type: floating point `0.0`, expected u64 at line 1 column 6"},
      {"u64", "0e99999999999", "invalid type: floating point `0.0`, expected u64 at line 1 column 13"},
      {"u64", "1e99999999999", "number out of range at line 1 column 12"},
      {"u64", "1e-99999999999", "invalid type: floating point `0.0`, expected u64 at line 1 column 14"},
      {"u64", "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"u64", "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 20"},
      {"u32", "4294967295", "OK 4294967295"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32", "-5", "invalid value: integer `-5`, expected u32 at line 1 column 2"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"u8", "255", "OK 255"},
      {"u8", "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"u8", "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"i64", "-9223372036854775808", "OK -9223372036854775808"},
      {"i64", "9223372036854775807", "OK 9223372036854775807"},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64", "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"i32", "-2147483648", "OK -2147483648"},
  };
  expect_outcomes(cases);
}

// The value is written back as the shortest text that reads as the same number, so these rows test
// the writer as well as the reader. A whole number gains ".0", which keeps it recognisable as
// floating point. For f64 the plain form reaches from 0.00001 up to 1e15, with 1e-6 and 1e16
// already in exponent form; for f32 it reaches from 0.000001 up to 1e12, with 1e-7 and 1e13 in
// exponent form.
TEST(ReaderScalars, Floats) {
  // Several rows sit on a rounding edge. 1.7976931348623159e308 rounds past the largest double and
  // is refused, while 2.5e-324 is just over half the smallest one and rounds up to 5e-324.
  // 16777217 is 2^24 + 1, which f32 cannot hold, so it becomes 16777216.0. 1e39 is a valid double
  // but too large for f32: reading succeeds with infinity, and as JSON has no such number it is
  // written as null.
  const Case cases[] = {
      {"f64", "1", "OK 1.0"},
      {"f64", "-1", "OK -1.0"},
      {"f64", "1.5", "OK 1.5"},
      {"f64", "0.1", "OK 0.1"},
      {"f64", "1e20", "OK 1e20"},
      {"f64", "1e-7", "OK 1e-7"},
      {"f64", "-0", "OK -0.0"},
      {"f64", "-0.0", "OK -0.0"},
      {"f64", "123456789012345678901234567890", "OK 1.2345678901234568e29"},
      {"f64", "1.7976931348623157e308", "OK 1.7976931348623157e308"},
      {"f64", "1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"f64", "5e-324", "OK 5e-324"},
      {"f64", "2.5e-324", "OK 5e-324"},
      {"f64", "\"x\"", "invalid type: string \"x\", expected f64 at line 1 column 3"},
      {"f64", "0.30000000000000004", "OK 0.30000000000000004"},
      {"f64", "1e15", "OK 1000000000000000.0"},
      {"f64", "1e16", "OK 1e16"},
      {"f64", "0.00001", "OK 0.00001"},
      {"f64", "0.000001", "OK 1e-6"},
      {"f32", "0.1", "OK 0.1"},
      {"f32", "1e38", "OK 1e38"},
      {"f32", "3.4028235e38", "OK 3.4028235e38"},
      {"f32", "1e39", "OK null"},
      {"f32", "16777217", "OK 16777216.0"},
      {"f32", "1e-7", "OK 1e-7"},
      {"f32", "1e-6", "OK 0.000001"},
      {"f32", "1e12", "OK 1000000000000.0"},
      {"f32", "1e13", "OK 1e13"},
      {"f32", "1.0000001", "OK 1.0000001"},
      {"vec_f32", "[1,2.5,-0,1e-7]", "OK [1.0,2.5,-0.0,1e-7]"},
  };
  expect_outcomes(cases);
}

// An optional only looks for null and leaves the rest to its inner type, which is why "5" in
// quotes is reported as "expected u64". An input starting with "n" is committed to null, so "nulx"
// fails on the word. In arrays the message depends on what is due: after "[1" a comma or bracket
// is missing and the list is cut short, but after "[1," a value is missing.
TEST(ReaderScalars, BooleansStringsOptionalsSequences) {
  const Case cases[] = {
      {"bool", "true", "OK true"},
      {"bool", "false", "OK false"},
      {"bool", "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"bool", "\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {"bool", "nul", "EOF while parsing a value at line 1 column 3"},
      {"string", "\"abc\"", "OK \"abc\""},
      {"string", "\"a\\u00e9b\"", "OK \"a\xc3\xa9" "b\""},
      {"string", "\"\\ud83d\\ude00\"", "OK \"\xf0\x9f\x98\x80\""},
      {"string", "\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"string", "\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
      {"string", "\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"string", "\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"string", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"string", "\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"string", "\"\\uZZZZ\"", "invalid escape at line 1 column 7"},
      {"string", "\"\\q\"", "invalid escape at line 1 column 3"},
      {"string", "\"\\", "EOF while parsing a string at line 1 column 2"},
      {"string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"string", "\"", "EOF while parsing a string at line 1 column 1"},
      {"string", "\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"string", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"string", "\"\xc3\xa9\"", "OK \"\xc3\xa9\""},
      {"string", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"string", "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"string", "null", "invalid type: null, expected a string at line 1 column 4"},
      {"string", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "OK \"/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"string", "\"x\"  ", "OK \"x\""},
      {"string", "\"x\" y", "trailing characters at line 1 column 5"},
      {"string", "\"x\"\n\n  y", "trailing characters at line 3 column 3"},
      {"opt_u64", "null", "OK null"},
      {"opt_u64", "5", "OK 5"},
      {"opt_u64", "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"opt_u64", "nulx", "expected ident at line 1 column 4"},
      {"opt_u64", "", "EOF while parsing a value at line 1 column 0"},
      {"vec_u8", "[]", "OK []"},
      {"vec_u8", "[1,2,3]", "OK [1,2,3]"},
      {"vec_u8", "[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {"vec_u8", "[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 5"},
      {"vec_u8", "[1,]", "trailing comma at line 1 column 4"},
      {"vec_u8", "[,1]", "expected value at line 1 column 2"},
      {"vec_u8", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"vec_u8", "[1", "EOF while parsing a list at line 1 column 2"},
      {"vec_u8", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"vec_u8", "[", "EOF while parsing a list at line 1 column 1"},
      {"vec_u8", "\"ab\"", "invalid type: string \"ab\", expected a sequence at line 1 column 4"},
      {"vec_u8", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"vec_u8", "[ 1 , 2 ]", "OK [1,2]"},
      {"vec_u8", "[1,2]]", "trailing characters at line 1 column 6"},
      {"unit", "null", "OK null"},
      {"unit", "1", "invalid type: integer `1`, expected unit at line 1 column 1"},
  };
  expect_outcomes(cases);
}

// Unknown members are skipped with serde_json's own skipping scanner, whose errors differ in
// places from the reading ones (no UTF-8 or surrogate check, "invalid number" at the end of
// the input).
TEST(ReaderSkipping, SyntaxErrorsInSkippedValues) {
  // branch_meta has no member "x", so its value is skipped, not read. A row that ends in "missing
  // field" shows that the skip succeeded: 1e999 passes without a range error, and the object then
  // fails at its closing brace, column 11. After the lone surrogate, "id" is read as well and
  // `parent_id` is the first field missed. Some messages differ from those for values that are
  // read: "[1,]" gives "expected value" here, but "trailing comma" when it is read as a vec_u8.
  const Case cases[] = {
      {"branch_meta", "{\"x\":[1,2}", "expected `,` or `]` at line 1 column 10"},
      {"branch_meta", "{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"branch_meta", "{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"branch_meta", "{\"x\":{\"a\":1 \"b\"}}", "expected `,` or `}` at line 1 column 13"},
      {"branch_meta", "{\"x\":{1:1}}", "key must be a string at line 1 column 7"},
      {"branch_meta", "{\"x\":[}", "expected value at line 1 column 7"},
      {"branch_meta", "{\"x\":[1,]}", "expected value at line 1 column 9"},
      {"branch_meta", "{\"x\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
      {"branch_meta", "{\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"branch_meta", "{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"branch_meta", "{\"x\":\"\\u12G4\"}", "invalid escape at line 1 column 12"},
      {"branch_meta", "{\"x\":01}", "invalid number at line 1 column 7"},
      {"branch_meta", "{\"x\":1.}", "invalid number at line 1 column 8"},
      {"branch_meta", "{\"x\":1.e}", "invalid number at line 1 column 8"},
      {"branch_meta", "{\"x\":1e}", "invalid number at line 1 column 8"},
      {"branch_meta", "{\"x\":-}", "invalid number at line 1 column 7"},
      {"branch_meta", "{\"x\":nul}", "expected ident at line 1 column 9"},
      {"branch_meta", "{\"x\":[[[[", "EOF while parsing a list at line 1 column 9"},
      {"branch_meta", "{\"x\":", "EOF while parsing a value at line 1 column 5"},
      {"branch_meta", "{\"x\":\"abc", "EOF while parsing a string at line 1 column 9"},
      {"branch_meta", "{\"x\":1e999}", "missing field `id` at line 1 column 11"},
      {"branch_meta", "{\"x\":\"\xff\"}", "missing field `id` at line 1 column 9"},
      {"branch_meta", "{\"x\":\"a\x01" "b\",\"id\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"branch_meta", "{\"x\":\"\\u00zz\",\"id\":1}", "invalid escape at line 1 column 12"},
      {"branch_meta", "{\"x\":\"\\ud800\",\"id\":1}", "missing field `parent_id` at line 1 column 21"},
      {"branch_meta", "{\"x\":1.5e,\"id\":1}", "invalid number at line 1 column 10"},
      {"branch_meta", "{\"x\":-01,\"id\":1}", "invalid number at line 1 column 8"},
      {"branch_meta", "{\"x\":truex,\"id\":1}", "expected `,` or `}` at line 1 column 10"},
  };
  expect_outcomes(cases);
}

// Gives depth opening brackets and then as many closing ones, so depth 2 is "[[]]". The depth must
// not be negative, since it becomes a string length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReaderLimits, SkippingHasNoDepthLimit) {
  // Skipping keeps its stack of open containers in memory rather than recursing, so deep
  // nesting under an unknown key is fine (reading a tree stops at 128 levels: value_test.cc).
  EXPECT_EQ(outcome("single", "{\"y\":" + nested_arrays(100000) + ",\"x\":3}"), "OK {\"x\":3}");
  // The five bytes of `{"y":` and 100000 brackets put the end of input at column 100005. The
  // message speaks of a list because the innermost open container is an array, although an object
  // encloses them all.
  EXPECT_EQ(outcome("single", "{\"y\":" + std::string(100000, '[')),
            "EOF while parsing a list at line 1 column 100005");
}

// Only the results are compared and no time is measured, so an input that became slow to read
// would show as a long run, not as a failed check.
TEST(ReaderLimits, LongInputsStayLinear) {
  // A long string, a long number and many members are read without trouble.
  const std::string label(1 << 20, 'a');
  // The label is 1048576 plain letters, which need no escaping, so the text must come back byte
  // for byte.
  EXPECT_EQ(outcome("string", "\"" + label + "\""), "OK \"" + label + "\"");
  // The last digit adds 10^-100001, far below what a double can resolve next to 1, so the value
  // rounds to exactly 1.0 however many digits are read.
  EXPECT_EQ(outcome("f64", "1." + std::string(100000, '0') + "1"), "OK 1.0");
  std::string members = "{";
  // Each member ends with a comma, which lets the "x" member be appended directly:
  // `{"k0":[0],"k1":[1],` and so on. Without an "x" after it the text would end in a trailing
  // comma.
  for (int i = 0; i < 10000; ++i) members += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  // The 10000 "k" members are unknown to this record and are skipped one by one, so only "x" is
  // written back.
  EXPECT_EQ(outcome("single", members + "\"x\":1}"), "OK {\"x\":1}");
}

}  // namespace
}  // namespace zududor::json::testing
