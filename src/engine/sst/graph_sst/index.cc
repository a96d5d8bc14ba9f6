/*
 * Appends the node index, the time index and the Bloom filter to a caller's string, each behind a
 * length that leaves out its own four bytes. The two index encoders write entries in the order
 * given, without sorting them or checking their count, so callers must stay within the header's
 * limits or the 32-bit lengths wrap. Adding and testing an id share one derivation of its probes,
 * which must stay identical on both sides.
 */
#include "engine/sst/graph_sst/index.h"

#include <algorithm>

#include "util/coding.h"

namespace zududor::engine::sst::graph_sst {

namespace {

constexpr int kBloomProbes = 7;
constexpr std::uint64_t kBitsPerNode = 10;
constexpr std::uint64_t kMinBits = 64;

std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

struct Probe {
  std::uint64_t base;
  std::uint64_t step;
};

Probe probe_of(std::uint64_t node_id) {
  // With a power-of-two bit count such as 64, an odd step gives seven distinct bits for one id.
  return {mix(node_id + 0x9E3779B97F4A7C15), mix(node_id * 0x517CC1B727220A95) | 1};
}

}  // namespace

void encode_node_index(std::span<const NodeIndexEntry> entries, std::string& dst) {
  // Two entries give 8 + 36 * 2 = 80.
  coding::put_fixed32(dst, static_cast<std::uint32_t>(8 + kNodeIndexEntrySize * entries.size()));
  coding::put_fixed64(dst, entries.size());
  for (const NodeIndexEntry& entry : entries) {
    coding::put_fixed64(dst, entry.node_id);
    coding::put_fixed32(dst, entry.hot_page);
    coding::put_fixed16(dst, 0);  // hot slot
    coding::put_fixed32(dst, 0);  // vector page
    coding::put_fixed16(dst, 0);  // vector slot
    coding::put_fixed64(dst, entry.edge_block_offset);
    coding::put_fixed64(dst, entry.props_block_offset);
  }
}

void encode_time_index(std::span<const TimeIndexEntry> entries, std::string& dst) {
  coding::put_fixed32(dst, static_cast<std::uint32_t>(4 + kTimeIndexEntrySize * entries.size()));
  coding::put_fixed32(dst, static_cast<std::uint32_t>(entries.size()));
  for (const TimeIndexEntry& entry : entries) {
    coding::put_fixed32(dst, entry.block_ordinal);
    coding::put_fixed64(dst, entry.smallest_start);
    coding::put_fixed64(dst, entry.largest_end);
  }
}

// Zero nodes still give 64 bits in 8 bytes, so the modulo below never divides by zero; 100 nodes
// give 1000 bits in 125 bytes.
BloomFilter::BloomFilter(std::uint64_t expected_nodes)
    : bit_count_(std::max(kBitsPerNode * std::max<std::uint64_t>(expected_nodes, 1), kMinBits)),
      bytes_((bit_count_ + 7) / 8, '\0') {}

void BloomFilter::add(std::uint64_t node_id) {
  const Probe probe = probe_of(node_id);
  for (int i = 0; i < kBloomProbes; ++i) {
    const std::uint64_t bit = (probe.base + static_cast<std::uint64_t>(i) * probe.step) % bit_count_;
    // The unsigned cast stops bytes from 0x80 up from sign-extending. Bit 13 is mask 0x20 in byte
    // 1.
    bytes_[bit / 8] = static_cast<char>(static_cast<unsigned char>(bytes_[bit / 8]) | (1u << (bit % 8)));
  }
}

bool BloomFilter::may_contain(std::uint64_t node_id) const {
  const Probe probe = probe_of(node_id);
  for (int i = 0; i < kBloomProbes; ++i) {
    const std::uint64_t bit = (probe.base + static_cast<std::uint64_t>(i) * probe.step) % bit_count_;
    // One clear bit proves the id absent, while seven set bits may come from other ids.
    if ((static_cast<unsigned char>(bytes_[bit / 8]) & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

void BloomFilter::encode_section(std::string& dst) const {
  // The 12 covers the 8-byte bit count and the 4-byte byte count.
  coding::put_fixed32(dst, static_cast<std::uint32_t>(12 + bytes_.size()));
  coding::put_fixed64(dst, bit_count_);
  coding::put_fixed32(dst, static_cast<std::uint32_t>(bytes_.size()));
  dst.append(bytes_);
}

}  // namespace zududor::engine::sst::graph_sst
