// Byte layout of blocks, block handles and the footer.
#include <gtest/gtest.h>

#include "engine/sst/block/block.h"
#include "engine/sst/block/data_block.h"
#include "engine/sst/format.h"
#include "sst_test_util.h"

namespace zududor::engine::sst {
namespace {

using testing::hex;

// With no entries, finish() still writes one restart offset, 0, and the count, 1, as four
// little-endian bytes each.
TEST(BlockBuilderTest, EmptyBlockIsOneRestartAtZero) {
  block::BlockBuilder builder(16);
  EXPECT_EQ(builder.finish(), hex("00 00 00 00 01 00 00 00"));
}

TEST(BlockBuilderTest, PrefixSharingFollowsTheRestartInterval) {
  block::BlockBuilder shared(16);
  shared.add("abc", "1");
  shared.add("abd", "2");
  // abc: shared 0, 3 key bytes, 1 value byte; abd: shares "ab", stores "d".
  EXPECT_EQ(shared.finish(), hex("00 03 01 616263 31  02 01 01 64 32  00000000 01000000"));

  // At interval 1 the second entry is itself a restart, so it stores its whole key with shared
  // length 0. The first entry takes 3 + 3 + 1 = 7 bytes, which is the second restart's offset.
  block::BlockBuilder every_entry(1);
  every_entry.add("abc", "1");
  every_entry.add("abd", "2");
  EXPECT_EQ(every_entry.restart_count(), 2u);
  EXPECT_EQ(every_entry.finish(), hex("00 03 01 616263 31  00 03 01 616264 32  00000000 07000000 02000000"));
}

TEST(BlockBuilderTest, ResetStartsAFreshBlock) {
  block::BlockBuilder builder(2);
  for (const char* key : {"a", "b", "c"}) builder.add(key, "v");
  EXPECT_EQ(builder.num_entries(), 3u);
  EXPECT_EQ(builder.restart_count(), 2u);  // entries 0 and 2
  builder.finish();
  builder.reset();
  EXPECT_TRUE(builder.empty());
  EXPECT_EQ(builder.last_key(), "");
  // x is stored whole and at offset 0, which holds only if reset() dropped the last key, the
  // entries and both restarts.
  builder.add("x", "y");
  EXPECT_EQ(builder.finish(), hex("00 01 01 78 79 00000000 01000000"));
}

TEST(DecodedBlockTest, RestartArrayIsChecked) {
  struct Case {
    std::string contents;
    const char* error;  // nullptr: decodes
    std::uint32_t restarts;
  };
  // The count sits in the last four bytes. A count of 2 needs 2 x 4 + 4 = 12 bytes where 8 are
  // given; for FFFFFFFF that sum wraps to 0 in 32 bits and would seem to fit.
  const Case cases[] = {
      {hex("00 00 00 00"), nullptr, 0},
      {hex("00 00 00 00 01 00 00 00"), nullptr, 1},
      {hex("00 00 00"), "Corruption: block too small", 0},
      {hex("00 00 00 00 02 00 00 00"), "Corruption: bad restart array", 0},
      {hex("FF FF FF FF"), "Corruption: bad restart array", 0},  // 4 x count must not overflow
  };
  for (const Case& c : cases) {
    auto block = block::DataBlock::from_bytes(c.contents);
    if (c.error == nullptr) {
      ASSERT_TRUE(block) << block.error().to_string();
      EXPECT_EQ(block->restart_count(), c.restarts);
      EXPECT_TRUE(block->empty());
    } else {
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error().to_string(), c.error);
    }
  }
}

TEST(BlockHandleTest, EncodingAndErrors) {
  std::string encoded;
  // 300 is 2 x 128 + 44: the low seven bits, 2C, gain the continuation bit and become AC, then 02
  // follows.
  BlockHandle{300, 5}.encode_to(encoded);
  EXPECT_EQ(encoded, hex("AC 02 05"));

  auto decoded = BlockHandle::decode_from_bytes(hex("AC 02 05 FF FF"));  // trailing bytes ignored
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (BlockHandle{300, 5}));

  // 64 bits at seven per byte need ten bytes, so two such varints take 20.
  std::string max;
  BlockHandle{UINT64_MAX, UINT64_MAX}.encode_to(max);
  EXPECT_EQ(max.size(), kMaxBlockHandleLength);
  EXPECT_EQ(*BlockHandle::decode_from_bytes(max), (BlockHandle{UINT64_MAX, UINT64_MAX}));

  EXPECT_EQ(BlockHandle::decode_from_bytes(hex("AC")).error().to_string(), "Corruption: bad block handle offset");
  EXPECT_EQ(BlockHandle::decode_from_bytes(hex("AC 02")).error().to_string(), "Corruption: bad block handle size");
  EXPECT_EQ(BlockHandle::decode_from_bytes(std::string(11, '\x80')).error().to_string(),
            "Corruption: bad block handle offset");
}

TEST(FooterTest, LayoutAndErrors) {
  std::string bytes;
  Footer{{300, 5}, {1, 2}}.encode_to(bytes);
  // Five bytes of handles and 35 of padding make 40, and the magic brings the footer to 48.
  EXPECT_EQ(bytes, hex("AC 02 05 01 02") + std::string(35, '\0') + hex("57 FB 80 8B 24 75 47 DB"));
  auto decoded = Footer::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->metaindex, (BlockHandle{300, 5}));
  EXPECT_EQ(decoded->index, (BlockHandle{1, 2}));

  EXPECT_EQ(Footer::decode(std::string(48, '\0')).error().to_string(), "Corruption: bad sstable magic number");
  // 11 + 29 bytes keep the handle area at 40 and the magic in place, so the error can only come
  // from the handle.
  std::string long_varint = std::string(11, '\x80') + std::string(29, '\0') + hex("57 FB 80 8B 24 75 47 DB");
  EXPECT_EQ(Footer::decode(long_varint).error().to_string(), "Corruption: bad metaindex handle");
  std::string bad_index = hex("01 01") + std::string(11, '\x80') + std::string(27, '\0') + hex("57 FB 80 8B 24 75 47 DB");
  EXPECT_EQ(Footer::decode(bad_index).error().to_string(), "Corruption: bad index handle");
}

}  // namespace
}  // namespace zududor::engine::sst
