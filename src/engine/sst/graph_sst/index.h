// Index zone: three sections, each behind its own u32 byte length.
//
// 1. Node index: u64 entry count N, then N entries of 36 bytes sorted by node id:
//      u64 node id, u32 hot page, u16 hot slot (0), u32 vector page (0), u16 vector slot (0),
//      u64 edge block offset, u64 property block offset (absolute file offsets)
// 2. Time index: u32 entry count M, then M entries of 20 bytes, one per edge block with at
//    least one segment, in edge-zone order: u32 block ordinal, u64 smallest segment start,
//    u64 largest segment end.
// 3. Bloom filter over node ids: u64 number of bits, u32 byte count, the bytes; bit i is bit
//    (i mod 8), least significant first, of byte (i div 8).
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace zududor::engine::sst::graph_sst {

struct NodeIndexEntry {
  std::uint64_t node_id = 0;
  std::uint32_t hot_page = 0;
  std::uint64_t edge_block_offset = 0;
  std::uint64_t props_block_offset = 0;
};

struct TimeIndexEntry {
  std::uint32_t block_ordinal = 0;
  std::uint64_t smallest_start = 0;
  std::uint64_t largest_end = 0;
};

constexpr std::size_t kNodeIndexEntrySize = 36;
constexpr std::size_t kTimeIndexEntrySize = 20;
// The most entries whose section length still fits its u32 length field.
constexpr std::uint64_t kMaxNodeIndexEntries = (std::numeric_limits<std::uint32_t>::max() - 8) / kNodeIndexEntrySize;
constexpr std::uint64_t kMaxTimeIndexEntries = (std::numeric_limits<std::uint32_t>::max() - 4) / kTimeIndexEntrySize;

// Appends the node index section, length prefix included; `entries` sorted by node id.
void encode_node_index(std::span<const NodeIndexEntry> entries, std::string& dst);
// Appends the time index section, length prefix included.
void encode_time_index(std::span<const TimeIndexEntry> entries, std::string& dst);

// Bloom filter over node ids: ten bits per expected node, at least 64 bits; seven probes
// p + i*s (i = 0..6, wrapping) where p is SplitMix64 of the id and s is the SplitMix64 mix of
// id * 0x517CC1B727220A95, made odd.
class BloomFilter {
 public:
  explicit BloomFilter(std::uint64_t expected_nodes);

  void add(std::uint64_t node_id);
  // False only for ids never added.
  bool may_contain(std::uint64_t node_id) const;

  std::uint64_t bit_count() const { return bit_count_; }
  const std::string& bytes() const { return bytes_; }
  // Appends the Bloom filter section, length prefix included.
  void encode_section(std::string& dst) const;

 private:
  std::uint64_t bit_count_;
  std::string bytes_;
};

}  // namespace zududor::engine::sst::graph_sst
