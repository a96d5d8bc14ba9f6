// FilterPolicy: summarises a set of keys into a filter that can rule a key out without reading
// data blocks. BloomFilterPolicy is the one implementation.
//
// Policies are immutable and shared by every table builder and reader of a database, from any
// number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zududor::util {

class FilterPolicy {
 public:
  virtual ~FilterPolicy() = default;

  // The policy's text form, for diagnostics.
  virtual std::string fmt() const = 0;
  // Names the filter block in the metaindex ("filter." + name).
  virtual std::string_view name() const = 0;
  virtual std::string create_filter(std::span<const std::string_view> keys) const = 0;
  // False only when `key` was certainly not among the keys the filter was built from.
  virtual bool may_match(std::string_view key, std::string_view filter) const = 0;
};

// Bloom filter bytes: a bit array of B bytes (bit i is bit i mod 8 of byte i / 8), then one
// byte holding the probe count used. Keys are hashed with the low 32 bits of XXH3-64 (seed 0);
// probe j tests bit (h + j * rotr32(h, 17)) mod 8B, in 32-bit arithmetic.
class BloomFilterPolicy final : public FilterPolicy {
 public:
  static constexpr std::string_view kName = "custom.BloomFilter";

  // `k` is recorded for the text form only; filters derive their probe count from
  // `bits_per_key` (probe_count).
  BloomFilterPolicy(std::uint64_t bits_per_key, std::uint8_t k) : bits_per_key_(bits_per_key), k_(k) {}

  std::uint64_t bits_per_key() const { return bits_per_key_; }
  std::uint8_t k() const { return k_; }
  // round(bits_per_key x 0.69), clamped to 1..30: 7 for 10 bits per key.
  static std::uint32_t probe_count(std::uint64_t bits_per_key);

  // BloomFilterPolicy { bits_per_key: 10, k: 6 }
  std::string fmt() const override;
  std::string_view name() const override { return kName; }
  std::string create_filter(std::span<const std::string_view> keys) const override;
  // True for filters of one byte or less and for probe counts above 30 (kept for other
  // encodings): such filters rule nothing out.
  bool may_match(std::string_view key, std::string_view filter) const override;

 private:
  std::uint64_t bits_per_key_;
  std::uint8_t k_;
};

}  // namespace zududor::util
