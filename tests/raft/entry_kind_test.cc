// Entry kinds: a vector batch travels compressed only when that is shorter.
#include <gtest/gtest.h>

#include "raft/entry_kind.h"
#include "util/coding.h"

namespace zududor::raft {
namespace {

TEST(EntryKindTest, VectorEntries) {
  EXPECT_EQ(encode_vector_entry(""), std::string(1, '\x01'));

  std::string noise;
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 64; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    noise.push_back(static_cast<char>(x));
  }
  EXPECT_EQ(encode_vector_entry(noise), std::string(1, '\x01') + noise);

  const std::string repetitive(4096, 'v');
  const std::string entry = encode_vector_entry(repetitive);
  ASSERT_EQ(entry[0], '\x02');
  EXPECT_LT(entry.size(), repetitive.size());
  EXPECT_EQ(coding::decode_fixed32(entry.data() + 1), repetitive.size());
  EXPECT_EQ(decode_vector_payload(EntryKind::CompressedVectorBatch, std::string_view(entry).substr(1)), repetitive);
  EXPECT_EQ(decode_vector_payload(EntryKind::VectorBatch, noise), noise);

  std::string garbled = entry.substr(1);
  garbled[0] = '\xff';  // claims a length the block cannot hold
  EXPECT_FALSE(decode_vector_payload(EntryKind::CompressedVectorBatch, garbled));
}

TEST(EntryKindTest, BatchEntryOpensWithKindZero) {
  engine::wal::WriteBatch batch;
  batch.put_with_ttl(1, "k", "v", 0);
  const std::string entry = encode_batch_entry(batch);
  EXPECT_EQ(entry[0], '\0');
  EXPECT_EQ(entry.substr(1), batch.encode_to_bytes());
}

}  // namespace
}  // namespace zududor::raft
