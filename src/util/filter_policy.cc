/*
 * Builds Bloom filters over sets of keys and tests keys against them. create_filter and may_match
 * must walk the same probe sequence: both hash with bloom_hash, step by the same rotation and
 * reduce through BitIndex, so changing one alone would make filters deny keys they hold. The count
 * in the last byte lets a filter be tested without knowing the bits per key it was built with.
 */
#include "util/filter_policy.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace zududor::util {

namespace {

constexpr std::uint32_t kMaxProbes = 30;
constexpr std::uint64_t kMinBits = 64;

std::uint32_t bloom_hash(std::string_view key) { return static_cast<std::uint32_t>(XXH3_64bits(key.data(), key.size())); }

// h mod d for a fixed divisor, without a division per probe: exact for every 32-bit h and
// every d in [1, 2^32) (Lemire, Kaser and Kurz, "Faster remainder by direct computation").
// Larger bit arrays (filters of 512 MiB or more) divide.
class BitIndex {
 public:
  // Stores 2^64 / d rounded up; 0 marks divisors that take the plain division in of(). d must not
  // be 0.
  explicit BitIndex(std::uint64_t d) : d_(d), m_(d < (std::uint64_t{1} << 32) ? ~std::uint64_t{0} / d + 1 : 0) {}
  std::uint64_t of(std::uint32_t h) const {
    if (m_ == 0) return h % d_;
    // The product wraps on purpose, keeping the fraction of h / d scaled by 2^64. For d = 80 and h
    // = 83 that is 3/80, and multiplying by d leaves 3 in the high half.
    const std::uint64_t low = m_ * h;
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(low) * d_) >> 64);
  }

 private:
  std::uint64_t d_;
  std::uint64_t m_;
};

}  // namespace

std::uint32_t BloomFilterPolicy::probe_count(std::uint64_t bits_per_key) {
  // 1 bit per key gives 0.69, rounded to 1; 50 gives 34.5, cut to 30, which may_match still
  // accepts.
  const double k = std::round(static_cast<double>(bits_per_key) * 0.69);
  return static_cast<std::uint32_t>(std::clamp(k, 1.0, static_cast<double>(kMaxProbes)));
}

std::string BloomFilterPolicy::fmt() const {
  return fmt::format("BloomFilterPolicy {{ bits_per_key: {}, k: {} }}", bits_per_key_, k_);
}

std::string BloomFilterPolicy::create_filter(std::span<const std::string_view> keys) const {
  const std::uint32_t k = probe_count(bits_per_key_);
  // An empty key set is sized as one key, so the array is never empty.
  std::uint64_t bits = bits_per_key_ * std::max<std::uint64_t>(keys.size(), 1);
  bits = std::max(bits, kMinBits);
  const std::uint64_t bytes = (bits + 7) / 8;
  // may_match recovers the modulus from the filter's size, so it has to be a whole number of
  // bytes: 7 keys at 10 bits need 70, stored as 9 bytes and probed modulo 72.
  bits = bytes * 8;

  std::string filter(bytes + 1, '\0');
  auto* array = reinterpret_cast<std::uint8_t*>(filter.data());
  const BitIndex bit_index(bits);
  for (const std::string_view key : keys) {
    std::uint32_t h = bloom_hash(key);
    const std::uint32_t delta = std::rotr(h, 17);
    for (std::uint32_t j = 0; j < k; ++j) {
      const std::uint64_t bit = bit_index.of(h);
      array[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      h += delta;
    }
  }
  filter[bytes] = static_cast<char>(k);
  return filter;
}

bool BloomFilterPolicy::may_match(std::string_view key, std::string_view filter) const {
  if (filter.size() <= 1) return true;
  const auto k = static_cast<std::uint8_t>(filter.back());
  if (k > kMaxProbes) return true;
  const std::uint64_t bits = 8 * static_cast<std::uint64_t>(filter.size() - 1);
  const auto* array = reinterpret_cast<const std::uint8_t*>(filter.data());
  const BitIndex bit_index(bits);
  std::uint32_t h = bloom_hash(key);
  const std::uint32_t delta = std::rotr(h, 17);
  for (std::uint32_t j = 0; j < k; ++j) {
    const std::uint64_t bit = bit_index.of(h);
    // Building set every probed bit of each key, so one clear bit proves absence.
    if ((array[bit / 8] & (1u << (bit % 8))) == 0) return false;
    h += delta;
  }
  return true;
}

}  // namespace zududor::util
