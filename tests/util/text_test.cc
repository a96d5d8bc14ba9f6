/*
 * Checks text helpers that quote strings for display, locate and replace malformed UTF-8, format
 * lists, options and error reports, and split on white space. The tests are mostly tables of input
 * and exact output. The validity check, the fault finder and the lossy conversion are held to the
 * same view of where a malformed sequence starts and ends.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace zududor::text {
namespace {

TEST(TextTest, DebugStrEscapes) {
  struct Case { std::string_view in; const char* out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string_view("\0", 1), "\"\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x86", "\"\\xe2\\x86\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.out;
}

TEST(TextTest, Utf8FaultsAreDescribedByTheirFirstBadSequence) {
  struct Case { std::string_view in; std::optional<Utf8Fault> fault; const char* text; };
  // A fault holds the index of the first bad sequence and its length; no length means the input
  // ended while the sequence could still have been completed. In "x", E2, 82, "z" the fault starts
  // at 1 and spans two bytes, as E2 82 is a good beginning that "z" cannot continue. After E0, the
  // byte 80 is already impossible, so only E0 counts.
  const Case cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt, ""},
      {"ab\x80", Utf8Fault{2, 1}, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong lead
      {"\xe0\x80\x80", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"\xed\xa0\x80", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xf4\x90\x80\x80", Utf8Fault{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"x\xe2\x82z", Utf8Fault{1, 2}, "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98z", Utf8Fault{0, 3}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xf0\x9f\x98", Utf8Fault{2, std::nullopt}, "incomplete utf-8 byte sequence from index 2"},
      {"\xc3", Utf8Fault{0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const auto fault = find_utf8_fault(c.in);
    EXPECT_EQ(fault, c.fault) << c.text;
    // Validity must agree with the fault finder on every row, good or bad.
    EXPECT_EQ(is_valid_utf8(c.in), !c.fault.has_value());
    if (fault) EXPECT_EQ(fault->describe(), c.text);
  }
}

TEST(TextTest, ListsOptionsAndBytes) {
  EXPECT_EQ(debug_bytes(std::string_view("\x01\x02\xff", 3)), "[1, 2, 255]");
  EXPECT_EQ(debug_bytes(std::string_view()), "[]");
  EXPECT_EQ(debug_list({"a", "b"}), "[a, b]");
  EXPECT_EQ(debug_option_str(std::string_view("x")), "Some(\"x\")");
  EXPECT_EQ(debug_option_str(std::nullopt), "None");
  // This variant inserts the text as it is, whereas debug_option_str quotes it.
  EXPECT_EQ(debug_option(std::string("7")), "Some(7)");
  EXPECT_EQ(debug_path("/tmp/a b"), "\"/tmp/a b\"");
}

TEST(TextTest, ErrorReportShapes) {
  EXPECT_EQ(error_report("boom"), "Error: boom");
  EXPECT_EQ(error_report("boom", {"disk"}), "Error: boom\n\nCaused by:\n    disk");
  // Causes are numbered from 0 only when there are several; the single cause above stands bare.
  EXPECT_EQ(error_report("boom", {"a", "b"}), "Error: boom\n\nCaused by:\n    0: a\n    1: b");
}

TEST(TextTest, SplitWhitespaceDropsEmptyWords) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace("SET  a\t b"), (Words{"SET", "a", "b"}));
  EXPECT_EQ(split_whitespace(" \r\n\v\f "), Words{});
  // The no-break space, ideographic space and line separator are multi-byte white space and split
  // words too. The trailing separator adds no empty word.
  EXPECT_EQ(split_whitespace("a\u00A0b\u3000c\u2028"), (Words{"a", "b", "c"}));
  // Quotes do not group words.
  EXPECT_EQ(split_whitespace("\"x y\""), (Words{"\"x", "y\""}));
  // Bytes of a multi-byte character that is not white space are never split.
  EXPECT_EQ(split_whitespace("caf\xc3\xa9 \xe2\x86\x92"), (Words{"caf\xc3\xa9", "\xe2\x86\x92"}));
}

TEST(TextTest, FromUtf8LossyReplacesEachIllFormedPart) {
  struct Case { std::string_view in; std::string_view out; };
  // Each malformed sequence becomes one U+FFFD, and scanning resumes right after it. ED cannot be
  // followed by A0, so ED, A0 and 80 fail one at a time and give three replacements, while E2 86
  // before "A" fails as one unit and gives one. Literals are split where a following letter such
  // as "b" would be read as part of the hex escape.
  const Case cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x86" "A", "\xEF\xBF\xBD" "A"},            // a cut-short sequence is one U+FFFD
      {"\xe2\x86", "\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong lead: each byte alone
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98" "x", "\xEF\xBF\xBD" "x"},
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(from_utf8_lossy(c.in), c.out) << debug_str(c.in);
}

}  // namespace
}  // namespace zududor::text
