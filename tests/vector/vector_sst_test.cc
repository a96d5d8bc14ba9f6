// The vector SST v2 format: writer output byte for byte, the section codecs, and the reader,
// including how it refuses damaged files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/vector/vector_sst/code_block.h"
#include "engine/vector/vector_sst/format.h"
#include "engine/vector/vector_sst/reader.h"
#include "engine/vector/vector_sst/vector_block.h"
#include "engine/vector/vector_sst/writer.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector::vector_sst {
namespace {

using namespace vector::test_util;
using Entries = std::vector<std::pair<std::uint64_t, std::vector<float>>>;
using Codes = std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>;

// Built from a list of values because the first byte is zero: a string made from a plain literal
// would end there. These eight bytes close the footer, so they are the last bytes of a file.
const std::string kMagicBytes = hex_bytes({0x00, 0x30, 0x32, 0x53, 0x53, 0x63, 0x65, 0x56});

// Lays out the 112-byte footer by hand: 24 bytes of fixed fields, five handles of 16 bytes and the
// magic. From the footer's start, the metric is at 4, the vector block count at 16, the index
// handle at 24 and the metadata handle at 56. The fault tests patch these same offsets.
std::string footer_bytes(std::uint32_t dim, std::uint8_t metric, std::uint8_t code_len, std::uint64_t vector_count,
                         std::uint32_t vec_blocks, std::uint32_t code_blocks, Handle index, Handle dir, Handle meta,
                         Handle vec_handles, Handle code_handles) {
  // The casts to char make the string append one raw byte for the metric and one for the code
  // length. The two zero bytes after them pad the fields so that the vector count starts at offset
  // 8.
  return le32(dim) + static_cast<char>(metric) + static_cast<char>(code_len) + hex_bytes({0, 0}) + le64(vector_count) +
         le32(vec_blocks) + le32(code_blocks) + fixed_handle(index) + fixed_handle(dir) + fixed_handle(meta) +
         fixed_handle(vec_handles) + fixed_handle(code_handles) + kMagicBytes;
}

Result<VectorSstV2Reader> open_bytes(const std::string& file) {
  return VectorSstV2Reader::open(std::make_unique<MemorySource>(file), file.size());
}

// A small file with two vector blocks, two code blocks and metadata.
std::string sample_file() {
  // The ids 9, 3, 7, 8 and the clusters 5, 2 are written out of order on purpose, so that the
  // sorting of the index and the directory shows in the golden test. Changing any value here
  // changes what the golden and reader tests below must expect.
  std::string out;
  StringSink sink(out);
  VectorSstV2Writer writer(sink, 2, DistanceMetric::L2, 3);
  writer.start_vec_block();
  // The last argument is the cluster. It is not stored in the vector block; it comes out as the
  // last field of this id's index entry.
  EXPECT_TRUE(writer.add_vector(9, std::vector<float>{1, 2}, 5));
  EXPECT_TRUE(writer.add_vector(3, std::vector<float>{3, 4}, 2));
  EXPECT_TRUE(writer.finish_vec_block());
  writer.start_vec_block();
  EXPECT_TRUE(writer.add_vector(7, std::vector<float>{5, 6}, 5));
  EXPECT_TRUE(writer.add_vector(8, std::vector<float>{7, 8}, 2));
  EXPECT_TRUE(writer.finish_vec_block());
  // The cluster belongs to the whole code block, so add_code takes only an id and a code. Cluster
  // 5 is written before cluster 2, while the directory lists 2 first.
  writer.start_code_block(5);
  EXPECT_TRUE(writer.add_code(9, std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_TRUE(writer.add_code(7, std::vector<std::uint8_t>{2, 2, 2}));
  EXPECT_TRUE(writer.finish_code_block());
  writer.start_code_block(2);
  EXPECT_TRUE(writer.add_code(3, std::vector<std::uint8_t>{3, 3, 3}));
  EXPECT_TRUE(writer.add_code(8, std::vector<std::uint8_t>{4, 4, 4}));
  EXPECT_TRUE(writer.finish_code_block());
  // The same key goes in twice: the file keeps both pairs in this order, and a lookup by key
  // returns the first.
  writer.add_meta("k", "first");
  writer.add_meta("k", "second");
  // The index, directory, metadata, handle lists and footer follow the data blocks, so the file
  // can be opened only after this call has succeeded. It is called on an rvalue, so the writer is
  // not used again.
  EXPECT_TRUE(std::move(writer).finish());
  return out;
}

TEST(VectorSstWriterTest, EmptyFileIsThreeCountBlocksTwoEmptyListsAndAFooter) {
  std::string file;
  StringSink sink(file);
  VectorSstV2Writer writer(sink, 4, DistanceMetric::InnerProduct, 8);
  writer.start_vec_block();
  ASSERT_TRUE(writer.finish_vec_block());  // empty blocks write nothing
  writer.start_code_block(1);
  ASSERT_TRUE(writer.finish_code_block());
  ASSERT_TRUE(std::move(writer).finish());

  std::string expected;
  // append_framed takes each offset from the current size of the expected bytes, so these calls
  // must run in file order. With no entries, each payload is only a 32-bit count of zero, but it
  // still gets a full frame.
  const Handle index = append_framed(expected, le32(0));
  const Handle dir = append_framed(expected, le32(0));
  const Handle meta = append_framed(expected, le32(0));
  const Handle vec_handles{expected.size(), 1};
  // The handle lists are not framed. An empty list is just its LEB128 count, one zero byte, hence
  // the handle size of 1.
  expected += '\0';
  const Handle code_handles{expected.size(), 1};
  expected += '\0';
  expected += footer_bytes(4, 2, 8, 0, 0, 0, index, dir, meta, vec_handles, code_handles);
  EXPECT_EQ(file, expected);
  EXPECT_EQ(file.substr(file.size() - 8), kMagicBytes);
}

// Compares the whole file with bytes built by the helpers instead of the writer, so any change in
// field order, width, sorting or compression level shows up here. The expected parts are appended
// in file order, since each handle records where its part begins.
TEST(VectorSstWriterTest, GoldenLayoutOfBlocksIndexDirectoryAndMetadata) {
  const std::string file = sample_file();

  std::string expected;
  // A vector block is a count, then for each entry a 64-bit id and the raw floats. The dimension
  // is not in the block, so a reader has to bring it from the footer.
  const Handle vb0 = append_framed(expected, le32(2) + le64(9) + f32(1) + f32(2) + le64(3) + f32(3) + f32(4));
  const Handle vb1 = append_framed(expected, le32(2) + le64(7) + f32(5) + f32(6) + le64(8) + f32(7) + f32(8));
  // A code block starts with the cluster, the count and a 16-bit code length, 10 bytes in all,
  // followed by each id with its code. Unlike a vector block, it can be decoded without the
  // footer.
  const Handle cb0 = append_framed(expected, le32(5) + le32(2) + hex_bytes({3, 0}) + le64(9) + hex_bytes({1, 1, 1}) +
                                                 le64(7) + hex_bytes({2, 2, 2}));
  const Handle cb1 = append_framed(expected, le32(2) + le32(2) + hex_bytes({3, 0}) + le64(3) + hex_bytes({3, 3, 3}) +
                                                 le64(8) + hex_bytes({4, 4, 4}));
  // Index by id: 3 (block 0 slot 1), 7 (1, 0), 8 (1, 1), 9 (0, 0); directory by cluster: 2 then 5.
  const Handle index = append_framed(expected, le32(4) + le64(3) + le32(0) + le32(1) + le32(2) + le64(7) + le32(1) +
                                                   le32(0) + le32(5) + le64(8) + le32(1) + le32(1) + le32(2) + le64(9) +
                                                   le32(0) + le32(0) + le32(5));
  // After the count of 2, each directory entry has three 32-bit fields: cluster, code block number
  // and number of codes. Cluster 2 was written second, so it points to block 1, and cluster 5
  // points to block 0.
  const Handle dir = append_framed(expected, le32(2) + le32(2) + le32(1) + le32(2) + le32(5) + le32(0) + le32(2));
  const Handle meta =
      append_framed(expected, le32(2) + le32(1) + "k" + le32(5) + "first" + le32(1) + "k" + le32(6) + "second");
  // Handles in these lists are LEB128 pairs of offset and size, unlike the fixed 16-byte handles
  // in the footer. The length of the list therefore depends on the offsets, and its footer handle
  // must take the size from the finished string.
  const std::string vec_list = leb128(2) + leb128(vb0.offset) + leb128(vb0.size) + leb128(vb1.offset) + leb128(vb1.size);
  const Handle vec_handles{expected.size(), vec_list.size()};
  expected += vec_list;
  const std::string code_list = leb128(2) + leb128(cb0.offset) + leb128(cb0.size) + leb128(cb1.offset) + leb128(cb1.size);
  const Handle code_handles{expected.size(), code_list.size()};
  expected += code_list;
  expected += footer_bytes(2, 0, 3, 4, 2, 2, index, dir, meta, vec_handles, code_handles);
  EXPECT_EQ(file, expected);
}

// A wrong size is reported as an error and leaves the writer usable, whereas a call in the wrong
// order aborts. The refused entries must leave no trace: both blocks stay empty, and the finished
// file opens with no vectors and no clusters.
TEST(VectorSstWriterTest, RefusesVectorsAndCodesOfTheWrongSize) {
  std::string file;
  StringSink sink(file);
  VectorSstV2Writer writer(sink, 3, DistanceMetric::L2, 2);
  writer.start_vec_block();
  const auto long_vector = writer.add_vector(1, std::vector<float>{1, 2, 3, 4}, 0);
  ASSERT_FALSE(long_vector);
  EXPECT_EQ(long_vector.error().to_string(), "Invalid argument: vector dimension mismatch: expected 3, got 4");
  ASSERT_TRUE(writer.finish_vec_block());  // nothing was added, so nothing is written
  writer.start_code_block(0);
  const auto short_code = writer.add_code(1, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(short_code);
  EXPECT_EQ(short_code.error().to_string(), "Invalid argument: code length mismatch: expected 2, got 1");
  ASSERT_TRUE(writer.finish_code_block());
  ASSERT_TRUE(std::move(writer).finish());
  auto reader = open_bytes(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->vector_count(), 0u);
  EXPECT_TRUE(reader->vec_block_handles().empty());
  EXPECT_TRUE(reader->cluster_directory().empty());
}

TEST(VectorSstWriterTest, CallingOrderViolationsAbort) {
  // Each action gets a fresh writer, built inside the statement that EXPECT_DEATH runs in a child
  // process, so an abort cannot affect the next check. The expected messages are regular
  // expressions, which is why their parentheses are escaped.
  const auto misuse = [](auto action) {
    std::string file;
    StringSink sink(file);
    VectorSstV2Writer writer(sink, 1, DistanceMetric::L2, 1);
    action(writer);
  };
  EXPECT_DEATH(misuse([](auto& w) { (void)w.add_vector(1, std::vector<float>{1}, 0); }), "must call start_vec_block\\(\\) first");
  EXPECT_DEATH(misuse([](auto& w) { w.start_vec_block(); w.start_vec_block(); }),
               "must finish_vec_block\\(\\) before starting a new one");
  EXPECT_DEATH(misuse([](auto& w) { (void)w.finish_code_block(); }), "must call start_code_block\\(\\) first");
  EXPECT_DEATH(misuse([](auto& w) { w.start_code_block(1); (void)std::move(w).finish(); }),
               "must finish_code_block\\(\\) before finish\\(\\)");
}

// The largest case asks for 4294967295 entries of 8 + 4 * 4294967295 bytes plus the 4-byte count,
// which is exactly 2 to the power 66. That does not fit in 64 bits, so the size check must not
// wrap around and accept the block.
TEST(VectorSstFormatTest, HandleListsAndBlockCodecs) {
  // 128 is the smallest count that needs two LEB128 bytes: its low seven bits are zero, giving
  // 0x80 with the continuation bit, then 0x01. The offset 300 also takes two bytes, so the round
  // trip covers longer values within the entries too.
  std::vector<BlockHandle> handles(128, BlockHandle{300, 5});
  const std::string list = encode_block_handles(handles);
  EXPECT_EQ(list.substr(0, 2), hex_bytes({0x80, 0x01}));
  EXPECT_EQ(*decode_block_handles(list), handles);
  EXPECT_EQ(encode_block_handles({}), hex_bytes({0}));

  // A vector block of dim 2 with one entry needs 4 + 16 bytes; a longer payload is accepted.
  const std::string one = le32(1) + le64(42) + f32(1.5f) + f32(-2);
  const auto block = VectorBlock::from_bytes(one + "extra", 2);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->entry(0), (std::pair<std::uint64_t, std::vector<float>>{42, {1.5f, -2}}));
  // A count whose size cannot be a byte count at all is still an honest truncation error.
  EXPECT_EQ(VectorBlock::from_bytes(le32(0xFFFFFFFF), 0xFFFFFFFF).error().to_string(),
            "Corruption: vector block truncated: expected 73786976294838206464 bytes, got 4");

  // The header gives cluster 7, one entry and code length 2, so the payload needs 10 + 8 + 2 = 20
  // bytes, which is what is supplied.
  const auto code = CodeBlock::from_bytes(le32(7) + le32(1) + hex_bytes({2, 0}) + le64(5) + hex_bytes({9, 8}));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->cluster_id(), 7u);
  EXPECT_EQ(code->entry(0), (std::pair<std::uint64_t, std::vector<std::uint8_t>>{5, {9, 8}}));
}

TEST(VectorSstFormatTest, DecoderFaults) {
  struct Case {
    Result<int> result;
    const char* error;
  };
  // The decoders return different types, so this drops the decoded value and keeps only the error.
  // That lets all the cases share one table.
  const auto run = [](auto decoded) -> Result<int> {
    if (!decoded) return fail(decoded.error());
    return 0;
  };
  // The expected sizes follow from the entry widths. Two index entries need 4 + 2 * 20 = 44 bytes,
  // one directory entry needs 4 + 12 = 16, and two codes of length 4 need 10 + 2 * 12 = 34. Counts
  // of 0xFFFFFFFF must end in an ordinary error even though almost no data follows.
  const Case cases[] = {
      {run(decode_vector_index("abc")), "Corruption: vector index too small"},
      {run(decode_vector_index(le32(2) + std::string(20, 'x'))), "Corruption: vector index truncated: expected 44 bytes, got 24"},
      {run(decode_vector_index(le32(0xFFFFFFFF))),
       "Corruption: vector index truncated: expected 85899345904 bytes, got 4"},
      {run(decode_cluster_directory("")), "Corruption: cluster directory too small"},
      {run(decode_cluster_directory(le32(1) + "12345678901")),
       "Corruption: cluster directory truncated: expected 16 bytes, got 15"},
      {run(decode_metadata("ab")), "Corruption: metadata block too small"},
      {run(decode_metadata(le32(1) + "ab")), "Corruption: metadata truncated at key_len"},
      {run(decode_metadata(le32(1) + le32(3) + "ab")), "Corruption: metadata truncated at key"},
      {run(decode_metadata(le32(1) + le32(0) + "ab")), "Corruption: metadata truncated at val_len"},
      {run(decode_metadata(le32(0xFFFFFFFF) + le32(0) + le32(9) + "v")), "Corruption: metadata truncated at val"},
      {run(decode_block_handles("")), "Corruption: bad block handles count"},
      {run(decode_block_handles(std::string(10, '\x80'))), "Corruption: bad block handles count"},
      {run(decode_block_handles(hex_bytes({2, 1, 2, 3}))), "Corruption: bad block handle in handles section"},
      {run(decode_block_handles(hex_bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 0x80}))),
       "Corruption: bad block handle in handles section"},
      {run(VectorBlock::from_bytes("abc", 4)), "Corruption: vector block too small"},
      {run(VectorBlock::from_bytes(le32(2) + std::string(23, 'x'), 2)),
       "Corruption: vector block truncated: expected 36 bytes, got 27"},
      {run(CodeBlock::from_bytes("123456789")), "Corruption: code block too small"},
      {run(CodeBlock::from_bytes(le32(0) + le32(2) + hex_bytes({4, 0}) + std::string(12, 'c'))),
       "Corruption: code block truncated: expected 34 bytes, got 22"},
  };
  for (const Case& c : cases) {
    // ASSERT leaves the test here, so error() is not read from a result that succeeded.
    ASSERT_FALSE(c.result) << c.error;
    EXPECT_EQ(c.result.error().to_string(), c.error);
  }
}

TEST(VectorSstReaderTest, ReadsWhatTheWriterWrote) {
  const std::string file = sample_file();
  auto reader = open_bytes(file);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(reader->dim(), 2u);
  EXPECT_EQ(reader->footer().code_len, 3u);
  // A full scan returns vectors in the order they were written, block by block, not in the id
  // order of the index.
  EXPECT_EQ(*reader->scan_all_vectors(), (Entries{{9, {1, 2}}, {3, {3, 4}}, {7, {5, 6}}, {8, {7, 8}}}));
  EXPECT_EQ(*reader->scan_cluster(5), (Codes{{9, {1, 1, 1}}, {7, {2, 2, 2}}}));
  EXPECT_EQ(*reader->scan_cluster(2), (Codes{{3, {3, 3, 3}}, {8, {4, 4, 4}}}));
  // An unknown cluster gives an empty list and an unknown id gives nullopt. Neither counts as an
  // error, so callers have to tell a missing entry from a failed read.
  EXPECT_TRUE(reader->scan_cluster(4)->empty());
  EXPECT_EQ(*reader->get_vector(8), (std::optional<std::vector<float>>{{7, 8}}));
  EXPECT_EQ(*reader->get_vector(4), std::nullopt);
  EXPECT_EQ(reader->get_meta("k"), "first");
  EXPECT_EQ(reader->get_meta("absent"), std::nullopt);
}

// Also covers a code length of zero and a file for which no block was ever started. The counts and
// lists are still written, so the reader has valid sections to open.
TEST(VectorSstReaderTest, EmptyFileOpensAndScansEmpty) {
  std::string file;
  StringSink sink(file);
  ASSERT_TRUE(VectorSstV2Writer(sink, 3, DistanceMetric::Cosine, 0).finish());
  auto reader = open_bytes(file);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->scan_all_vectors()->empty());
  EXPECT_TRUE(reader->scan_cluster(0)->empty());
}

TEST(VectorSstReaderTest, FooterAndFramingFaults) {
  const std::string good = sample_file();
  const std::size_t footer = good.size() - kFooterSize;
  auto reader = open_bytes(good);
  ASSERT_TRUE(reader);
  const BlockHandle meta = reader->footer().meta_handle;
  const BlockHandle index = reader->footer().vector_index_handle;
  // Overwrites bytes in a copy without changing its length, so all other offsets stay valid and
  // each case has just one fault.
  const auto patch = [&good](std::size_t at, const std::string& bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };

  std::string bad_crc = good;
  // The CRC is the last part of the frame in little-endian order, so this changes only its highest
  // byte.
  bad_crc[meta.offset + meta.size - 1] ^= 0x5A;
  // Going through unsigned char matters: where char is signed, a byte of 0x80 or more would be
  // sign-extended and fill the higher bits.
  const auto stored = static_cast<std::uint32_t>(static_cast<unsigned char>(bad_crc[meta.offset + meta.size - 4])) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bad_crc[meta.offset + meta.size - 3])) << 8 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bad_crc[meta.offset + meta.size - 2])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bad_crc[meta.offset + meta.size - 1])) << 24;
  // The trailer is one type byte and four CRC bytes. The checksum covers only the compressed
  // payload, so all five are cut off before it is computed again.
  const std::string compressed = good.substr(meta.offset, meta.size - 5);
  const auto computed = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(compressed.data()), static_cast<uInt>(compressed.size())));

  struct Case {
    std::string file;
    std::uint64_t length;
    std::string error;
  };
  // The offsets are those of footer_bytes: 64 is the size half of the metadata handle, and a size
  // of 4 is less than the 5-byte trailer. The index handle is moved to start at the footer itself,
  // so its range cannot end before the footer.
  const Case cases[] = {
      {std::string(111, '\0'), 111, "Corruption: file too short for vector sst v2"},
      {std::string(112, '\0'), 112, "Corruption: bad vector sst v2 magic"},
      {patch(footer + 4, hex_bytes({3})), good.size(), "Corruption: unknown metric byte: 3"},
      {bad_crc, good.size(),
       fmt::format("Corruption: block CRC mismatch: stored={:#010x}, computed={:#010x}", stored, computed)},
      {patch(footer + 64, le64(4)), good.size(), "Corruption: block too small for trailer"},
      {patch(footer + 16, le32(3)), good.size(), "Corruption: footer counts 3 vector blocks, the file holds 2"},
      {patch(footer + 24, le64(footer)), good.size(),
       fmt::format("Corruption: vector index handle out of range: offset {}, size {}, {} bytes before the footer",
                   footer, index.size, footer)},
      // The source holds fewer bytes than the length given to open.
      {good.substr(0, good.size() - 1), good.size(), "IO error: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto opened = VectorSstV2Reader::open(std::make_unique<MemorySource>(c.file), c.length);
    ASSERT_FALSE(opened) << c.error;
    EXPECT_EQ(opened.error().to_string(), c.error);
  }
  // Undoing the flip must give the computed value, which shows that the untouched file held the
  // right CRC and that the reported mismatch comes from the flip alone.
  EXPECT_EQ(stored ^ 0x5A000000u, computed);
}

// Opens `file` and reads everything it offers; the first error, or nothing when all succeeded.
std::optional<DBError> read_everything(const std::string& file) {
  auto reader = open_bytes(file);
  if (!reader) return reader.error();
  if (auto all = reader->scan_all_vectors(); !all) return all.error();
  // Ids and clusters come from the file's own index and directory, so a damaged entry is followed
  // just as a caller would. Only the outer result is tested: a lookup that succeeds but finds
  // nothing does not count as an error.
  for (const auto& entry : reader->vector_index()) {
    if (auto one = reader->get_vector(entry.id); !one) return one.error();
  }
  for (const auto& dir : reader->cluster_directory()) {
    if (auto codes = reader->scan_cluster(dir.cluster_id); !codes) return codes.error();
  }
  return std::nullopt;
}

TEST(VectorSstReaderTest, EveryTruncationAndByteFlipIsRefused) {
  const std::string good = sample_file();
  // The undamaged file must read without error first, otherwise each refusal below would prove
  // nothing.
  ASSERT_EQ(read_everything(good), std::nullopt);
  // The sample uses L2, stored as 0, so masks 0x01 and 0x02 turn it into the valid values 1 and 2.
  // The other masks give values that must be refused.
  const std::size_t metric_byte = good.size() - kFooterSize + 4;
  for (std::size_t length = 0; length < good.size(); ++length) {
    EXPECT_NE(read_everything(good.substr(0, length)), std::nullopt) << "truncated to " << length;
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Each byte is damaged in nine ways: all bits at once, then each bit alone. Flips do not add
    // up, because every round starts from a new copy of the good file.
    for (const int mask : {0xFF, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}) {
      // The footer carries no checksum: a metric byte turned into another valid metric (L2 into
      // Cosine or InnerProduct) reads as that metric. Owners check the metric they expect.
      if (at == metric_byte && (mask == 0x01 || mask == 0x02)) continue;
      std::string damaged = good;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      EXPECT_NE(read_everything(damaged), std::nullopt) << "byte " << at << " of " << good.size() << " ^ " << mask;
    }
  }
}

}  // namespace
}  // namespace zududor::engine::vector::vector_sst
