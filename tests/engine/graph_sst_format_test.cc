/*
 * Checks the byte format of graph SST files by feeding nodes, vectors, edges and properties to a
 * GraphSstWriter and comparing what comes out with hand-written hex or with the result of an
 * independent reader. The smaller tests call footer, varint, hot entry, Bloom filter and edge
 * block encoders directly; the larger ones add entries to a writer, call finish once with a sink,
 * and take the bytes apart with decode_graph_sst. Each test builds its own writers, so no state
 * passes between tests. Limits are probed from both sides, with the largest accepted value next to
 * the first refused one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sst/graph_sst/format.h"
#include "engine/sst/graph_sst/hot_zone.h"
#include "engine/sst/graph_sst/index.h"
#include "engine/sst/graph_sst/writer.h"
#include "graph_sst_test_util.h"
#include "sst_test_util.h"

namespace zududor::engine::sst::graph_sst {
namespace {

using sst::testing::hex;
using testing::decode_graph_sst;
using testing::FailingSink;
using testing::StringSink;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so compiles only in
// void functions. After a failed finish the caller still gets the bytes the sink had taken, and
// its own checks run on them.
std::string finish(GraphSstWriter& writer) {
  StringSink sink;
  const Status finished = writer.finish(sink);
  EXPECT_TRUE(finished) << finished.error().to_string();
  return sink.bytes;
}

// ---- the empty file ----

TEST(GraphSstFormatTest, EmptyGraphIsTheGolden172ByteFile) {
  // Node index (count 0), time index (count 0), a 64-bit Bloom filter, then the footer whose
  // only non-empty zone is the 44-byte index zone.
  const std::string index_zone =
      "08000000 0000000000000000  04000000 00000000  14000000 4000000000000000 08000000 0000000000000000";
  // Both cases hold no entries and differ only in config, so the two footers show which fields
  // come straight from it: dim 128 is 80000000, m_max0 32 is 2000, then the metric and the flags
  // byte. The flag for SQ codes follows the config even with no hot entry written.
  struct Case {
    GraphFlushConfig config;
    std::string footer;
  };
  const Case cases[] = {
      {{.edge_segment_duration = 0, .dim = 128, .m_max0 = 32, .metric = 1, .has_sq_codes = true},
       "3154535368707247 01000000 0000000000000000 0000000000000000 80000000 2000 01 02"
       "00000000000000000000000000000000 00000000000000000000000000000000"
       "00000000000000000000000000000000 00000000000000000000000000000000"
       "00000000000000002c00000000000000 0000000000000000 5c70a9a7"},
      {{},
       "3154535368707247 01000000 0000000000000000 0000000000000000 00000000 0000 00 00"
       "00000000000000000000000000000000 00000000000000000000000000000000"
       "00000000000000000000000000000000 00000000000000000000000000000000"
       "00000000000000002c00000000000000 0000000000000000 06f030d1"},
  };
  for (const Case& c : cases) {
    GraphSstWriter writer(c.config, 0);
    const std::string file = finish(writer);
    // The index zone takes 12 + 8 + 24 = 44 bytes and the footer 128, which makes 172. The check
    // must be fatal, since the CRC is read at offset 168 below.
    ASSERT_EQ(file.size(), 172u);
    EXPECT_EQ(file, hex(index_zone) + hex(c.footer));
    // The CRC fills the footer's last four bytes and covers the 124 footer bytes ahead of it, from
    // offset 44 up to 168. The index zone lies outside it.
    EXPECT_EQ(coding::decode_fixed32(file.data() + 168), testing::zlib_crc32(std::string_view(file).substr(44, 124)));

    const auto footer = GraphSstFooter::decode(file);
    ASSERT_TRUE(footer) << footer.error().to_string();
    // Encoding the decoded footer again must give the same 128 bytes, so a field that decode drops
    // or misreads shows up here even when no line checks it by name.
    EXPECT_EQ(footer->encode(), file.substr(44));
    EXPECT_EQ(footer->zone(Zone::Index), (ZoneHandle{0, 44}));
    EXPECT_EQ(footer->flags, c.config.has_sq_codes ? kFlagHasSqCodes : 0);
  }
}

TEST(GraphSstFormatTest, FooterDecodeRefusesDamage) {
  GraphSstWriter writer({}, 0);
  const std::string good = finish(writer);
  std::string bad_magic = good;
  // With a 44-byte index zone at the start, byte 44 is the first byte of the footer's magic.
  bad_magic[44] ^= 1;
  std::string bad_crc = good;
  bad_crc[good.size() - 1] ^= 1;
  // A zone that reaches past the footer, with the CRC recomputed so only the bound is wrong.
  GraphSstFooter footer = *GraphSstFooter::decode(good);
  // Only 44 bytes lie ahead of the footer, so a size of 45 at offset 0 reaches one byte into it.
  footer.zones[static_cast<std::size_t>(Zone::Index)].size = 45;
  const std::string bad_zone = good.substr(0, 44) + footer.encode();
  // Dropping the first byte keeps the footer whole but leaves 43 bytes for a 44-byte zone, while
  // the first 100 bytes are too few to hold a footer at all. Each kind of damage must be reported
  // as Corruption.
  for (const std::string& file : {good.substr(1), good.substr(0, 100), bad_magic, bad_crc, bad_zone}) {
    const auto decoded = GraphSstFooter::decode(file);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is(DBError::Kind::Corruption)) << decoded.error().to_string();
  }
}

// ---- encodings ----

TEST(GraphSstFormatTest, FileNames) {
  // Numbers are padded with zeros to six digits, and longer ones are kept whole rather than cut.
  EXPECT_EQ(graph_sst_file_name(7), "000007.gsst");
  EXPECT_EQ(graph_sst_file_name(1234567), "1234567.gsst");
}

// Each value is stored as its difference from the one before, starting from 0, seven bits to a
// byte with the lowest group first and the high bit set while more follow. For {5, 5, 300} the
// differences are 5, 0 and 295; 295 is 2 * 128 + 39, which gives A7 02. Going from 10 to 3 wraps
// to 2^64 - 7 and needs ten bytes.
TEST(GraphSstFormatTest, DeltaVarints) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::string bytes;
  };
  const Case cases[] = {
      {{}, ""},
      {{5, 5, 300}, "05 00 A7 02"},
      {{1, 128, 16512}, "01 7F 80 80 01"},
      {{10, 3}, "0A F9 FF FF FF FF FF FF FF FF 01"},  // unsorted input wraps
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the encoder appends to its output instead of
    // replacing it.
    std::string out = "x";
    encode_delta_varint(c.values, out);
    EXPECT_EQ(out, "x" + hex(c.bytes)) << c.bytes;
  }
}

// An entry is the 8-byte id, a one-byte neighbor count, the delta varints of the sorted neighbors,
// the code, and zeros up to a multiple of 8. The first has 8 + 1 + 4 + 2 = 15 bytes and gets one
// zero; the second has 9 and gets seven. The last fills a page's 4080 entry bytes exactly with 8 +
// 1 + 4071.
TEST(GraphSstFormatTest, HotEntryBytes) {
  const HotEntry with_code{.neighbors = {300, 5, 5}, .sq_code = std::string("ab"), .node_id = 0x0102};
  EXPECT_EQ(with_code.encode(), hex("0201000000000000 03 0500A702 6162 00"));
  const HotEntry without{.neighbors = {}, .sq_code = {}, .node_id = 7};
  EXPECT_EQ(without.encode(), hex("0700000000000000 00 00000000000000"));
  const HotEntry full_page{.neighbors = {}, .sq_code = std::string(4071, 'c'), .node_id = 1};
  EXPECT_EQ(full_page.encode()->size(), kPageDataSize);
}

TEST(GraphSstFormatTest, HotEntryRefusals) {
  // The neighbor count is stored in one byte, so 255 is the most an entry can hold. The same entry
  // is then grown by one to cross the limit.
  HotEntry entry{.neighbors = std::vector<std::uint64_t>(255, 1), .sq_code = {}, .node_id = 1};
  EXPECT_TRUE(entry.encode());
  entry.neighbors.push_back(2);
  const auto too_many = entry.encode();
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().is(DBError::Kind::InvalidArgument));
  EXPECT_EQ(too_many.error().message(), "adj_count overflow: 256 > 255");

  // One code byte more than the full page above makes 4081 bytes, which no page can hold, as an
  // entry is not split across pages.
  const HotEntry too_long{.neighbors = {}, .sq_code = std::string(4072, 'c'), .node_id = 1};
  const auto refused = too_long.encode();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(DBError::Kind::InvalidArgument));

  // The entry still has 256 neighbors here, so the writer must hand the refusal back from
  // add_hot_entry rather than leave it until finish.
  GraphSstWriter writer({}, 1);
  EXPECT_FALSE(writer.add_hot_entry(entry));
}

TEST(GraphSstFormatTest, BloomFilterSizesAndBits) {
  struct Case {
    std::uint64_t expected_nodes;
    std::uint64_t bits;
    std::size_t bytes;
  };
  // The filter gets ten bits for each expected node but at least 64, and its bytes are rounded up.
  // Six nodes would need 60 bits and get 64; seven get 70, which takes 9 bytes.
  for (const Case& c : {Case{0, 64, 8}, Case{1, 64, 8}, Case{6, 64, 8}, Case{7, 70, 9}, Case{100, 1000, 125}}) {
    const BloomFilter bloom(c.expected_nodes);
    EXPECT_EQ(bloom.bit_count(), c.bits) << c.expected_nodes;
    EXPECT_EQ(bloom.bytes(), std::string(c.bytes, '\0')) << c.expected_nodes;
  }

  BloomFilter seven(7);
  // Bits are numbered from the lowest bit of byte 0. Bits 16 and 18 make byte 2 equal to 05, and
  // bit 69 is bit 5 of byte 8, hence the final 20.
  seven.add(42);  // probes land on bits 1, 16, 18, 33, 35, 52 and 69
  EXPECT_EQ(seven.bytes(), hex("02 00 05 00 0A 00 10 00 20"));
  std::string section;
  seven.encode_section(section);
  // The section holds its length, the bit count, the byte count and the bytes. The length leaves
  // out its own four bytes: 8 + 4 + 9 = 21, or 15 in hex.
  EXPECT_EQ(section, hex("15000000 4600000000000000 09000000 020005000A00100020"));

  BloomFilter bloom(1000);
  // The ids added are multiples of 7919, and those probed with + 1 are not, so every hit on the
  // latter is a false positive. Added ids must all be found, while up to 49 false hits in 1000 are
  // tolerated.
  for (std::uint64_t id = 0; id < 1000; ++id) bloom.add(id * 7919);
  int false_positives = 0;
  for (std::uint64_t id = 0; id < 1000; ++id) {
    EXPECT_TRUE(bloom.may_contain(id * 7919));
    false_positives += bloom.may_contain(id * 7919 + 1) ? 1 : 0;
  }
  EXPECT_LT(false_positives, 50);
}

// ---- pages ----

TEST(GraphSstFormatTest, HotEntryThatOverflowsAPageStartsTheNextOne) {
  // Each entry is 8 + 1 + 1007 = 1016 bytes: four fill 4064 bytes of a page, the fifth starts
  // page 1.
  const GraphFlushConfig config{.edge_segment_duration = 0, .dim = 1007, .m_max0 = 0, .metric = 0, .has_sq_codes = true};
  GraphSstWriter writer(config, 5);
  for (std::uint64_t id = 1; id <= 5; ++id) {
    // Filling each code with its node's id makes the codes differ, so an entry that lands in the
    // wrong place or is copied twice is caught when the codes are compared below.
    ASSERT_TRUE(writer.add_hot_entry({.neighbors = {}, .sq_code = std::string(1007, static_cast<char>(id)), .node_id = id}));
  }
  // The second argument is the code length. The file does not store it per entry, so it must match
  // the 1007 bytes given to each entry above.
  const auto decoded = decode_graph_sst(finish(writer), 1007);
  ASSERT_EQ(decoded.hot_pages.size(), 2u);
  EXPECT_EQ(decoded.hot_pages[0].count, 4u);
  EXPECT_EQ(decoded.hot_pages[0].smallest_id, 1u);
  EXPECT_EQ(decoded.hot_pages[1].count, 1u);
  EXPECT_EQ(decoded.hot_pages[1].smallest_id, 5u);
  ASSERT_EQ(decoded.node_index.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // The node index records the page of each hot entry, so ids 1 to 4 map to page 0 and id 5 to
    // page 1.
    EXPECT_EQ(decoded.node_index[i].hot_page, i < 4 ? 0u : 1u);
    EXPECT_EQ(decoded.hot_entries[i].sq_code, std::string(1007, static_cast<char>(i + 1)));
  }
  EXPECT_EQ(decoded.footer.zone(Zone::Hot), (ZoneHandle{0, 2 * kPageSize}));
}

TEST(GraphSstFormatTest, VectorPagesAreSealedByTheConfiguredEntrySize) {
  // dim 4: entries of 8 + 16 = 24 bytes, 170 to a page, even when a vector is shorter.
  const GraphFlushConfig config{.edge_segment_duration = 0, .dim = 4, .m_max0 = 0, .metric = 0, .has_sq_codes = false};
  GraphSstWriter writer(config, 171);
  for (std::uint64_t id = 0; id < 171; ++id) {
    // Id 0 gets one float although dim is 4, which the writer accepts and stores without filling
    // it up to four.
    const std::vector<float> vector = id == 0 ? std::vector<float>{0.5f} : std::vector<float>{1, 2, 3, float(id)};
    ASSERT_TRUE(writer.add_vector_entry(id, vector));
  }
  const std::string file = finish(writer);
  // Pages are decoded without parsing their entries, because decode_graph_sst reads dim floats for
  // each vector and would run past the end of the short one into the next entry.
  const auto pages = testing::decode_pages(std::string_view(file).substr(0, 2 * kPageSize));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].count, 170u);
  EXPECT_EQ(pages[1].count, 1u);
  EXPECT_EQ(pages[1].smallest_id, 170u);
  // The short vector takes 12 bytes; the next entry follows it directly.
  EXPECT_EQ(pages[0].data.substr(0, 12), hex("0000000000000000 0000003F"));
  // An id at offset 12 also shows that vector entries, unlike hot entries, are not padded to a
  // multiple of 8.
  EXPECT_EQ(coding::decode_fixed64(pages[0].data.data() + 12), 1u);
  const auto footer = GraphSstFooter::decode(file);
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->zone(Zone::Warm), (ZoneHandle{0, 2 * kPageSize}));
  EXPECT_EQ(footer->flags, kFlagHasVectorPages);
}

TEST(GraphSstFormatTest, VectorRefusals) {
  struct Case {
    std::uint32_t dim;
    std::size_t floats;
    bool accepted;
  };
  // The limit is judged by dim, not by the vector passed in. Dim 1018 needs 8 + 4 * 1018 = 4080
  // bytes, a full page; dim 1019 needs 4084 and is refused even for a single float. A vector
  // longer than dim is refused too, while dim 0 with no floats is accepted.
  for (const Case& c : {Case{1018, 1018, true}, Case{1019, 1, false}, Case{3, 4, false}, Case{0, 0, true}}) {
    GraphSstWriter writer({.edge_segment_duration = 0, .dim = c.dim, .m_max0 = 0, .metric = 0, .has_sq_codes = false}, 1);
    const Status added = writer.add_vector_entry(1, std::vector<float>(c.floats, 1.0f));
    EXPECT_EQ(added.has_value(), c.accepted) << c.dim << " " << c.floats;
    if (!added) {
      EXPECT_TRUE(added.error().is(DBError::Kind::InvalidArgument));
    }
  }
}

// ---- edge blocks ----

Edge edge(std::uint64_t dst, std::uint64_t valid_from) {
  return {.dst = dst, .edge_type = 1, .valid_from = valid_from, .valid_to = 0, .properties = {}};
}

TEST(GraphSstFormatTest, EdgeBlockSegments) {
  struct Segment {
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::uint64_t> dsts;
  };
  struct Case {
    const char* name;
    std::uint64_t duration;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // (dst, valid_from)
    std::vector<Segment> segments;
  };
  // Edges are sorted by valid_from and grouped into windows of the given duration, counted from
  // the smallest valid_from, with an inclusive end. With duration 10 and a first time of 100, time
  // 135 falls in window 3, which is [130, 139]. Duration 0 gives one segment that ends at the
  // largest valid_from. In the last case 2^63 windows of length 1 span the two edges, so a build
  // that stepped through every window would not finish.
  const Case cases[] = {
      {"no edges", 10, {}, {}},
      {"one segment when duration is 0", 0, {{1, 30}, {2, 10}, {3, 20}}, {{10, 30, {2, 3, 1}}}},
      {"single edge", 10, {{1, 7}}, {{7, 16, {1}}}},
      {"empty segments dropped", 10, {{4, 160}, {1, 100}, {3, 135}, {2, 105}},
       {{100, 109, {1, 2}}, {130, 139, {3}}, {160, 169, {4}}}},
      {"equal valid_from keeps insertion order", 5, {{3, 9}, {1, 9}, {2, 9}}, {{9, 13, {3, 1, 2}}}},
      {"far apart in time", 1, {{2, std::uint64_t{1} << 63}, {1, 0}}, {{0, 0, {1}}, {std::uint64_t{1} << 63, std::uint64_t{1} << 63, {2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeEdgeBlockBuilder builder(77, c.duration);
    for (const auto& [dst, from] : c.edges) builder.add_edge(edge(dst, from));
    // The builder is given up to build, so all edges must be added before this point.
    const NodeEdgeBlock block = std::move(builder).build();
    EXPECT_EQ(block.node_id, 77u);
    ASSERT_EQ(block.segments.size(), c.segments.size());
    for (std::size_t s = 0; s < c.segments.size(); ++s) {
      EXPECT_EQ(block.segments[s].start, c.segments[s].start);
      EXPECT_EQ(block.segments[s].end, c.segments[s].end);
      std::vector<std::uint64_t> dsts;
      for (const Edge& e : block.segments[s].edges) dsts.push_back(e.dst);
      EXPECT_EQ(dsts, c.segments[s].dsts);
    }
  }
}

TEST(GraphSstFormatTest, EdgeBlockBytes) {
  const NodeEdgeBlock block{
      .node_id = 9,
      .segments = {{.start = 5,
                    .end = 14,
                    .edges = {{.dst = 2, .edge_type = 7, .valid_from = 5, .valid_to = 99, .properties = "xy"}}}}};
  // The first row is the node id, the edge total over all segments in four bytes, and the segment
  // count in one. The second is the segment's start, end and two-byte edge count. The third is the
  // edge: dst, type, valid_from, valid_to, and the properties behind a two-byte length.
  EXPECT_EQ(block.encode(), hex("0900000000000000 01000000 01"
                                "0500000000000000 0E00000000000000 0100"
                                "0200000000000000 0700 0500000000000000 6300000000000000 0200 7879"));
}

// One byte holds the segment count, two bytes the edges in a segment and two the property length,
// so the limits are 255, 65535 and 65535. A count of 65536 cut to two bytes would read back as 0.
TEST(GraphSstFormatTest, EdgeBlocksWhoseCountsOverflowTheirFieldsAreRefused) {
  const auto segments = [](std::size_t n) {
    NodeEdgeBlock block{.node_id = 1, .segments = {}};
    for (std::size_t i = 0; i < n; ++i) block.segments.push_back({.start = i, .end = i, .edges = {edge(2, i)}});
    return block;
  };
  const auto one_edge_with_props = [](std::size_t n) {
    Edge e = edge(2, 0);
    e.properties.assign(n, 'p');
    return NodeEdgeBlock{.node_id = 1, .segments = {{.start = 0, .end = 0, .edges = {e}}}};
  };
  NodeEdgeBlock crowded{.node_id = 1, .segments = {{.start = 0, .end = 0, .edges = std::vector<Edge>(65536, edge(2, 0))}}};
  struct Case {
    const char* name;
    NodeEdgeBlock block;
    bool accepted;
  };
  Case cases[] = {
      {"255 segments", segments(255), true},
      {"256 segments", segments(256), false},
      {"65535 property bytes", one_edge_with_props(65535), true},
      {"65536 property bytes", one_edge_with_props(65536), false},
      {"65536 edges in a segment", std::move(crowded), false},
  };
  // The loop variable is not const so that each block can be moved into the writer instead of
  // copied; a case's block must not be read afterwards.
  for (Case& c : cases) {
    GraphSstWriter writer({}, 1);
    const Status added = writer.add_edge_block(std::move(c.block));
    EXPECT_EQ(added.has_value(), c.accepted) << c.name;
    if (!added) {
      EXPECT_TRUE(added.error().is(DBError::Kind::InvalidArgument)) << c.name;
    }
  }
}

// ---- the whole file ----

TEST(GraphSstFormatTest, WriterLaysOutZonesAndIndexes) {
  const GraphFlushConfig config{.edge_segment_duration = 10, .dim = 2, .m_max0 = 16, .metric = 2, .has_sq_codes = true};
  GraphSstWriter writer(config, 3);
  ASSERT_TRUE(writer.add_hot_entry({.neighbors = {9, 7}, .sq_code = std::string("\x01\x02", 2), .node_id = 3}));
  ASSERT_TRUE(writer.add_hot_entry({.neighbors = {3}, .sq_code = std::string("\x03\x04", 2), .node_id = 7}));
  ASSERT_TRUE(writer.add_hot_entry({.neighbors = {}, .sq_code = std::string(2, '\0'), .node_id = 9}));
  ASSERT_TRUE(writer.add_vector_entry(3, std::vector<float>{1.5f, -2.0f}));
  ASSERT_TRUE(writer.add_vector_entry(9, std::vector<float>{0.25f, 4.0f}));
  NodeEdgeBlockBuilder seven(7, 10);
  seven.add_edge(edge(3, 120));
  seven.add_edge(edge(9, 100));
  ASSERT_TRUE(writer.add_edge_block(std::move(seven).build()));
  NodeEdgeBlockBuilder nine(9, 10);
  nine.add_edge(edge(7, 50));
  ASSERT_TRUE(writer.add_edge_block(std::move(nine).build()));
  NodeEdgeBlockBuilder stranger(11, 10);  // no hot entry: written all the same
  stranger.add_edge(edge(3, 400));
  ASSERT_TRUE(writer.add_edge_block(std::move(stranger).build()));
  ASSERT_TRUE(writer.add_props_block({.node_id = 3, .properties = "three"}));
  ASSERT_TRUE(writer.add_props_block({.node_id = 9, .properties = "nine"}));

  const std::string file = finish(writer);
  const auto d = decode_graph_sst(file, 2);
  const GraphSstFooter& f = d.footer;
  // Only the three hot entries count as nodes, so node 11 is left out here, yet its edge is part
  // of the total of 2 + 1 + 1 = 4.
  EXPECT_EQ(f.node_count, 3u);
  EXPECT_EQ(f.edge_count, 4u);
  EXPECT_EQ(f.dim, 2u);
  EXPECT_EQ(f.m_max0, 16u);
  EXPECT_EQ(f.metric, 2u);
  EXPECT_EQ(f.flags, kFlagHasVectorPages | kFlagHasSqCodes | kFlagHasEdgeBlocks | kFlagHasPropsBlocks);
  // The smallest start is taken over all blocks, not just the first: the blocks begin at 100, 50
  // and 400.
  EXPECT_EQ(f.smallest_segment_start, 50u);

  ASSERT_EQ(d.hot_entries.size(), 3u);
  // The neighbors were added as {9, 7} and come back in ascending order, as the delta encoding
  // needs.
  EXPECT_EQ(d.hot_entries[0].neighbors, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(d.hot_entries[1].sq_code, "\x03\x04");
  ASSERT_EQ(d.vectors.size(), 2u);
  EXPECT_EQ(d.vectors[1], (std::pair<std::uint64_t, std::vector<float>>{9, {0.25f, 4.0f}}));

  ASSERT_EQ(d.edge_blocks.size(), 3u);
  EXPECT_EQ(d.edge_blocks[0].node_id, 7u);
  ASSERT_EQ(d.edge_blocks[0].segments.size(), 2u);  // [100, 109] and [120, 129]
  EXPECT_EQ(d.edge_blocks[2].node_id, 11u);
  ASSERT_EQ(d.props_blocks.size(), 2u);
  EXPECT_EQ(d.props_blocks[1].properties, "nine");

  // Node 3 has no edge block and points at the first; node 7 has no property block and
  // points at the first.
  ASSERT_EQ(d.node_index.size(), 3u);
  EXPECT_EQ(d.node_index[0].node_id, 3u);
  EXPECT_EQ(d.node_index[0].edge_block_offset, d.edge_block_offsets[0]);
  EXPECT_EQ(d.node_index[0].props_block_offset, d.props_block_offsets[0]);
  // An offset alone does not show that a node has a block: nodes 3 and 7 share this one, though
  // only 7 owns it. The id at the start of the block tells them apart.
  EXPECT_EQ(d.node_index[1].edge_block_offset, d.edge_block_offsets[0]);
  EXPECT_EQ(d.node_index[1].props_block_offset, d.props_block_offsets[0]);
  EXPECT_EQ(d.node_index[2].edge_block_offset, d.edge_block_offsets[1]);
  EXPECT_EQ(d.node_index[2].props_block_offset, d.props_block_offsets[1]);
  // Offsets count from the start of the file, not of the zone, and lead to the block's node id.
  EXPECT_EQ(coding::decode_fixed64(file.data() + d.node_index[2].edge_block_offset), 9u);
  EXPECT_EQ(coding::decode_fixed64(file.data() + d.node_index[2].props_block_offset), 9u);

  ASSERT_EQ(d.time_index.size(), 3u);
  EXPECT_EQ(d.time_index[0].block_ordinal, 0u);
  EXPECT_EQ(d.time_index[0].smallest_start, 100u);
  // A block's entry runs from its first segment's start to its last segment's end, so the empty
  // gap from 110 to 119 is not visible here.
  EXPECT_EQ(d.time_index[0].largest_end, 129u);
  EXPECT_EQ(d.time_index[2].block_ordinal, 2u);

  EXPECT_EQ(d.bloom_bits, 64u);
  BloomFilter expected(3);
  // The expected filter is built from the hot entries' ids alone, without node 11, and sized for
  // three nodes like the writer's.
  for (const std::uint64_t id : {3, 7, 9}) expected.add(id);
  EXPECT_EQ(d.bloom_bytes, expected.bytes());
}

TEST(GraphSstFormatTest, BlockOffsetsAreZeroWhenAZoneIsEmptyAndEmptyEdgeBlocksSkipTheTimeIndex) {
  GraphSstWriter writer({}, 2);
  ASSERT_TRUE(writer.add_hot_entry({.neighbors = {}, .sq_code = {}, .node_id = 1}));
  ASSERT_TRUE(writer.add_hot_entry({.neighbors = {}, .sq_code = {}, .node_id = 2}));
  ASSERT_TRUE(writer.add_props_block({.node_id = 2, .properties = "p"}));
  const auto without_edges = decode_graph_sst(finish(writer), 0);
  ASSERT_EQ(without_edges.node_index.size(), 2u);
  // Zero cannot be mistaken for a real block here, since an indexed node has a hot entry and so at
  // least one hot page lies ahead of the edge and property blocks.
  EXPECT_EQ(without_edges.node_index[1].edge_block_offset, 0u);
  EXPECT_EQ(without_edges.node_index[0].props_block_offset, without_edges.props_block_offsets[0]);
  EXPECT_EQ(without_edges.footer.flags, kFlagHasPropsBlocks);

  GraphSstWriter with_empty_block({}, 1);
  ASSERT_TRUE(with_empty_block.add_hot_entry({.neighbors = {}, .sq_code = {}, .node_id = 1}));
  ASSERT_TRUE(with_empty_block.add_edge_block({.node_id = 1, .segments = {}}));
  const auto decoded = decode_graph_sst(finish(with_empty_block), 0);
  EXPECT_EQ(decoded.edge_blocks.size(), 1u);
  EXPECT_TRUE(decoded.time_index.empty());
  EXPECT_EQ(decoded.footer.smallest_segment_start, 0u);
  // The flag reports that a block was written, even one with no segments. With no segment to take
  // a start from, smallest_segment_start stays 0.
  EXPECT_EQ(decoded.footer.flags, kFlagHasEdgeBlocks);
}

TEST(GraphSstFormatTest, SinkFailureEndsFinish) {
  GraphSstWriter writer({}, 1);
  ASSERT_TRUE(writer.add_hot_entry({.neighbors = {}, .sq_code = {}, .node_id = 1}));
  // One hot entry already makes the file longer than a whole page, so a limit of 100 bytes is sure
  // to be passed before finish ends.
  FailingSink sink{.limit = 100, .bytes = {}};
  const Status finished = writer.finish(sink);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().is(DBError::Kind::Io));
  EXPECT_EQ(finished.error().message(), "disk full");
}

}  // namespace
}  // namespace zududor::engine::sst::graph_sst
