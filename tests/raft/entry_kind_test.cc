// Entry kinds: a vector batch travels compressed only when that is shorter; a write batch's
// entry size is known without encoding it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "raft/entry_kind.h"
#include "util/coding.h"

namespace zududor::raft {
namespace {

// Covers both outcomes of encoding a vector batch, raw under kind 1 and compressed under kind 2,
// then decodes each payload back.
TEST(EntryKindTest, VectorEntries) {
  EXPECT_EQ(encode_vector_entry(""), std::string(1, '\x01'));

  std::string noise;
  // A fixed seed makes the noise the same on every run. It must not be zero, because xorshift
  // never leaves zero and the bytes would then compress.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 64; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    noise.push_back(static_cast<char>(x));
  }
  EXPECT_EQ(encode_vector_entry(noise), std::string(1, '\x01') + noise);
  // The raw form is the upper bound: one kind byte plus the payload, here 1 + 64 = 65 bytes.
  EXPECT_EQ(encode_vector_entry(noise).size(), max_vector_entry_size(noise.size()));

  const std::string repetitive(4096, 'v');
  const std::string entry = encode_vector_entry(repetitive);
  ASSERT_EQ(entry[0], '\x02');
  EXPECT_LT(entry.size(), repetitive.size());
  // After the kind byte come four bytes holding the uncompressed length, 4096 here, and then the
  // compressed block.
  EXPECT_EQ(coding::decode_fixed32(entry.data() + 1), repetitive.size());
  EXPECT_EQ(decode_vector_payload(EntryKind::CompressedVectorBatch, std::string_view(entry).substr(1)), repetitive);
  EXPECT_EQ(decode_vector_payload(EntryKind::VectorBatch, noise), noise);

  // Dropping the kind byte puts the length field at offset 0, so the next write alters only the
  // length and leaves the block intact.
  std::string garbled = entry.substr(1);
  garbled[0] = '\xff';  // claims a length the block cannot hold
  EXPECT_FALSE(decode_vector_payload(EntryKind::CompressedVectorBatch, garbled));
}

TEST(EntryKindTest, BatchEntrySizeIsThatOfTheEncodedEntry) {
  using engine::wal::WriteBatch;
  const std::string large(300, 'x');  // lengths above one byte
  const std::vector<std::pair<std::string, std::function<void(WriteBatch&)>>> cases = {
      {"empty", [](WriteBatch&) {}},
      {"put", [](WriteBatch& b) { b.put_with_ttl(1, "key", "value", 0); }},
      {"put with ttl", [](WriteBatch& b) { b.put_with_ttl(1, "key", "value", 77); }},
      {"empty key and value", [](WriteBatch& b) { b.put_with_ttl(0, "", "", 0); }},
      {"delete", [](WriteBatch& b) { b.delete_(2, "gone"); }},
      {"delete of the empty key", [](WriteBatch& b) { b.delete_(2, ""); }},
      {"merge", [](WriteBatch& b) { b.merge_with_ttl(3, "m", "operand", 5); }},
      {"empty merge operand", [](WriteBatch& b) { b.merge_with_ttl(3, "m", "", 0); }},
      {"mixed",
       [&](WriteBatch& b) {
         b.put_with_ttl(1, large, large, 9);
         b.delete_(1, "a");
         b.merge_with_ttl(4, "b", large, 0);
         b.delete_(7, large);
         b.put_with_ttl(1, "c", "", 0);
       }},
  };
  for (const auto& [name, fill] : cases) {
    SCOPED_TRACE(name);
    WriteBatch batch;
    fill(batch);
    // The left side works from the batch's reported size alone, the right side from the bytes
    // really produced, so a miscounted record of any shape above shows up here.
    EXPECT_EQ(batch_entry_size(batch.encoded_size()), encode_batch_entry(batch).size());
    // A batch decoded from the wire keeps the size.
    const auto decoded = WriteBatch::decode_from_bytes(batch.encode_to_bytes());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->encoded_size(), batch.encoded_size());
  }
}

TEST(EntryKindTest, BatchEntryOpensWithKindZero) {
  engine::wal::WriteBatch batch;
  batch.put_with_ttl(1, "k", "v", 0);
  const std::string entry = encode_batch_entry(batch);
  EXPECT_EQ(entry[0], '\0');
  // The kind byte is the only framing: the rest is the batch's own encoding, unchanged.
  EXPECT_EQ(entry.substr(1), batch.encode_to_bytes());
}

}  // namespace
}  // namespace zududor::raft
