// The compact writer: exact texts of serde_json's writer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <cstring>

#include "util/json/float_text.h"
#include "util/json/writer.h"

namespace zududor::json {
namespace {

// The calls never ask for a comma, so the writer must place each one itself from what came before
// at that depth.
TEST(Writer, StructureIsCompactWithCommasInserted) {
  Writer w;
  w.begin_object().key("a").value(std::uint64_t{1}).key("b").begin_array();
  // A closed container counts as an element of its parent. That is why the output has commas in
  // `null,{},[]` although the inner braces hold nothing.
  w.value(true).value(false).null().begin_object().end_object().begin_array().end_array();
  w.end_array().key("c").begin_object().key("d").value("e").end_object().end_object();
  EXPECT_EQ(w.text(), R"({"a":1,"b":[true,false,null,{},[]],"c":{"d":"e"}})");
}

// Each temporary Writer lives until its comparison has finished, so text() can be read there even
// if it refers to the writer's own buffer.
TEST(Writer, TopLevelScalarAndEmptyContainers) {
  EXPECT_EQ(Writer().value("x").text(), R"("x")");
  EXPECT_EQ(Writer().begin_array().end_array().text(), "[]");
  EXPECT_EQ(Writer().begin_object().end_object().text(), "{}");
}

TEST(Writer, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},                                  // DEL is not escaped
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // raw UTF-8
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Writer().value(c.in).text(), c.out) << c.in;
  }
  // Keys use the same escapes.
  EXPECT_EQ(Writer().begin_object().key("a\"\n").value(1).end_object().text(), R"({"a\"\n":1})");
}

TEST(Writer, Integers) {
  Writer w;
  w.begin_array().value(std::uint64_t{0}).value(std::numeric_limits<std::uint64_t>::max());
  // The casts choose the integer type handed to value(). The uint8_t must come out as the number
  // 255 and not as a character, and the int64_t minimum has no positive counterpart in its own
  // type, so negating it first would overflow.
  w.value(std::numeric_limits<std::int64_t>::min()).value(-1).value(std::uint8_t{255}).value(std::uint32_t{7});
  w.end_array();
  EXPECT_EQ(w.text(), "[0,18446744073709551615,-9223372036854775808,-1,255,7]");
}

TEST(Writer, ByteArrays) {
  // Bytes are written as unsigned numbers, so \xff gives 255 even where char is signed. The length
  // of 4 keeps the NUL from ending the input early.
  EXPECT_EQ(Writer().byte_array(std::string_view("ab\x00\xff", 4)).text(), "[97,98,0,255]");
  EXPECT_EQ(Writer().byte_array(std::string_view()).text(), "[]");
}

TEST(Writer, F64Texts) {
  // ryu's layout: plain notation while the leading digit's exponent is in [-5, 15].
  struct Case {
    double value;
    std::string_view text;
  };
  // The rows sit on both sides of each limit: 1e15 is still written out with `.0`, 1e16 is not;
  // 1e-5 gives `0.00001`, 1e-6 stays in exponent form. Comparing text also tells -0.0 from 0.0,
  // which a numeric comparison would not.
  const Case cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {123456789012345678.0, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Writer().value(c.value).text(), c.text) << c.text;
  }
}

TEST(Writer, F32Texts) {
  // f32 switches to exponent form outside [-6, 12].
  struct Case {
    float value;
    std::string_view text;
  };
  // The float must not be widened to double before its digits are chosen: 0.1f would then print as
  // 0.10000000149011612 instead of `0.1`.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {1.0000001f, "1.0000001"},
      {-2.5f, "-2.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Writer().value(c.value).text(), c.text) << c.text;
  }
}

// JSON has no notation for NaN or infinity, so null takes the element's place and the array keeps
// its length of five.
TEST(Writer, NonFiniteFloatsAreNull) {
  const double inf = std::numeric_limits<double>::infinity();
  Writer w;
  w.begin_array().value(std::nan("")).value(inf).value(-inf).value(std::numeric_limits<float>::quiet_NaN());
  w.value(std::numeric_limits<float>::infinity()).end_array();
  EXPECT_EQ(w.text(), "[null,null,null,null,null]");
}

TEST(Writer, RandomFloatsReadBackExactly) {
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Random bit patterns, unlike random numbers from a range, reach very large, very small and
    // negative values alike.
    std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    // NaN compares unequal to itself and infinity is written as null elsewhere, so neither can
    // take part in a read-back check. Skipping here also skips the float half of this round.
    if (!std::isfinite(d)) continue;
    const std::string text = f64_text(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;

    float f;
    // The low 32 bits of the same draw serve as the float's pattern.
    const auto fbits = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    const std::string ftext = f32_text(f);
    EXPECT_EQ(std::strtof(ftext.c_str(), nullptr), f) << ftext;
  }
}

TEST(Writer, FloatTextIsShortest) {
  // No digit can be dropped: the text has no more digits than the value needs.
  EXPECT_EQ(f32_text(0.2f), "0.2");  // not 0.200000003
  EXPECT_EQ(f64_text(0.2), "0.2");
  // Widening 0.2f keeps the float's value, which is not the double nearest to 0.2, so many more
  // digits are needed to identify it.
  EXPECT_EQ(f64_text(static_cast<double>(0.2f)), "0.20000000298023224");
  EXPECT_EQ(f64_text(100.0), "100.0");
  EXPECT_EQ(f64_text(1234.5), "1234.5");
}

}  // namespace
}  // namespace zududor::json
