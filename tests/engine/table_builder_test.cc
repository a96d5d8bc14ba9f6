// The table builder: file layout, key order, block cuts and failures of the file underneath.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/sst/block/compression.h"
#include "engine/sst/block/decoded_block.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/file_reader.h"
#include "engine/sst/format.h"
#include "engine/sst/sst_reader.h"
#include "engine/sst/table_builder.h"
#include "sst_test_util.h"
#include "util/coding.h"

namespace zududor::engine::sst {
namespace {

using testing::hex;
using testing::ikey;
using testing::TableOptions;
using util::CompressionType;

// Stores a block as the table does when it is uncompressed: contents, a type byte of 0, then a
// 32-bit checksum that covers the contents and the type. The trailer adds 5 bytes, which handles
// do not count.
std::string with_trailer(std::string_view contents) {
  std::string out(contents);
  out.push_back('\0');
  coding::put_fixed32(out, block_checksum(contents, 0));
  return out;
}

TEST(TableBuilderTest, OneEntryTableByteForByte) {
  testing::TempDir dir;
  const auto meta = testing::build_table(dir / "000001.sst", 1, {{ikey("k", 1), "v"}});
  const std::string key = ikey("k", 1);

  // An entry is shared key length, unshared key length, value length, key, value. The key has 1
  // user byte plus 8 more, hence 09, and 3 + 9 + 1 + 8 bytes of restart data make 21.
  const std::string data = hex("00 09 01") + key + "v" + hex("00000000 01000000");             // 21 bytes at 0
  const std::string properties = hex("00000000 01 00000000 0000");                            // 11 bytes at 26
  const std::string metaindex = hex("00 0A 02") + "properties" + hex("1A 0B 00000000 01000000");  // 23 bytes at 42
  // The index value is the data block's handle: offset 00, size 15 hex, which is 21.
  const std::string index = hex("00 09 02") + key + hex("00 15 00000000 01000000");            // 22 bytes at 70
  std::string expected = with_trailer(data) + with_trailer(properties) + with_trailer(metaindex) + with_trailer(index);
  // Each offset is the previous one plus size and trailer: 26 + 11 + 5 = 42 and 42 + 23 + 5 = 70.
  Footer{{42, 23}, {70, 22}}.encode_to(expected);

  const std::string file = testing::read_file(dir / "000001.sst");
  EXPECT_EQ(file, expected);
  // Spelled out because expected was made with the same Footer code, so the comparison above would
  // not notice a changed ending.
  EXPECT_EQ(file.substr(file.size() - 8), hex("57 FB 80 8B 24 75 47 DB"));
  EXPECT_EQ(meta.number(), 1u);
  EXPECT_EQ(meta.file_size(), file.size());
  EXPECT_EQ(meta.num_entries(), 1u);
  EXPECT_EQ(meta.smallest(), key);
  EXPECT_EQ(meta.largest(), key);
}

TEST(TableBuilderTest, PropertiesBlock) {
  // 300 is 2 * 128 + 44, so as a varint it is 44 with the high bit set, AC, followed by 02.
  EXPECT_EQ(TableProperties{300}.encode(), hex("00 00 00 00 AC 02 00 00 00 00 00 00"));
}

// Every block of a table: (handle, type byte from its trailer, contents as stored).
struct StoredBlock {
  BlockHandle handle;
  std::uint8_t type;
};

std::vector<StoredBlock> data_blocks_of(const std::string& file) {
  const auto footer = *Footer::decode(std::string_view(file).substr(file.size() - kFooterSize));
  const auto index = *block::IndexBlock::from_bytes(file.substr(footer.index.offset, footer.index.size));
  std::vector<StoredBlock> blocks;
  for (std::size_t offset = 0; offset < index.entries_end();) {
    const auto entry = index.decode_entry(offset);
    // EXPECT and a break, since the ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(entry);
    if (!entry) break;
    const BlockHandle handle = *BlockHandle::decode_from_bytes(entry->value);
    // The handle's size leaves the trailer out, so the byte right behind the contents is the type.
    blocks.push_back({handle, static_cast<std::uint8_t>(file[handle.offset + handle.size])});
    offset = entry->next;
  }
  return blocks;
}

TEST(TableBuilderTest, DataBlocksAreCutAtTheBlockSize) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  // An entry here is at most 4 length bytes, a 19-byte key and 1000 value bytes; with a 4-byte
  // restart offset that is 1027, within the 1030 allowed below.
  for (int i = 0; i < 100; ++i) entries.emplace_back(ikey(fmt::format("key{:08}", i), 1), std::string(1000, 'a' + i % 26));
  testing::build_table(dir / "000002.sst", 2, entries);
  const std::string file = testing::read_file(dir / "000002.sst");
  const auto blocks = data_blocks_of(file);
  ASSERT_GT(blocks.size(), 5u);
  // The last block is left out because it holds whatever remained and may be short.
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    // Estimate = contents less the 4-byte restart count; it reached 16384 with the last entry
    // (each entry takes at most 1030 bytes).
    const std::uint64_t estimate = blocks[i].handle.size - 4;
    EXPECT_GE(estimate, 16384u) << i;
    EXPECT_LT(estimate, 16384u + 1030) << i;
    EXPECT_EQ(blocks[i + 1].handle.offset, blocks[i].handle.offset + blocks[i].handle.size + kBlockTrailerSize);
    EXPECT_EQ(file[blocks[i + 1].handle.offset], '\0') << "a block starts with a restart entry";
  }
}

TEST(TableBuilderTest, OnlyDataBlocksAreCompressed) {
  for (const CompressionType type : {CompressionType::NoCompression, CompressionType::SnappyCompression,
                                     CompressionType::ZlibCompression, CompressionType::Bz2Compression,
                                     CompressionType::Lz4Compression, CompressionType::ZstdCompression}) {
    SCOPED_TRACE(util::compression_type_name(type));
    testing::TempDir dir;
    std::vector<std::pair<std::string, std::string>> entries;
    // Runs of one letter compress well, and 200 entries with 100-byte values fill several
    // 4096-byte blocks.
    for (int i = 0; i < 200; ++i) entries.emplace_back(ikey(fmt::format("k{:05}", i), 1), std::string(100, 'x'));
    testing::build_table(dir / "000003.sst", 3, entries,
                         TableOptions{4096, 16, testing::default_bloom(), type});
    const std::string file = testing::read_file(dir / "000003.sst");
    const auto blocks = data_blocks_of(file);
    ASSERT_GT(blocks.size(), 1u);
    for (const StoredBlock& b : blocks) EXPECT_EQ(b.type, block::compression_type_byte(type));

    // Filter, properties, metaindex and index blocks follow the last data block, all type 0.
    const auto footer = *Footer::decode(std::string_view(file).substr(file.size() - kFooterSize));
    std::uint64_t offset = blocks.back().handle.offset + blocks.back().handle.size + kBlockTrailerSize;
    const auto meta = *block::MetaIndexBlock::from_bytes(file.substr(footer.metaindex.offset, footer.metaindex.size));
    const BlockHandle filter = **meta.get_filter_handle(*testing::default_bloom());
    EXPECT_EQ(filter.offset, offset);
    for (const BlockHandle& h : {filter, footer.metaindex, footer.index}) EXPECT_EQ(file[h.offset + h.size], '\0');
    // The index is the last block and only the footer follows it.
    EXPECT_EQ(footer.index.offset + footer.index.size + kBlockTrailerSize + kFooterSize, file.size());
  }
}

TEST(TableBuilderTest, KeysMustAscend) {
  testing::TempDir dir;
  // With a block size of 1 each entry ends its block, so the order check cannot rely on the
  // current block holding the previous key.
  for (const std::uint64_t block_size : {16384u, 1u}) {  // same data block, and a block per entry
    SCOPED_TRACE(block_size);
    TableBuilder builder = testing::make_builder(dir / "000004.sst", 4, TableOptions{block_size, 16, nullptr, CompressionType::NoCompression});
    ASSERT_TRUE(builder.add(ikey("a", 7), "new"));
    ASSERT_TRUE(builder.add(ikey("a", 5), "old"));  // lower sequence after higher: in order
    const auto again = builder.add(ikey("a", 5), "dup");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Invalid key order: Keys must be added in order");
    // Sequence 6 belongs between 7 and 5, which are already written, so it comes too late.
    EXPECT_EQ(builder.add(ikey("a", 6), "newer").error().kind(), DBError::Kind::InvalidKeyOrder);
    EXPECT_EQ(builder.add(ikey("0", 9), "smaller").error().kind(), DBError::Kind::InvalidKeyOrder);
    // A refused key changes nothing; the builder goes on.
    ASSERT_TRUE(builder.add(ikey("b", 1), "b"));
    const auto meta = std::move(builder).finish();
    ASSERT_TRUE(meta) << meta.error().to_string();
    // The three accepted adds count; the three refused ones do not.
    EXPECT_EQ(meta->num_entries(), 3u);
    EXPECT_EQ(meta->smallest(), ikey("a", 7));
    EXPECT_EQ(meta->largest(), ikey("b", 1));
  }
}

TEST(TableBuilderTest, EmptyTableIsRefused) {
  testing::TempDir dir;
  TableBuilder builder = testing::make_builder(dir / "000005.sst", 5, {});
  // No add came first, so there is no smallest key to report.
  const auto meta = std::move(builder).finish();
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().to_string(), "Empty table: smallest key is none");
}

// A table whose bytes never reach the disk must not be reported as finished.
TEST(TableBuilderTest, FailuresOfTheFileAreReported) {
  struct Case {
    const char* name;
    const char* path;
    std::size_t buffer;
  };
  // On Linux /dev/full opens but refuses writes for lack of space, while /dev/null accepts writes
  // but cannot be synced. Together they reach the failures of write and sync without a full disk.
  const Case cases[] = {
      {"final write-out of the buffer fails", "/dev/full", BufferedFileWriter::kDefaultBufferSize},
      {"block writes fail", "/dev/full", 0},
      {"sync fails", "/dev/null", BufferedFileWriter::kDefaultBufferSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = BufferedFileWriter::create(c.path, c.buffer);
    ASSERT_TRUE(writer) << writer.error().to_string();
    TableBuilder builder(6, std::move(*writer), 256, 16, std::nullopt, CompressionType::NoCompression);
    // A default Status counts as success, so the loop starts, and it stops at the first refused
    // add.
    Status added;
    for (int i = 0; i < 50 && added; ++i) added = builder.add(ikey(fmt::format("k{:03}", i), 1), std::string(100, 'v'));
    if (!added) {
      EXPECT_EQ(added.error().kind(), DBError::Kind::Io);
      // Once failed, the builder keeps failing.
      EXPECT_EQ(builder.add(ikey("z", 1), "v").error().kind(), DBError::Kind::Io);
    }
    // Whether or not an add failed, finish must report the error rather than return metadata.
    const auto meta = std::move(builder).finish();
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind(), DBError::Kind::Io) << meta.error().to_string();
  }
}

TEST(FileWriterTest, CreateFailureIsIo) {
  testing::TempDir dir;
  // The parent directory does not exist, and create does not make it.
  const auto writer = BufferedFileWriter::create(dir / "missing" / "000001.sst");
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().to_string(), "IO error: No such file or directory");
}

}  // namespace
}  // namespace zududor::engine::sst
