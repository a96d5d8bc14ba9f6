#include "util/crc32c.h"

#include <array>
#include <cstring>

namespace zududor::crc32c {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli polynomial

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
constexpr auto kTables = [] {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    t[0][b] = crc;
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}();

}  // namespace

std::uint32_t extend_table(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t c = ~crc;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // x86-64 is little-endian
    word ^= c;
    c = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
        kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^
        kTables[2][(word >> 40) & 0xFF] ^ kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

namespace {

// The crc32 instruction takes three cycles but a new one can start every cycle, so long inputs
// are taken as three interleaved stripes of kStripe bytes, each with a register of its own,
// and the three are joined afterwards: the register over A then B equals A's register carried
// over |B| zero bytes, XOR B's register started from zero.
constexpr std::size_t kStripe = 256;

// kCarry[i][b]: the register (b << 8i) carried over kStripe zero bytes. The carry is linear,
// so a whole register is carried by XOR-ing the entries of its four bytes.
const std::array<std::array<std::uint32_t, 256>, 4>& carry_tables() {
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 4; ++i) {
      for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b << (8 * i);
        for (std::size_t zero = 0; zero < kStripe; ++zero) c = (c >> 8) ^ kTables[0][c & 0xFF];
        t[i][b] = c;
      }
    }
    return t;
  }();
  return tables;
}

std::uint32_t carry_over_stripe(std::uint32_t c) {
  const auto& t = carry_tables();
  return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

}  // namespace

__attribute__((target("sse4.2"))) std::uint32_t extend_hardware(std::uint32_t crc, const void* data,
                                                                  std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t c = ~crc;
  while (n >= 3 * kStripe) {
    std::uint64_t c1 = 0;
    std::uint64_t c2 = 0;
    for (const std::uint8_t* end = p + kStripe; p < end; p += 8) {
      std::uint64_t w0;
      std::uint64_t w1;
      std::uint64_t w2;
      std::memcpy(&w0, p, 8);
      std::memcpy(&w1, p + kStripe, 8);
      std::memcpy(&w2, p + 2 * kStripe, 8);
      c = __builtin_ia32_crc32di(c, w0);
      c1 = __builtin_ia32_crc32di(c1, w1);
      c2 = __builtin_ia32_crc32di(c2, w2);
    }
    c = carry_over_stripe(static_cast<std::uint32_t>(c)) ^ static_cast<std::uint32_t>(c1);
    c = carry_over_stripe(static_cast<std::uint32_t>(c)) ^ static_cast<std::uint32_t>(c2);
    p += 2 * kStripe;
    n -= 3 * kStripe;
  }
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}

bool hardware_available() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}

std::uint32_t extend(std::uint32_t crc, const void* data, std::size_t n) {
  return hardware_available() ? extend_hardware(crc, data, n) : extend_table(crc, data, n);
}

}  // namespace zududor::crc32c
