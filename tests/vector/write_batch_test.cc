/*
 * Checks the byte encoding of a batch of vector operations in both directions. Batches are built
 * through the typed calls or append, encoded and compared with hand-written bytes, or decoded and
 * encoded again to show that nothing was lost. Further tests tie the size functions to the real
 * encoded length, feed cut or malformed input to the decoder and match its exact messages, and
 * check that a failed decode_string or a refused operation leaves its cursor or batch unchanged.
 */
#include "engine/vector/write_batch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zududor::engine::vector {
namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and keeps zero
// bytes, which a plain string literal would not.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(VectorWriteBatchTest, GoldenEncodings) {
  VectorWriteBatch one;
  ASSERT_TRUE(one.insert_vector("abc", 7, {1.0f}));
  // The parts are a 4-byte count, a tag, a 2-byte name length, the name, an 8-byte id, a 4-byte
  // dimension and the float: 4 + 1 + 2 + 3 + 8 + 4 + 4 = 26.
  EXPECT_EQ(one.encode_to_bytes(), bytes({0x01, 0, 0, 0, 0x01, 0x03, 0, 'a', 'b', 'c', 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                                          0, 0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(one.encode_to_bytes().size(), 26u);
  EXPECT_EQ(VectorWriteBatch().encode_to_bytes(), bytes({0, 0, 0, 0}));

  VectorWriteBatch kinds;
  // The bytes of this id all differ, so a wrong byte order or a dropped byte shows up in the
  // expected output. The cluster 0xAABBCCDD does the same for 32-bit fields.
  ASSERT_TRUE(kinds.delete_vector("i", 0x0102030405060708ULL));
  ASSERT_TRUE(kinds.insert_code("i", 9, 0xAABBCCDD, {0x10, 0x20}));
  // An empty index name is allowed and takes just its two length bytes. Metadata keys and values
  // have 4-byte lengths instead.
  ASSERT_TRUE(kinds.put_meta("", "k", "vv"));
  const std::string expected = bytes({3, 0, 0, 0}) +
                               bytes({2, 1, 0, 'i', 8, 7, 6, 5, 4, 3, 2, 1}) +
                               bytes({3, 1, 0, 'i', 9, 0, 0, 0, 0, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 2, 0, 0, 0, 0x10, 0x20}) +
                               bytes({4, 0, 0, 1, 0, 0, 0, 'k', 2, 0, 0, 0, 'v', 'v'});
  EXPECT_EQ(kinds.encode_to_bytes(), expected);
  // 4 + (3+1+8) + (3+1+16+2) + (3+0+8+1+2)
  EXPECT_EQ(expected.size(), 4u + 12 + 22 + 14);

  // A version and a bound take tags 5 and 6 and follow the id; without them, tags 1 and 2.
  VectorWriteBatch versioned;
  ASSERT_TRUE(versioned.insert_vector("i", 7, {1.0f}, 0x0A0B));
  ASSERT_TRUE(versioned.delete_vector("i", 7, 0x0C));
  EXPECT_EQ(versioned.encode_to_bytes(),
            bytes({2, 0, 0, 0}) + bytes({5, 1, 0, 'i', 7, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                         0x00, 0x00, 0x80, 0x3F}) +
                bytes({6, 1, 0, 'i', 7, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(VectorWriteBatchTest, EncodedOpBytesAreThoseOfTheEncoding) {
  // Covers every kind of operation, with empty and filled fields and with and without a version or
  // bound. The accented name takes five bytes for four characters, so a size counted in characters
  // would be wrong.
  const std::vector<VectorOp> ops = {
      InsertVector{"idx", 1, {1.0f, 2.0f, 3.0f}},
      InsertVector{"", 2, {}},
      InsertVector{"idx", 3, {1.0f}, 7},
      DeleteVector{"idx", 4},
      DeleteVector{"i", 5, 9},
      InsertCode{"caf\xc3\xa9", 6, 4, {1, 2, 3}},
      InsertCode{"i", 7, 0, {}},
      PutMeta{"idx", "key", "value"},
      PutMeta{"", "", ""},
  };
  VectorWriteBatch all;
  std::uint64_t all_op_bytes = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    VectorWriteBatch one;
    ASSERT_TRUE(one.append(ops[i]));
    // encoded_op_bytes leaves out the batch's count, and encoded_batch_bytes adds it. Deleting id
    // 4 from "idx" takes 1 + 2 + 3 + 8 = 14 bytes, so a batch with only that operation takes 18.
    EXPECT_EQ(encoded_batch_bytes(encoded_op_bytes(ops[i])), one.encode_to_bytes().size());
    all_op_bytes += encoded_op_bytes(ops[i]);
    ASSERT_TRUE(all.append(ops[i]));
  }
  // Operation sizes simply add up and the count is added once, so a caller can keep a running
  // total and know the batch size without encoding it.
  EXPECT_EQ(encoded_batch_bytes(all_op_bytes), all.encode_to_bytes().size());
  EXPECT_EQ(encoded_batch_bytes(0), VectorWriteBatch().encode_to_bytes().size());
}

TEST(VectorWriteBatchTest, RoundTripKeepsOrderAndFloatBits) {
  // A NaN with extra bits set shows whether floats are copied bit for bit. NaN is not equal to
  // itself and -0.0 equals 0.0, so the checks below compare bit patterns rather than floats.
  const float nan_payload = std::bit_cast<float>(0x7FC01234u);
  VectorWriteBatch batch;
  ASSERT_TRUE(batch.insert_vector("idx", 1, {-0.0f, nan_payload, std::numeric_limits<float>::infinity(), 1e-45f}));
  ASSERT_TRUE(batch.delete_vector("idx", 1));
  ASSERT_TRUE(batch.insert_vector("", 2, {}));
  ASSERT_TRUE(batch.insert_code("caf\xc3\xa9", 3, 4, {}));
  // The explicit length of 2 keeps the zero byte in the key. The 0xFF byte is not valid UTF-8, so
  // this also shows that keys may hold arbitrary bytes, while index names may not.
  ASSERT_TRUE(batch.put_meta("idx", std::string("\0\xff", 2), ""));
  ASSERT_TRUE(batch.insert_code("idx", 5, 6, {1, 2, 3}));
  ASSERT_TRUE(batch.insert_vector("idx", 8, {2.0f}, ~0ULL));
  ASSERT_TRUE(batch.delete_vector("idx", 8, 1));

  const std::string encoded = batch.encode_to_bytes();
  auto decoded = VectorWriteBatch::decode_from_bytes(encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), 8u);
  // Equal bytes after a second encoding cover every field and the order at once. The checks that
  // follow confirm that the values also landed in the right members.
  EXPECT_EQ(decoded->encode_to_bytes(), encoded);
  const auto& ops = decoded->ops();
  const auto& first = std::get<InsertVector>(ops[0]);
  EXPECT_EQ(first.index_name, "idx");
  EXPECT_EQ(std::bit_cast<std::uint32_t>(first.vector[0]), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(first.vector[1]), 0x7FC01234u);
  EXPECT_EQ(std::get<DeleteVector>(ops[1]).id, 1u);
  EXPECT_TRUE(std::get<InsertVector>(ops[2]).vector.empty());
  EXPECT_EQ(std::get<InsertCode>(ops[3]).index_name, "caf\xc3\xa9");
  EXPECT_EQ(std::get<PutMeta>(ops[4]).key, std::string("\0\xff", 2));
  EXPECT_EQ(std::get<InsertCode>(ops[5]).code, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::get<InsertVector>(ops[6]).version, ~0ULL);
  EXPECT_EQ(std::get<InsertVector>(ops[6]).vector, std::vector<float>{2.0f});
  EXPECT_EQ(std::get<DeleteVector>(ops[7]).older_than, 1u);
  // Operations stored without a version or bound decode to 0, and encoding them again gives the
  // short tags. Zero therefore stands for no version.
  EXPECT_EQ(std::get<InsertVector>(ops[0]).version, 0u);
  EXPECT_EQ(std::get<DeleteVector>(ops[1]).older_than, 0u);

  // Bytes after the last announced operation are ignored.
  auto trailing = VectorWriteBatch::decode_from_bytes(encoded + "junk");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->encode_to_bytes(), encoded);
}

TEST(VectorWriteBatchTest, DecodeFaults) {
  // Copies the count in host byte order, which matches the encoding on a little-endian machine.
  const auto header = [](std::uint32_t count) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &count, 4);
    return out;
  };
  const std::string op_abc = bytes({1, 3, 0, 'a', 'b', 'c'});  // InsertVector on "abc", fields follow
  const std::string id7 = bytes({7, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::string input;
    const char* error;
  };
  // Most cases cut the input inside a different field, so the message shows which read failed.
  // Valid tags run from 1 to 6, so 0 and 7 test both ends. For bad UTF-8, E2 28 fails after one
  // good byte and F0 9F 41 after two, while E2 82 at the end of the name counts as incomplete.
  const Case cases[] = {
      {"", "VectorWriteBatch too short"},
      {bytes({1, 0, 0}), "VectorWriteBatch too short"},
      {header(1), "unexpected EOF in VectorWriteBatch"},
      {header(0xFFFFFFFF), "unexpected EOF in VectorWriteBatch"},
      {header(1) + bytes({0}), "unknown VectorOp tag: 0"},
      {header(1) + bytes({7, 0xFF}), "unknown VectorOp tag: 7"},
      {header(1) + bytes({1, 3}), "unexpected EOF reading string length"},
      {header(1) + bytes({1, 3, 0, 'a', 'b'}), "unexpected EOF reading string"},
      {header(1) + bytes({1, 0xFF, 0xFF}), "unexpected EOF reading string"},
      {header(1) + op_abc + bytes({7, 0, 0}), "unexpected EOF reading u64"},
      {header(1) + op_abc + id7 + bytes({1, 0}), "unexpected EOF reading u32"},
      {header(1) + op_abc + id7 + bytes({2, 0, 0, 0, 0, 0, 0x80, 0x3F}), "unexpected EOF reading f32"},
      {header(1) + op_abc + id7 + bytes({0xFF, 0xFF, 0xFF, 0xFF}), "unexpected EOF reading f32"},
      {header(1) + bytes({2, 0, 0, 1, 2}), "unexpected EOF reading u64"},
      {header(1) + bytes({5, 0, 0}) + id7 + bytes({1, 0}), "unexpected EOF reading u64"},
      {header(1) + bytes({6, 0, 0}) + id7 + bytes({1, 0, 0, 0}), "unexpected EOF reading u64"},
      {header(1) + bytes({3, 0, 0}) + id7 + bytes({1, 0}), "unexpected EOF reading u32"},
      {header(1) + bytes({3, 0, 0}) + id7 + bytes({1, 0, 0, 0, 2, 0}), "unexpected EOF reading u32"},
      {header(1) + bytes({3, 0, 0}) + id7 + bytes({1, 0, 0, 0, 2, 0, 0, 0, 9}), "unexpected EOF reading code"},
      {header(1) + bytes({3, 0, 0}) + id7 + bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "unexpected EOF reading code"},
      {header(1) + bytes({4, 0, 0, 1, 0}), "unexpected EOF reading u32"},
      {header(1) + bytes({4, 0, 0, 5, 0, 0, 0, 'k'}), "unexpected EOF reading meta key"},
      {header(1) + bytes({4, 0, 0, 1, 0, 0, 0, 'k', 1, 0, 0}), "unexpected EOF reading u32"},
      {header(1) + bytes({4, 0, 0, 1, 0, 0, 0, 'k', 0xFF, 0xFF, 0xFF, 0xFF, 'v'}), "unexpected EOF reading meta value"},
      // Invalid UTF-8 in the name is refused even though the rest is well formed.
      {header(1) + bytes({2, 2, 0, 'a', 0xFF}) + id7, "invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 1"},
      {header(1) + bytes({2, 3, 0, 0xE2, 0x28, 0xA1}) + id7,
       "invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 0"},
      {header(1) + bytes({2, 3, 0, 0xF0, 0x9F, 0x41}) + id7,
       "invalid UTF-8 in string: invalid utf-8 sequence of 2 bytes from index 0"},
      {header(1) + bytes({2, 3, 0, 'x', 0xE2, 0x82}) + id7,
       "invalid UTF-8 in string: incomplete utf-8 byte sequence from index 1"},
      // A failure after a good operation discards the whole batch.
      {header(2) + bytes({2, 0, 0}) + id7 + bytes({9}), "unknown VectorOp tag: 9"},
  };
  for (const Case& c : cases) {
    const auto decoded = VectorWriteBatch::decode_from_bytes(c.input);
    ASSERT_FALSE(decoded) << c.error;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(VectorWriteBatchTest, DecodeStringMovesCursorOnlyOnSuccess) {
  // Decoding starts at offset 1, past the 'z'. Two length bytes and two characters then move the
  // cursor from 1 to 5.
  const std::string input = bytes({'z', 2, 0, 'h', 'i', 9});
  std::size_t cursor = 1;
  auto name = decode_string(input, cursor);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "hi");
  EXPECT_EQ(cursor, 5u);
  // One byte is left, but a length needs two, so the read fails and the cursor must stay at 5.
  auto cut = decode_string(input, cursor);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "unexpected EOF reading string length");
  EXPECT_EQ(cursor, 5u);
}

TEST(VectorWriteBatchTest, AppendRefusesWhatTheEncodingCannotHold) {
  VectorWriteBatch batch;
  // The name length is stored in 16 bits, so 65535 bytes is the longest name that fits. One byte
  // more would wrap the length to 0 and make the rest of the batch unreadable.
  const std::string longest(kMaxIndexNameBytes, 'n');
  ASSERT_TRUE(batch.delete_vector(longest, 1));
  const auto refused = batch.delete_vector(longest + "n", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "index name of 65536 bytes is longer than 65535 bytes");
  // The refused operation must not have been added, so the batch can still be encoded and used
  // after the error.
  ASSERT_EQ(batch.size(), 1u);
  auto decoded = VectorWriteBatch::decode_from_bytes(batch.encode_to_bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<DeleteVector>(decoded->ops()[0]).index_name, longest);
}

}  // namespace
}  // namespace zududor::engine::vector
