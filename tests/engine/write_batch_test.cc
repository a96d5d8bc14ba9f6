/*
 * Pins down the two byte forms of a WriteBatch, its body and its wire encoding, together with the
 * decoder and the reader that walk them. The tests build batches through the put, delete and merge
 * calls or spell the bytes out by hand, then compare the two. sample_batch feeds the golden,
 * round-trip and reader tests, so a change to it changes their expected values too. Both forms
 * store integers little-endian, but they number the operations differently and lay out a delete
 * differently.
 */
#include "engine/wal/write_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zududor::engine::wal {
namespace {

// Taking ints lets 0xFF, small numbers and character literals mix without narrowing errors, and
// push_back keeps zero bytes that a C string literal would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

WriteBatch sample_batch() {
  WriteBatch batch;
  batch.put_with_ttl(7, "k", "v", 5);
  batch.delete_(1, "abc");
  batch.merge_with_ttl(2, "m", "op", 0);
  return batch;
}

TEST(WriteBatchTest, GoldenBody) {
  // A put is tag, 4-byte family, 8-byte TTL, then length-prefixed key and value: 1+4+8+4+1+4+1 =
  // 23 bytes here. A delete has neither TTL nor value, which gives 1+4+4+3 = 12.
  const std::string expected =
      bytes({0x01, 7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v'}) +
      bytes({0x02, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}) +
      bytes({0x03, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'm', 2, 0, 0, 0, 'o', 'p'});
  EXPECT_EQ(sample_batch().body(), expected);
}

TEST(WriteBatchTest, GoldenWireEncoding) {
  // The wire form starts with a 4-byte operation count and numbers the kinds from 0, where the
  // body numbers them from 1. Its delete carries a value length of zero after the key.
  const std::string expected =
      bytes({3, 0, 0, 0}) +
      bytes({0x00, 7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v'}) +
      bytes({0x01, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0}) +
      bytes({0x02, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'm', 2, 0, 0, 0, 'o', 'p'});
  EXPECT_EQ(sample_batch().encode_to_bytes(), expected);
  EXPECT_EQ(WriteBatch().encode_to_bytes(), bytes({0, 0, 0, 0}));
}

TEST(WriteBatchTest, Bookkeeping) {
  WriteBatch batch;
  EXPECT_TRUE(batch.all_puts());
  batch.put_with_ttl(7, "key", "value", 0);
  batch.put_with_ttl(7, "k2", "", 9);
  EXPECT_TRUE(batch.all_puts());
  batch.delete_(1, "gone");
  // Families are listed once each in order of first use, so the second put to 7 adds nothing.
  EXPECT_EQ(batch.cf_ids(), (std::vector<std::uint32_t>{7, 1}));
  EXPECT_EQ(batch.count(), 3u);
  EXPECT_FALSE(batch.all_puts());
  // The estimate is key plus value plus 13 for a put and key plus 5 for a delete: 21 + 15 + 9 =
  // 45.
  EXPECT_EQ(batch.size_estimate(), (3 + 5 + 13) + (2 + 0 + 13) + (4 + 5));

  WriteBatch merges;
  merges.merge_with_ttl(3, "a", "b", 0);
  EXPECT_FALSE(merges.all_puts());
}

TEST(WriteBatchTest, EncodedSizes) {
  WriteBatch no_ttl, ttl;
  no_ttl.put_with_ttl(1, "k", "v", 0);
  ttl.put_with_ttl(1, "k", "v", 5);
  // The TTL field is written even when it is zero, so a TTL never changes the encoded size.
  EXPECT_EQ(no_ttl.encode_to_bytes().size(), ttl.encode_to_bytes().size());
  WriteBatch del;
  del.delete_(1, "abc");
  // The 4-byte count, then 1+4+4+3+4 = 16 for the delete, whose last 4 bytes are the empty value's
  // length.
  EXPECT_EQ(del.encode_to_bytes().size(), 4u + 16u);
}

TEST(WriteBatchTest, DecodeRebuildsTheSameBatch) {
  const WriteBatch original = sample_batch();
  const auto decoded = WriteBatch::decode_from_bytes(original.encode_to_bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body(), original.body());
  EXPECT_EQ(decoded->cf_ids(), original.cf_ids());
  EXPECT_EQ(decoded->count(), original.count());
  EXPECT_EQ(decoded->size_estimate(), original.size_estimate());
  EXPECT_EQ(decoded->all_puts(), original.all_puts());
}

TEST(WriteBatchTest, DecodeCases) {
  const std::string one_put = bytes({0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v'});
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::uint32_t> count;  // nothing: decoding fails
  };
  const std::vector<Case> cases = {
      {"empty input", "", std::nullopt},
      {"three bytes", bytes({0, 0, 0}), std::nullopt},
      {"empty batch", bytes({0, 0, 0, 0}), 0},
      {"count 2, one operation", bytes({2, 0, 0, 0}) + one_put, std::nullopt},
      {"trailing bytes ignored", bytes({1, 0, 0, 0}) + one_put + "junk", 1},
      {"operation cut short", bytes({1, 0, 0, 0}) + one_put.substr(0, one_put.size() - 1), std::nullopt},
      {"op 3", bytes({1, 0, 0, 0, 3, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 0, 0, 0, 0}), std::nullopt},
      {"op 255", bytes({1, 0, 0, 0, 255, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 0, 0, 0, 0}), std::nullopt},
      {"key length past the end", bytes({1, 0, 0, 0, 1, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
      {"huge count, no operations", bytes({0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = WriteBatch::decode_from_bytes(c.input);
    // Stopping on a mismatch here guarantees that count is set whenever decoded is, which the
    // dereference below needs.
    ASSERT_EQ(decoded.has_value(), c.count.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->count(), *c.count);
    }
  }
}

TEST(WriteBatchTest, WireDeleteValueIsSkipped) {
  // The delete arrives with the 3-byte value "xyz"; the decoder has to step over it and keep it
  // out of the body.
  const std::string input = bytes({1, 0, 0, 0, 0x01, 4, 0, 0, 0, 1, 0, 0, 0, 'k', 3, 0, 0, 0, 'x', 'y', 'z'});
  const auto decoded = WriteBatch::decode_from_bytes(input);
  ASSERT_TRUE(decoded);
  WriteBatch expected;
  expected.delete_(4, "k");
  EXPECT_EQ(decoded->body(), expected.body());
}

TEST(WriteBatchTest, BodyReaderYieldsOperationsAndStopsSafely) {
  const WriteBatch batch = sample_batch();
  BatchBodyReader reader = batch.reader();
  BatchOp op;
  ASSERT_TRUE(reader.next(op));
  EXPECT_EQ(op.kind, BatchOpKind::Put);
  EXPECT_EQ(op.cf, 7u);
  EXPECT_EQ(op.ttl, 5u);
  EXPECT_EQ(op.key, "k");
  EXPECT_EQ(op.value, "v");
  ASSERT_TRUE(reader.next(op));
  EXPECT_EQ(op.kind, BatchOpKind::Delete);
  EXPECT_EQ(op.key, "abc");
  // op is reused and still held "v" from the put, so the reader must reset the value for a delete.
  EXPECT_EQ(op.value, "");
  ASSERT_TRUE(reader.next(op));
  EXPECT_EQ(op.kind, BatchOpKind::Merge);
  EXPECT_EQ(op.value, "op");
  EXPECT_FALSE(reader.next(op));

  // Every truncation of a body, and an unknown tag, ends the walk without reading past it.
  const std::string& body = batch.body();
  // The operations end at bytes 23, 35 and 59, so a strict prefix holds at most two whole ones; a
  // length of 40, for instance, yields two and then stops.
  for (std::size_t len = 0; len < body.size(); ++len) {
    BatchBodyReader partial(std::string_view(body).substr(0, len));
    int ops = 0;
    while (partial.next(op)) ++ops;
    EXPECT_LE(ops, 2) << len;
  }
  const std::string unknown_tag = bytes({9, 0, 0, 0, 0});
  BatchBodyReader unknown(unknown_tag);
  EXPECT_FALSE(unknown.next(op));
}

}  // namespace
}  // namespace zududor::engine::wal
