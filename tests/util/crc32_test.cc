/*
 * Checks a CRC-32 against known values, and that extending the checksum of a prefix by the rest
 * gives the checksum of the whole, with either part allowed to be empty.
 */
#include "util/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace zududor::crc32 {
namespace {

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(value("123456789"), 0xCBF43926u);
  EXPECT_EQ(value(""), 0u);
  EXPECT_EQ(value(std::string(32, '\0')), 0x190A55ADu);
}

TEST(Crc32Test, ExtendContinuesAMessage) {
  const std::string message = "The quick brown fox jumps over the lazy dog";
  for (std::size_t split = 0; split <= message.size(); ++split) {
    const std::string_view m = message;
    EXPECT_EQ(extend(value(m.substr(0, split)), m.substr(split)), 0x414FA339u) << split;
  }
}

}  // namespace
}  // namespace zududor::crc32
