// Block compression: type bytes, round trips and hostile stored bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/sst/block/compression.h"
#include "engine/sst/format.h"
#include "sst_test_util.h"
#include "util/crc32c.h"

namespace zududor::engine::sst::block {
namespace {

using testing::hex;
using util::CompressionType;

constexpr CompressionType kAllTypes[] = {CompressionType::NoCompression,  CompressionType::SnappyCompression,
                                         CompressionType::ZlibCompression, CompressionType::Bz2Compression,
                                         CompressionType::Lz4Compression,  CompressionType::ZstdCompression};

// The fixed seed gives the same bytes on each run, and they are noise a codec cannot shrink.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Bz2 shares byte 0 with no compression because its blocks are stored as they are, so a reader
// needs no Bz2 decoder.
TEST(CompressionTest, TypeBytes) {
  const std::pair<CompressionType, std::uint8_t> expected[] = {
      {CompressionType::NoCompression, 0}, {CompressionType::SnappyCompression, 1},
      {CompressionType::ZlibCompression, 2}, {CompressionType::Bz2Compression, 0},
      {CompressionType::Lz4Compression, 4}, {CompressionType::ZstdCompression, 7}};
  for (const auto& [type, byte] : expected) EXPECT_EQ(compression_type_byte(type), byte);
}

TEST(CompressionTest, RoundTripsUnderEveryType) {
  std::string repetitive;
  for (int i = 0; i < 2000; ++i) repetitive += "key-" + std::to_string(i % 37) + "|value;";
  const std::string inputs[] = {"", "abc", repetitive, random_bytes(20000, 7)};
  for (const CompressionType type : kAllTypes) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(::testing::Message() << util::compression_type_name(type) << " size " << input.size());
      std::string scratch;
      auto compressed = compress(input, type, scratch);
      ASSERT_TRUE(compressed) << compressed.error().to_string();
      // Decompression below goes by this stored byte and not by the requested type, just as a
      // reader of a block would.
      EXPECT_EQ(compressed->type, compression_type_byte(type));
      auto restored = decompress(compressed->stored, compressed->type);
      ASSERT_TRUE(restored) << restored.error().to_string();
      EXPECT_EQ(*restored, input);
    }
  }
}

TEST(CompressionTest, StoredForms) {
  std::string scratch;
  const auto bz2 = compress("abc", CompressionType::Bz2Compression, scratch);
  EXPECT_EQ(bz2->type, 0);
  EXPECT_EQ(bz2->stored, "abc");

  const auto lz4_empty = compress("", CompressionType::Lz4Compression, scratch);
  // The LZ4 form starts with four bytes giving the length of the contents, here zero. Even empty
  // contents have a body after it, since an LZ4 block holds at least one token.
  EXPECT_EQ(lz4_empty->stored.substr(0, 4), hex("00 00 00 00"));
  EXPECT_GT(lz4_empty->stored.size(), 4u);

  // A codec's output is used even when it does not pay.
  const std::string noise = random_bytes(4096, 11);
  const auto zstd = compress(noise, CompressionType::ZstdCompression, scratch);
  // The type stays zstd although the stored form is no smaller than the noise, so a reader cannot
  // infer the type from the sizes.
  EXPECT_EQ(zstd->type, 7);
  EXPECT_GE(zstd->stored.size(), noise.size());
}

TEST(CompressionTest, TrailerChecksumCoversStoredBytesAndType) {
  // The bytes of "abc" followed by type byte 0: the checksum runs over the contents first and the
  // type last, so a changed type is noticed even when the contents are intact.
  const std::uint32_t crc = crc32c::value(hex("61 62 63 00"));
  EXPECT_EQ(block_checksum("abc", 0), crc);
  EXPECT_NE(block_checksum("abc", 1), crc);
}

// 3 and 5 fall in gaps between the known types, and 255 is the largest byte. The message prints
// two hex digits.
TEST(CompressionTest, UnknownTypeBytes) {
  EXPECT_EQ(decompress("x", 5).error().to_string(), "Corruption: unknown compression type byte: 0x05");
  EXPECT_EQ(decompress("x", 255).error().to_string(), "Corruption: unknown compression type byte: 0xff");
  EXPECT_EQ(decompress("x", 3).error().to_string(), "Corruption: unknown compression type byte: 0x03");
}

TEST(CompressionTest, HostileStoredBytesFailCleanly) {
  std::string scratch;
  const std::string text(10000, 'z');
  // Copied into strings of their own, because the four calls share one scratch buffer and a later
  // call may overwrite what an earlier result points at.
  const std::string zstd(compress(text, CompressionType::ZstdCompression, scratch)->stored);
  const std::string zlib(compress(text, CompressionType::ZlibCompression, scratch)->stored);
  const std::string lz4(compress(text, CompressionType::Lz4Compression, scratch)->stored);
  const std::string snappy(compress(text, CompressionType::SnappyCompression, scratch)->stored);

  struct Case {
    const char* name;
    std::string stored;
    std::uint8_t type;
    DBError::Kind kind;
  };
  // The expected kind depends on the codec: LZ4 and Snappy failures are reported as corruption,
  // zlib and zstd failures as I/O errors. In the disagreeing prefix, 05 00 00 00 is a
  // little-endian 5 in front of a body that decodes to 10000 bytes.
  const Case cases[] = {
      // The length prefix claims 4 GiB for a few bytes: refused before any buffer is sized.
      {"lz4 inflated length prefix", hex("FF FF FF FF 10 61"), 4, DBError::Kind::Corruption},
      {"lz4 without its prefix", hex("01 02"), 4, DBError::Kind::Corruption},
      {"lz4 prefix disagreeing with the body", hex("05 00 00 00") + lz4.substr(4), 4, DBError::Kind::Corruption},
      {"lz4 truncated", lz4.substr(0, lz4.size() / 2), 4, DBError::Kind::Corruption},
      {"snappy garbage", hex("FF FF FF FF 0F 00 01"), 1, DBError::Kind::Corruption},
      {"snappy truncated", snappy.substr(0, snappy.size() / 2), 1, DBError::Kind::Corruption},
      {"zlib garbage", "not a zlib stream", 2, DBError::Kind::Io},
      {"zlib truncated", zlib.substr(0, zlib.size() / 2), 2, DBError::Kind::Io},
      {"zstd garbage", "not a zstd frame", 7, DBError::Kind::Io},
      {"zstd truncated", zstd.substr(0, zstd.size() - 3), 7, DBError::Kind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decompress(c.stored, c.type);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
  }
}

// Snappy and LZ4 record the length of the contents, so a reader can decode into memory of its
// own; the recorded length is trusted only as far as the stored bytes can expand.
TEST(CompressionTest, RecordedLengthsDecodeIntoTheCallersMemory) {
  std::string repetitive;
  for (int i = 0; i < 500; ++i) repetitive += "key-" + std::to_string(i % 37) + "|value;";
  const std::string inputs[] = {"", "abc", repetitive, random_bytes(5000, 3)};
  for (const CompressionType type : kAllTypes) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(::testing::Message() << util::compression_type_name(type) << " size " << input.size());
      std::string scratch;
      const auto compressed = compress(input, type, scratch);
      ASSERT_TRUE(compressed);
      const auto length = recorded_length(compressed->stored, compressed->type);
      const bool records = type == CompressionType::SnappyCompression || type == CompressionType::Lz4Compression;
      // The other types must report no length at all, so a caller knows to use decompress, which
      // sizes its own output.
      ASSERT_EQ(length.has_value(), records);
      if (!records) continue;
      EXPECT_EQ(*length, input.size());
      // Filled with a character the inputs built here from text do not contain, so bytes the
      // decoder leaves unwritten fail the comparison.
      std::string out(*length, '?');
      ASSERT_TRUE(decompress_into(compressed->stored, compressed->type, out));
      EXPECT_EQ(out, input);
      // Cut short, the same bytes no longer fill the buffer.
      if (input.size() > 10) {
        // Both formats keep the length at the front, so cutting three bytes off the end damages
        // the body and leaves the recorded length readable.
        const std::string_view cut = compressed->stored.substr(0, compressed->stored.size() - 3);
        const auto cut_length = recorded_length(cut, compressed->type);
        // The length may already be refused here, when the shortened bytes can no longer expand
        // that far; then there is nothing to decode.
        if (cut_length) {
          std::string cut_out(*cut_length, '?');
          const Status status = decompress_into(cut, compressed->type, cut_out);
          ASSERT_FALSE(status);
          EXPECT_EQ(status.error().kind(), DBError::Kind::Corruption);
        }
      }
    }
  }
  // A claim beyond what a few bytes can expand to sizes nothing.
  EXPECT_EQ(recorded_length(hex("FF FF FF FF 0F 00 01"), 1), std::nullopt);  // snappy: 4 GiB
  // The varint 80 08 is 0 + (8 << 7) = 1024, with a single byte of body behind it.
  EXPECT_EQ(recorded_length(hex("80 08 00"), 1), std::nullopt);              // snappy: 1 KiB from 1 byte
  // The prefix is a plausible number in itself; what rules it out is the two bytes that follow.
  EXPECT_EQ(recorded_length(hex("FF FF FF FF 10 61"), 4), std::nullopt);     // lz4: 4 GiB
  EXPECT_EQ(recorded_length(hex("01 02"), 4), std::nullopt);                 // lz4 without its prefix
}

// Two frames back to back form valid zstd input. A decoder that stopped at the end of the first
// would return "hello " and silently lose the rest.
TEST(CompressionTest, ZstdDecodesEveryFrame) {
  std::string scratch;
  // Copied out before scratch is used for the second frame.
  const std::string first(compress("hello ", CompressionType::ZstdCompression, scratch)->stored);
  const std::string second(compress("world", CompressionType::ZstdCompression, scratch)->stored);
  const auto joined = decompress(first + second, 7);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(*joined, "hello world");
}

}  // namespace
}  // namespace zududor::engine::sst::block
