// The graph SST file format: the on-disk image of one graph group's memtables.
//
// A graph SST lays a graph out by access temperature, zone after zone with no gaps:
//
//   hot zone    4096-byte pages of hot entries: node id, neighbour count, delta-varint
//               neighbour ids, optional scalar-quantised code (hot_zone.h)
//   warm zone   4096-byte pages of vector entries: node id, floats (warm_zone.h)
//   edge zone   one block per source node: its edges grouped into time segments (edge_zone.h)
//   cold zone   one block per node: its opaque property bytes (cold_zone.h)
//   index zone  node index, time index and Bloom filter over node ids (index.h)
//   footer      128 bytes (GraphSstFooter)
//
// All integers are little-endian. The hot zone starts at offset 0; an empty zone has size 0
// and starts where the previous one ends. Nothing in this system reads a graph SST back; the
// layout is fixed for future readers.
//
// Page layout, shared by hot and vector pages:
//   0     4080  entries back to back; zero after the last one
//   4080  2     u16 number of entries
//   4082  8     u64 smallest node id among the entries
//   4090  4     CRC-32 (IEEE) of bytes 0..4089
//   4094  2     zero
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::sst::graph_sst {

// The name of graph SST file `number` in the SST directory: the number zero-padded to at
// least six digits, then ".gsst" (7 -> "000007.gsst"). Graph SST files take their numbers from
// the same counter as ".sst" files.
std::string graph_sst_file_name(std::uint64_t number);

// How a graph group is flushed, registered by the graph engine for each graph.
struct GraphFlushConfig {
  // Width of one time segment in an edge block, in the unit of the edges' timestamps; 0 puts
  // all of a node's edges in one segment. Used by the flush, not by the writer.
  std::uint64_t edge_segment_duration = 0;
  std::uint32_t dim = 0;     // vector dimension
  std::uint16_t m_max0 = 0;  // the graph index's level-0 neighbour limit; recorded only
  std::uint8_t metric = 0;   // 0 L2, 1 Cosine, 2 InnerProduct; recorded only
  bool has_sq_codes = false; // hot entries carry a scalar-quantised code
};

constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kPageDataSize = 4080;
constexpr std::size_t kPageCountOffset = 4080;
constexpr std::size_t kPageSmallestIdOffset = 4082;
constexpr std::size_t kPageCrcOffset = 4090;

constexpr std::uint64_t kGraphSstMagic = 0x4772706853535431;  // "1TSShprG" on disk
constexpr std::uint32_t kGraphSstFormatVersion = 1;
constexpr std::size_t kGraphSstFooterSize = 128;

// Footer flag bits.
constexpr std::uint8_t kFlagHasVectorPages = 1 << 0;
constexpr std::uint8_t kFlagHasSqCodes = 1 << 1;
constexpr std::uint8_t kFlagHasEdgeBlocks = 1 << 2;
constexpr std::uint8_t kFlagHasPropsBlocks = 1 << 3;

struct ZoneHandle {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const ZoneHandle&, const ZoneHandle&) = default;
};

enum class Zone : std::uint8_t { Hot = 0, Warm = 1, Edge = 2, Cold = 3, Index = 4 };

// The last 128 bytes of a graph SST:
//   0    8   magic            12  8  node count         28  4  dim
//   8    4   format version   20  8  edge count         32  2  m_max0
//   34   1   metric           35  1  flags              36 80  zone handles (offset, size)
//   116  8   smallest segment start (0 when there is none)
//   124  4   CRC-32 of bytes 0..123
struct GraphSstFooter {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint32_t dim = 0;
  std::uint16_t m_max0 = 0;
  std::uint8_t metric = 0;
  std::uint8_t flags = 0;
  std::array<ZoneHandle, 5> zones{};  // indexed by Zone
  std::uint64_t smallest_segment_start = 0;

  const ZoneHandle& zone(Zone z) const { return zones[static_cast<std::size_t>(z)]; }

  std::string encode() const;
  // Reads the footer from the last 128 bytes of `file`. Corruption when the file is shorter,
  // the magic, version or CRC does not match, or a zone lies outside the file.
  static Result<GraphSstFooter> decode(std::string_view file);

  friend bool operator==(const GraphSstFooter&, const GraphSstFooter&) = default;
};

// Appends `values` as LEB128 varints: the first value as is, each later one as the
// difference from its predecessor (wrapping). Nothing for an empty list.
void encode_delta_varint(std::span<const std::uint64_t> values, std::string& dst);

// Fills fixed-size pages with entries and seals them with their trailer.
class PageBuilder {
 public:
  // Adds one entry, first sealing the pending page when it holds anything and `room` bytes
  // (the entry's size, or more; at most kPageDataSize) do not fit behind it. Returns the
  // number of the page that takes the entry.
  std::uint32_t add(std::uint64_t node_id, std::string_view entry, std::size_t room);
  // Seals the pending page when it holds anything and returns every page, back to back.
  std::string finish();

 private:
  void seal();

  std::string pages_;
  std::string pending_;
  std::uint16_t pending_count_ = 0;
  std::uint64_t pending_smallest_id_ = UINT64_MAX;
};

}  // namespace zududor::engine::sst::graph_sst
