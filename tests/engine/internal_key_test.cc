/*
 * Pins down how internal keys are encoded, decoded and ordered. A fixed byte string holds the
 * layout in place, and damaged keys show the decode errors. A sorted table then checks that
 * encoded keys compare exactly as their separate fields do.
 */
#include "engine/mem/internal_key.h"

#include <gtest/gtest.h>

namespace zududor::engine::mem {
namespace {

TEST(InternalKeyTest, GoldenEncodingAndDecode) {
  const std::string key = InternalKey::encode("\x6B", 1, ValueType::Put);
  // The sequence is stored inverted in seven big-endian bytes, so 1 becomes FF FF FF FF FF FF FE
  // and newer versions sort first; the type byte follows. The explicit length 9 keeps the trailing
  // NUL.
  EXPECT_EQ(key, std::string("\x6B\xFF\xFF\xFF\xFF\xFF\xFF\xFE\x00", 9));
  auto parsed = InternalKey::decode(key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_key, "\x6B");
  EXPECT_EQ(parsed->sequence, 1u);
  EXPECT_EQ(parsed->type, ValueType::Put);
}

TEST(InternalKeyTest, DecodeErrors) {
  EXPECT_EQ(InternalKey::decode("1234567").error().to_string(), "Corruption: internal key too short");
  std::string bad = InternalKey::encode("k", 3, ValueType::Put);
  bad.back() = 4;
  EXPECT_EQ(InternalKey::decode(bad).error().to_string(), "Corruption: invalid value type");
}

TEST(InternalKeyTest, OrderMatchesEntryKeyOrder) {
  struct Entry { std::string user; std::uint64_t seq; ValueType type; };
  // Listed in the expected ascending order.
  const Entry order[] = {
      {"a", 9, ValueType::Put},         {"a", 5, ValueType::PutWithTTL}, {"a", 5, ValueType::Delete},
      {"a", 1, ValueType::Put},         {std::string("a\0", 2), 100, ValueType::Put},
      {"ab", 2, ValueType::Put},        {"\xff", 1, ValueType::Put},
  };
  // Every pair is compared in both directions and with itself. Plain byte order would fail here:
  // "a\0" would sort before "a", whose next byte is FF.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      const auto expected = i <=> j;
      const auto& a = order[i];
      const auto& b = order[j];
      EXPECT_EQ(mvcc_compare(a.user, a.seq, a.type, b.user, b.seq, b.type), expected) << i << " " << j;
      EXPECT_EQ(compare_internal_keys(InternalKey::encode(a.user, a.seq, a.type),
                                      InternalKey::encode(b.user, b.seq, b.type)),
                expected)
          << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace zududor::engine::mem
