// Helpers for the graph SST tests: sinks, and a reader that takes a written graph SST apart
// zone by zone, checking every length against the file as it goes.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sst/graph_sst/cold_zone.h"
#include "engine/sst/graph_sst/edge_zone.h"
#include "engine/sst/graph_sst/format.h"
#include "engine/sst/graph_sst/index.h"
#include "error/db_error.h"

namespace zududor::engine::sst::graph_sst::testing {

// Keeps the appended chunks joined in call order, so positions in bytes are file offsets.
struct StringSink {
  std::string bytes;
  Status append(std::string_view data) {
    bytes.append(data);
    return {};
  }
};

// Accepts `limit` bytes, then fails every append.
struct FailingSink {
  std::size_t limit = 0;
  std::string bytes;
  Status append(std::string_view data) {
    // A chunk that does not fit is refused whole and leaves bytes as it was. With limit 100 and 60
    // bytes held, a chunk of 50 fails, while one of 40 would still be taken.
    if (bytes.size() + data.size() > limit) return fail(DBError::io("disk full"));
    bytes.append(data);
    return {};
  }
};

// Calls zlib directly, starting from 0, to give the tests a checksum to compare with the stored
// ones. The length is narrowed to zlib's uInt, which is ample for a page or a footer.
inline std::uint32_t zlib_crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size())));
}

// Reads fixed-width little-endian fields; a read past the end records a test failure and
// yields zeros.
class ByteReader {
 public:
  // The reader only views the bytes, so their owner must outlive it.
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  T get() {
    T value{};
    if (bytes_.size() < sizeof(T)) {
      ADD_FAILURE() << "read past the end";
      // ADD_FAILURE does not stop the test. Dropping the remaining bytes makes remaining() return
      // 0, which ends the loops that read until a zone is used up.
      bytes_ = {};
      return value;
    }
    // Copying with memcpy allows fields at odd offsets, such as the segment start behind a
    // one-byte count. It keeps the host's byte order, so the host must be little-endian to match
    // the file.
    std::memcpy(&value, bytes_.data(), sizeof(T));
    bytes_.remove_prefix(sizeof(T));
    return value;
  }
  std::string bytes(std::size_t n) {
    if (bytes_.size() < n) {
      ADD_FAILURE() << "read past the end";
      bytes_ = {};
      return {};
    }
    std::string out(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return out;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    // Takes at most ten bytes, with shifts 0 to 63. For A7 02 the result is 39 + (2 << 7) = 295. A
    // read past the end yields 0, whose clear high bit ends the loop.
    for (int shift = 0; shift < 64; shift += 7) {
      const auto byte = get<std::uint8_t>();
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }
  std::size_t remaining() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

struct Page {
  std::string data;  // the 4080 entry bytes
  std::uint16_t count = 0;
  std::uint64_t smallest_id = 0;
};

struct DecodedHotEntry {
  std::uint64_t node_id = 0;
  std::vector<std::uint64_t> neighbors;
  std::string sq_code;
  // Neither the page number nor the offset is stored in the entry; both come from where the reader
  // stood.
  std::uint32_t page = 0;
  std::size_t offset_in_page = 0;
};

struct DecodedGraphSst {
  GraphSstFooter footer;
  std::vector<Page> hot_pages;
  std::vector<Page> vector_pages;
  std::vector<DecodedHotEntry> hot_entries;
  std::vector<std::pair<std::uint64_t, std::vector<float>>> vectors;
  std::vector<NodeEdgeBlock> edge_blocks;
  // Runs parallel to edge_blocks and holds each block's offset from the start of the file, to
  // compare with the node index.
  std::vector<std::uint64_t> edge_block_offsets;
  std::vector<NodePropsBlock> props_blocks;
  std::vector<std::uint64_t> props_block_offsets;
  std::vector<NodeIndexEntry> node_index;
  std::vector<TimeIndexEntry> time_index;
  std::uint64_t bloom_bits = 0;
  std::string bloom_bytes;
};

inline std::vector<Page> decode_pages(std::string_view zone) {
  std::vector<Page> pages;
  EXPECT_EQ(zone.size() % kPageSize, 0u);
  // A partial page at the end is left out, since it has already failed the size check above.
  for (std::size_t at = 0; at + kPageSize <= zone.size(); at += kPageSize) {
    const std::string_view page = zone.substr(at, kPageSize);
    ByteReader trailer(page.substr(kPageCountOffset));
    Page decoded{.data = std::string(page.substr(0, kPageDataSize)), .count = 0, .smallest_id = 0};
    decoded.count = trailer.get<std::uint16_t>();
    decoded.smallest_id = trailer.get<std::uint64_t>();
    // The checksum covers everything ahead of it in the page, the entry count and smallest id
    // included.
    EXPECT_EQ(trailer.get<std::uint32_t>(), zlib_crc32(page.substr(0, kPageCrcOffset))) << "page " << pages.size();
    EXPECT_EQ(trailer.get<std::uint16_t>(), 0u);
    pages.push_back(std::move(decoded));
  }
  return pages;
}

// Takes the file apart. Hot entries carry a code of `sq_code_size` bytes when the footer says
// they carry one; vector entries hold `dim` floats (the footer's dim).
inline DecodedGraphSst decode_graph_sst(std::string_view file, std::size_t sq_code_size) {
  DecodedGraphSst out;
  auto footer = GraphSstFooter::decode(file);
  if (!footer) {
    ADD_FAILURE() << footer.error().to_string();
    return out;
  }
  out.footer = *footer;
  const auto zone = [&](Zone z) {
    const ZoneHandle& h = out.footer.zone(z);
    return file.substr(h.offset, h.size);
  };
  // Zones follow each other without gaps, up to the footer.
  std::uint64_t position = 0;
  // Relies on the footer listing its zones in file order. An empty zone must still carry the
  // running position as its offset, not 0.
  for (const ZoneHandle& h : out.footer.zones) {
    EXPECT_EQ(h.offset, position);
    position += h.size;
  }
  EXPECT_EQ(position + kGraphSstFooterSize, file.size());

  out.hot_pages = decode_pages(zone(Zone::Hot));
  const bool has_codes = (out.footer.flags & kFlagHasSqCodes) != 0;
  for (std::uint32_t p = 0; p < out.hot_pages.size(); ++p) {
    const Page& page = out.hot_pages[p];
    ByteReader in(page.data);
    for (std::uint16_t i = 0; i < page.count; ++i) {
      DecodedHotEntry entry;
      entry.page = p;
      entry.offset_in_page = kPageDataSize - in.remaining();
      EXPECT_EQ(entry.offset_in_page % 8, 0u);
      entry.node_id = in.get<std::uint64_t>();
      const auto count = in.get<std::uint8_t>();
      std::uint64_t previous = 0;
      // Each varint is added to the running sum, which undoes the delta encoding: 5, 0, 295 become
      // 5, 5, 300.
      for (int n = 0; n < count; ++n) entry.neighbors.push_back(previous += in.varint());
      if (has_codes) entry.sq_code = in.bytes(sq_code_size);
      const std::size_t used = kPageDataSize - in.remaining() - entry.offset_in_page;
      // The bytes up to the next multiple of 8 must be zero: an entry of 15 bytes has one, and one
      // of 16 has none because of the outer remainder.
      EXPECT_EQ(in.bytes((8 - used % 8) % 8), std::string((8 - used % 8) % 8, '\0'));
      out.hot_entries.push_back(std::move(entry));
    }
    const std::size_t rest = in.remaining();
    EXPECT_EQ(in.bytes(rest), std::string(rest, '\0')) << "bytes after the last entry of hot page " << p;
  }

  out.vector_pages = decode_pages(zone(Zone::Warm));
  for (const Page& page : out.vector_pages) {
    ByteReader in(page.data);
    for (std::uint16_t i = 0; i < page.count; ++i) {
      const auto id = in.get<std::uint64_t>();
      std::vector<float> vector(out.footer.dim);
      for (float& f : vector) f = in.get<float>();
      out.vectors.emplace_back(id, std::move(vector));
    }
  }

  ByteReader edges(zone(Zone::Edge));
  while (edges.remaining() > 0) {
    // The zone's end less the unread bytes is the file offset of the block about to be read. A
    // zone at 8192 of 100 bytes with 60 left gives 8232.
    out.edge_block_offsets.push_back(out.footer.zone(Zone::Edge).offset + out.footer.zone(Zone::Edge).size -
                                     edges.remaining());
    NodeEdgeBlock block;
    block.node_id = edges.get<std::uint64_t>();
    const auto total = edges.get<std::uint32_t>();
    const auto segments = edges.get<std::uint8_t>();
    for (int s = 0; s < segments; ++s) {
      TimeSegment segment;
      segment.start = edges.get<std::uint64_t>();
      segment.end = edges.get<std::uint64_t>();
      const auto count = edges.get<std::uint16_t>();
      for (int e = 0; e < count; ++e) {
        Edge edge;
        edge.dst = edges.get<std::uint64_t>();
        edge.edge_type = edges.get<std::uint16_t>();
        edge.valid_from = edges.get<std::uint64_t>();
        edge.valid_to = edges.get<std::uint64_t>();
        // The length is read first, as an argument is evaluated before the call that uses it; the
        // properties then follow directly.
        edge.properties = edges.bytes(edges.get<std::uint16_t>());
        segment.edges.push_back(std::move(edge));
      }
      block.segments.push_back(std::move(segment));
    }
    // The block's header repeats the edge total, which must equal the sum over its segments.
    EXPECT_EQ(total, block.edge_count());
    out.edge_blocks.push_back(std::move(block));
  }

  ByteReader cold(zone(Zone::Cold));
  while (cold.remaining() > 0) {
    out.props_block_offsets.push_back(out.footer.zone(Zone::Cold).offset + out.footer.zone(Zone::Cold).size -
                                      cold.remaining());
    NodePropsBlock block;
    block.node_id = cold.get<std::uint64_t>();
    block.properties = cold.bytes(cold.get<std::uint32_t>());
    out.props_blocks.push_back(std::move(block));
  }

  ByteReader index(zone(Zone::Index));
  const auto node_index_length = index.get<std::uint32_t>();
  const auto node_count = index.get<std::uint64_t>();
  // A node index entry is 8 + 4 + 2 + 4 + 2 + 8 + 8 = 36 bytes. The length counts the 8-byte node
  // count but not itself, so three nodes give 116.
  EXPECT_EQ(node_index_length, 8 + 36 * node_count);
  // The test on the remaining bytes keeps a wrong count from looping far past the end of the zone.
  for (std::uint64_t i = 0; i < node_count && index.remaining() >= 36; ++i) {
    NodeIndexEntry entry;
    entry.node_id = index.get<std::uint64_t>();
    entry.hot_page = index.get<std::uint32_t>();
    EXPECT_EQ(index.get<std::uint16_t>(), 0u);  // hot slot
    EXPECT_EQ(index.get<std::uint32_t>(), 0u);  // vector page
    EXPECT_EQ(index.get<std::uint16_t>(), 0u);  // vector slot
    entry.edge_block_offset = index.get<std::uint64_t>();
    entry.props_block_offset = index.get<std::uint64_t>();
    out.node_index.push_back(entry);
  }
  const auto time_index_length = index.get<std::uint32_t>();
  const auto time_count = index.get<std::uint32_t>();
  // An entry is 4 + 8 + 8 = 20 bytes, behind a 4-byte count. Widening the count to 64 bits keeps
  // the product from wrapping.
  EXPECT_EQ(time_index_length, 4 + 20 * std::uint64_t{time_count});
  for (std::uint32_t i = 0; i < time_count && index.remaining() >= 20; ++i) {
    TimeIndexEntry entry;
    entry.block_ordinal = index.get<std::uint32_t>();
    entry.smallest_start = index.get<std::uint64_t>();
    entry.largest_end = index.get<std::uint64_t>();
    out.time_index.push_back(entry);
  }
  const auto bloom_length = index.get<std::uint32_t>();
  out.bloom_bits = index.get<std::uint64_t>();
  const auto bloom_bytes = index.get<std::uint32_t>();
  EXPECT_EQ(bloom_length, 12 + bloom_bytes);
  out.bloom_bytes = index.bytes(bloom_bytes);
  // Nothing may follow the Bloom filter, so unknown bytes at the end of the index zone fail the
  // test.
  EXPECT_EQ(index.remaining(), 0u);
  return out;
}

}  // namespace zududor::engine::sst::graph_sst::testing
