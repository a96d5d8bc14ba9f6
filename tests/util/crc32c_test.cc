/*
 * Checks CRC-32C against known values, then compares the hardware and table versions over many
 * lengths, alignments and starting checksums. The comparisons are skipped where the CPU lacks the
 * instructions. The last test checks that a checksum can be carried across any split of the input.
 */
#include "util/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zududor::crc32c {
namespace {

TEST(Crc32cTest, KnownValues) {
  EXPECT_EQ(value("123456789"), 0xE3069283u);
  EXPECT_EQ(value(""), 0u);
  EXPECT_EQ(value(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(value(std::string(32, '\xff')), 0x62A8AB43u);
  std::string ascending(32, '\0');
  for (int i = 0; i < 32; ++i) ascending[i] = static_cast<char>(i);
  EXPECT_EQ(value(ascending), 0x46DD794Eu);
  // The table version gets a known value of its own, since the comparisons below show only that
  // the two versions agree.
  EXPECT_EQ(extend_table(0, "123456789", 9), 0xE3069283u);
}

TEST(Crc32cTest, HardwareAndTableAgreeAtEveryLengthAndAlignment) {
  if (!hardware_available()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937 gen(12345);
  // The 8 spare bytes let every offset take the full length: 7 + 300 is within 308.
  std::vector<std::uint8_t> buffer(300 + 8);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(gen());
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t len = 0; len + offset <= 300 + 8 && len <= 300; ++len) {
      const auto* p = buffer.data() + offset;
      ASSERT_EQ(extend_hardware(0, p, len), extend_table(0, p, len)) << "offset " << offset << " len " << len;
      // A nonzero start shows that both versions carry on from an earlier checksum in the same
      // way.
      ASSERT_EQ(extend_hardware(0xDEADBEEF, p, len), extend_table(0xDEADBEEF, p, len));
    }
  }
}

// Long inputs go through interleaved stripes that are joined afterwards: every join, and the
// tail after the last whole group of stripes, must give the plain result.
TEST(Crc32cTest, HardwareAndTableAgreeOnLongInputs) {
  if (!hardware_available()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937 gen(99);
  std::vector<std::uint8_t> buffer(10000 + 8);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(gen());
  // The lengths fall just below, on and just above 768 and its double 1536, where the split into
  // stripes changes, and go on to longer ones with a remainder.
  for (const std::size_t len : {767, 768, 769, 775, 776, 1535, 1536, 1537, 2304, 4096, 4097, 4103, 10000}) {
    for (std::size_t offset = 0; offset < 8; offset += 3) {
      const auto* p = buffer.data() + offset;
      ASSERT_EQ(extend_hardware(0, p, len), extend_table(0, p, len)) << "offset " << offset << " len " << len;
      ASSERT_EQ(extend_hardware(0xDEADBEEF, p, len), extend_table(0xDEADBEEF, p, len)) << "len " << len;
    }
  }
}

TEST(Crc32cTest, ExtendOfSplitInputEqualsOneShot) {
  std::mt19937 gen(7);
  std::string data(257, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  const auto whole = value(data);
  // Both ends are included, so an empty head and an empty tail are covered too.
  for (std::size_t split = 0; split <= data.size(); ++split) {
    const auto head = value(data.data(), split);
    ASSERT_EQ(extend(head, data.data() + split, data.size() - split), whole) << split;
    ASSERT_EQ(extend_table(extend_table(0, data.data(), split), data.data() + split, data.size() - split), whole);
  }
}

}  // namespace
}  // namespace zududor::crc32c
