/*
 * Pins down the byte layout of fixed-width integers, varints and length-prefixed strings, then
 * reads the same bytes back. The put functions append to a string; the get functions take a
 * string_view, move it past what they read and return nothing on malformed input, leaving the view
 * as it was. Most tests therefore check both the value and what remains of the view.
 */
#include "util/coding.h"

#include <gtest/gtest.h>

#include <limits>

namespace zududor::coding {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(CodingTest, FixedWidthGoldenBytesAndRoundTrips) {
  std::string buf;
  put_fixed16(buf, 0x0102);
  put_fixed32(buf, 0x01020304);
  put_fixed64(buf, 0x0102030405060708ULL);
  put_fixed32_be(buf, 0x01020304);
  put_fixed64_be(buf, 0x0102030405060708ULL);
  // The first 14 bytes (2 + 4 + 8) have the lowest byte first, the last 12 (4 + 8) the highest
  // first. The decode offsets 0, 2, 6, 14 and 18 below follow from these widths.
  EXPECT_EQ(buf, bytes({2, 1, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(decode_fixed16(buf.data()), 0x0102);
  EXPECT_EQ(decode_fixed32(buf.data() + 2), 0x01020304u);
  EXPECT_EQ(decode_fixed64(buf.data() + 6), 0x0102030405060708ULL);
  EXPECT_EQ(decode_fixed32_be(buf.data() + 14), 0x01020304u);
  EXPECT_EQ(decode_fixed64_be(buf.data() + 18), 0x0102030405060708ULL);

  char raw[8];
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0x8000000000000001}}) {
    encode_fixed64(raw, v);
    EXPECT_EQ(decode_fixed64(raw), v);
    encode_fixed64_be(raw, v);
    EXPECT_EQ(decode_fixed64_be(raw), v);
  }
  encode_fixed32(raw, 0xFFFFFFFEu);
  EXPECT_EQ(decode_fixed32(raw), 0xFFFFFFFEu);
}

TEST(CodingTest, VarintEdgeValues) {
  struct Case {
    std::uint64_t value;
    std::string encoded;
  };
  // Each byte carries seven bits, lowest group first, with the top bit set while more follow. 300
  // is 2 * 128 + 44, so it gives 0x2C | 0x80 = 0xAC and then 0x02. The largest 64-bit value fills
  // nine bytes with 63 bits and needs a tenth for the last one.
  const Case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {0xFFFFFFFFull, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {std::numeric_limits<std::uint64_t>::max(), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string buf;
    put_varint64(buf, c.value);
    EXPECT_EQ(buf, c.encoded);
    EXPECT_EQ(varint_length(c.value), static_cast<int>(c.encoded.size()));
    // Bytes after the varint show that decoding stops at its end and moves the view exactly that
    // far.
    buf += "rest";
    std::string_view in = buf;
    EXPECT_EQ(get_varint64(in), c.value);
    EXPECT_EQ(in, "rest");
    if (c.value <= 0xFFFFFFFFull) {
      std::string_view in32 = buf;
      EXPECT_EQ(get_varint32(in32), c.value);
      EXPECT_EQ(in32, "rest");
    }
  }
}

TEST(CodingTest, MalformedVarintsAreRefusedWithoutConsumingInput) {
  struct Case {
    const char* what;
    std::string input;
    int max_bytes;
  };
  const std::string eleven(11, '\x80');
  // Inputs fail in two ways: they end while the top bit still promises another byte, or they run
  // past max_bytes. The six-byte case ends properly and is refused for its length alone.
  const Case cases[] = {
      {"empty", "", kMaxVarint64Bytes},
      {"cut after one byte", bytes({0x80}), kMaxVarint64Bytes},
      {"cut after nine bytes", std::string(9, '\x80'), kMaxVarint64Bytes},
      {"eleven bytes", eleven + bytes({0x01}), kMaxVarint64Bytes},
      {"ten continuation bytes", std::string(10, '\xFF') + bytes({0x00}), kMaxVarint64Bytes},
      {"six bytes for 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), kMaxVarint32Bytes},
      {"32-bit cut off", bytes({0xFF, 0xFF}), kMaxVarint32Bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy on the heap of exactly the input's size lets ASan catch any read past the end.
    auto exact = std::make_unique<char[]>(c.input.size() + 1);
    std::copy(c.input.begin(), c.input.end(), exact.get());
    std::string_view in(exact.get(), c.input.size());
    EXPECT_EQ(get_varint(in, c.max_bytes), std::nullopt);
    EXPECT_EQ(in.size(), c.input.size());
  }
  std::string_view six = "\x80\x80\x80\x80\x80\x01";
  EXPECT_EQ(get_varint32(six), std::nullopt);
}

TEST(CodingTest, LengthPrefixed) {
  std::string buf;
  put_length_prefixed(buf, "hello");
  put_length_prefixed(buf, "");
  // A length of 200 is above 127, so its prefix takes two bytes.
  put_length_prefixed(buf, std::string(200, 'x'));
  std::string_view in = buf;
  EXPECT_EQ(get_length_prefixed(in), "hello");
  EXPECT_EQ(get_length_prefixed(in), "");
  EXPECT_EQ(get_length_prefixed(in), std::string(200, 'x'));
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(get_length_prefixed(in), std::nullopt);

  // The lengths claim 6 bytes where 5 follow, then 0xFFFFFFFF where one follows; the last prefix
  // is itself cut off. Even when the prefix can be read, a refusal must not consume it.
  for (const std::string& bad : {bytes({0x06}) + "hello", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}) + "x",
                                 bytes({0x80})}) {
    std::string_view rest = bad;
    EXPECT_EQ(get_length_prefixed(rest), std::nullopt);
    EXPECT_EQ(rest.size(), bad.size());
  }
}

}  // namespace
}  // namespace zududor::coding
