/*
 * Tests the way from frozen graph memtables to a graph SST file. GraphRoleMapBuilder reduces the
 * memtables of each role to the key-value pairs a read would see, and flush_graph_memtables turns
 * those pairs into nodes, vectors, properties and edges and writes them to a sink. The first tests
 * build role maps by hand and decode the written bytes; the later ones build them from memtables.
 * The last test joins both halves: batch, group freeze, role map, file, and only then the release
 * of the memtables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/graph/edge_merge.h"
#include "engine/mem/memtable_set.h"
#include "engine/sst/file_writer.h"
#include "engine/sst/graph_sst/flush.h"
#include "engine/sst/graph_sst/memtable_flush.h"
#include "engine/sst/graph_sst/role_map.h"
#include "graph_sst_test_util.h"
#include "sst_test_util.h"
#include "util/coding.h"

namespace zududor::engine::sst::graph_sst {
namespace {

using graph::EdgeMergeOperator;
using graph::encode_neighbor_list;
using graph::NeighborEditKind;
using mem::ValueType;
using sst::testing::hex;
using testing::decode_graph_sst;
using testing::DecodedGraphSst;
using testing::StringSink;

// Big-endian, so that the byte order of keys is the numeric order of ids.
std::string node_key(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

std::string floats(std::initializer_list<float> values) {
  std::string out(4 * values.size(), '\0');
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// The stored edge value is an 8-byte little-endian valid_to, then the properties up to the end.
std::string edge_value(std::uint64_t valid_to, std::string_view properties) {
  std::string out;
  coding::put_fixed64(out, valid_to);
  out.append(properties);
  return out;
}

// Uses EXPECT because ASSERT cannot return from a function with a result; after a failed flush the
// decoder still runs on whatever the sink received.
DecodedGraphSst flush(const GraphFlushConfig& config, const GraphRoleMap& roles) {
  StringSink sink;
  const Status flushed = flush_graph_memtables(sink, config, roles);
  EXPECT_TRUE(flushed) << flushed.error().to_string();
  return decode_graph_sst(sink.bytes, config.dim);
}

// The pointer refers into d and must not outlive it; nullptr means that the node has no index
// entry.
const NodeIndexEntry* index_entry(const DecodedGraphSst& d, std::uint64_t id) {
  for (const NodeIndexEntry& e : d.node_index) {
    if (e.node_id == id) return &e;
  }
  return nullptr;
}

TEST(GraphSstFlushTest, EdgeKeyGoldenBytesReadBackAsTheEdge) {
  const std::string key = encode_edge_key(1, 7, 2, 0);
  // The key holds source, type and destination in big-endian form, then the inverted valid_from,
  // so 0 becomes eight FF bytes. Among keys that differ only in time, the newest therefore sorts
  // first.
  EXPECT_EQ(key, hex("0000000000000001 00000007 0000000000000002 FFFFFFFFFFFFFFFF"));
  const GraphRoleMap roles{{GraphRole::Edge, {{key, edge_value(9, "")}}}};
  const DecodedGraphSst d = flush({}, roles);
  ASSERT_EQ(d.edge_blocks.size(), 1u);
  EXPECT_EQ(d.edge_blocks[0].node_id, 1u);
  EXPECT_EQ(d.edge_blocks[0].segments.at(0).edges.at(0),
            (Edge{.dst = 2, .edge_type = 7, .valid_from = 0, .valid_to = 9, .properties = ""}));
}

TEST(GraphSstFlushTest, EveryRoleIsReadIntoItsNode) {
  const GraphFlushConfig config{.edge_segment_duration = 100, .dim = 2, .m_max0 = 8, .metric = 1, .has_sq_codes = true};
  std::string short_count = encode_neighbor_list(std::vector<std::uint64_t>{30, 10, 20});
  // Changes the low byte of the little-endian count only. The decoder takes the three ids that are
  // there, and the flush writes them in ascending order: 30, 10, 20 comes back as 10, 20, 30.
  short_count[0] = 10;  // says 10, holds 3
  const std::string full_key = encode_edge_key(5, 3, 1, 1000);
  // For one node the last pair of a role wins: the list with 99 and the properties "old" must not
  // appear in the file. Edge pairs behave differently, and each usable one becomes an edge. Keys
  // shorter than 8 bytes are read as node 0.
  GraphRoleMap roles{
      {GraphRole::Adj, {{node_key(1), encode_neighbor_list(std::vector<std::uint64_t>{99})}, {node_key(1), short_count}}},
      {GraphRole::Vec, {{node_key(1), floats({1.5f, 2.5f, 3.5f})}, {node_key(2), floats({4.0f, 5.0f})}}},
      {GraphRole::Sq, {{node_key(1), "ab"}}},
      {GraphRole::Node, {{node_key(2), "old"}, {node_key(2), "props of 2"}, {"\x07", "short key"}}},
      {GraphRole::Edge,
       {{full_key, edge_value(2000, "e1")},
        {full_key.substr(0, 22), edge_value(3000, "")},  // no timestamp: valid_from 0
        {full_key.substr(0, 21), edge_value(4000, "")},  // too short: dropped
        {encode_edge_key(5, 3, 9, 1050), "short"},        // value under 8 bytes
        {encode_edge_key(5, 3, 1, 1000), edge_value(2001, "again")}}},
      {GraphRole::Erev, {{encode_edge_key(1, 3, 5, 1000), ""}}},
  };
  const DecodedGraphSst d = flush(config, roles);

  // Nodes 0 (a short key), 1, 2 and 5 (only an edge source); 9, only a destination, is absent.
  ASSERT_EQ(d.hot_entries.size(), 4u);
  EXPECT_EQ(d.footer.node_count, 4u);
  EXPECT_EQ(d.hot_entries[0].node_id, 0u);
  EXPECT_EQ(d.hot_entries[1].node_id, 1u);
  EXPECT_EQ(d.hot_entries[1].neighbors, (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_EQ(d.hot_entries[1].sq_code, "ab");
  // Node 2 has no code in the Sq role, so dim zero bytes stand in; with codes enabled each hot
  // entry has one.
  EXPECT_EQ(d.hot_entries[2].sq_code, std::string(2, '\0'));
  EXPECT_EQ(d.hot_entries[3].node_id, 5u);
  EXPECT_TRUE(d.hot_entries[3].neighbors.empty());
  EXPECT_EQ(d.hot_entries[3].sq_code, std::string(2, '\0'));

  // Vectors keep at most dim floats.
  ASSERT_EQ(d.vectors.size(), 2u);
  EXPECT_EQ(d.vectors[0].first, 1u);
  // Three floats were stored for node 1 and dim is 2, so the third is cut off.
  EXPECT_EQ(d.vectors[0].second, (std::vector<float>{1.5f, 2.5f}));

  ASSERT_EQ(d.props_blocks.size(), 2u);
  EXPECT_EQ(d.props_blocks[0].node_id, 0u);
  EXPECT_EQ(d.props_blocks[1].properties, "props of 2");

  ASSERT_EQ(d.edge_blocks.size(), 1u);
  const NodeEdgeBlock& block = d.edge_blocks[0];
  EXPECT_EQ(block.node_id, 5u);
  EXPECT_EQ(d.footer.edge_count, 4u);  // pairs for one edge key are not merged here
  // With a duration of 100, valid_from 1000 and 1050 both fall into the segment starting at 1000,
  // and 0 into the first. The ranges between them have no edges and get no segment.
  ASSERT_EQ(block.segments.size(), 2u);  // [0, 99] and [1000, 1099]
  EXPECT_EQ(block.segments[0].start, 0u);
  ASSERT_EQ(block.segments[0].edges.size(), 1u);
  EXPECT_EQ(block.segments[0].edges[0].valid_to, 3000u);
  EXPECT_EQ(block.segments[1].start, 1000u);
  EXPECT_EQ(block.segments[1].end, 1099u);
  ASSERT_EQ(block.segments[1].edges.size(), 3u);
  EXPECT_EQ(block.segments[1].edges[0],
            (Edge{.dst = 1, .edge_type = 3, .valid_from = 1000, .valid_to = 2000, .properties = "e1"}));
  EXPECT_EQ(block.segments[1].edges[1].valid_from, 1000u);  // insertion order among equals
  EXPECT_EQ(block.segments[1].edges[1].properties, "again");
  // A value under 8 bytes has no valid_to to read; the edge is kept with valid_to 0 and without
  // properties.
  EXPECT_EQ(block.segments[1].edges[2],
            (Edge{.dst = 9, .edge_type = 3, .valid_from = 1050, .valid_to = 0, .properties = ""}));

  EXPECT_EQ(index_entry(d, 5)->edge_block_offset, d.edge_block_offsets[0]);
  // Node 1 has no edges, yet its entry holds the offset of node 5's block. An offset in the index
  // thus does not prove that the block belongs to the node; the id stored in the block tells.
  EXPECT_EQ(index_entry(d, 1)->edge_block_offset, d.edge_block_offsets[0]);
}

TEST(GraphSstFlushTest, RoleMapsWithoutNodesGiveAnEmptyGraph) {
  // Reverse edges alone create no node, so this file equals the one from an empty role map, byte
  // for byte: 172 bytes of fixed structure.
  const GraphRoleMap erev_only{{GraphRole::Erev, {{encode_edge_key(1, 3, 5, 1000), ""}}}};
  StringSink sink;
  ASSERT_TRUE(flush_graph_memtables(sink, {}, erev_only));
  EXPECT_EQ(sink.bytes.size(), 172u);
  StringSink empty;
  ASSERT_TRUE(flush_graph_memtables(empty, {}, {}));
  EXPECT_EQ(empty.bytes, sink.bytes);
}

TEST(GraphSstFlushTest, WriterRefusalsAndSinkFailuresFailTheFlush) {
  const GraphRoleMap too_many{
      {GraphRole::Adj, {{node_key(1), encode_neighbor_list(std::vector<std::uint64_t>(256, 4))}}}};
  StringSink sink;
  const Status refused = flush_graph_memtables(sink, {}, too_many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "adj_count overflow: 256 > 255");
  // The refusal has to come before the first write, or the sink would be left with part of a file.
  EXPECT_TRUE(sink.bytes.empty());

  testing::FailingSink failing{.limit = 10, .bytes = {}};
  const Status failed = flush_graph_memtables(failing, {}, {{GraphRole::Node, {{node_key(1), "p"}}}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(DBError::Kind::Io));
}

// Starts a new peak of the process's resident memory at its current size; false where the
// kernel does not offer it.
bool reset_peak_resident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  // Without the flush the byte could still sit in the stream's buffer, and good() would report
  // success before the kernel has answered.
  clear_refs.flush();
  return clear_refs.good();
}

std::int64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the peak in kB. stoll skips the blanks before the number and stops at the
    // unit; -1 means the line was not found.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A node without a code of its own stands in dim zero bytes; a dim no page can hold is
// refused before those bytes are built (a graph's dim reaches 2^32 - 1).
TEST(GraphSstFlushTest, ACodeNoPageCanHoldIsRefusedBeforeItIsBuilt) {
  GraphFlushConfig config;
  // 2^28 bytes are 256 MiB, well above the 64 MiB of growth allowed below, so building the code
  // would show up clearly. Node 1 has only properties, which makes it need the zero-filled code.
  config.dim = 1u << 28;
  config.has_sq_codes = true;
  const GraphRoleMap roles{{GraphRole::Node, {{node_key(1), "p"}}}};
  // The peak never falls by itself. Without a reset, an earlier test's higher peak could hide the
  // growth measured here.
  if (!reset_peak_resident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::int64_t before = peak_resident_bytes();
  const auto built = build_graph_sst(config, roles);
  const std::int64_t growth = peak_resident_bytes() - before;
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is(DBError::Kind::InvalidArgument)) << built.error().to_string();
  EXPECT_LT(growth, std::int64_t{64} << 20) << "the flush built a code of " << config.dim << " bytes";

  config.dim = 4071;  // the largest code a page holds beside the node id and neighbour count
  EXPECT_TRUE(build_graph_sst(config, roles));
}

// ---- role maps from memtables ----

constexpr std::uint64_t kNow = 1'000'000;

// expiry matters only for Merge and PutWithTTL, and 0 means that the entry does not expire.
struct Write {
  ValueType type;
  std::string key;
  std::string value;
  std::uint64_t expiry = 0;
};

// Writes get consecutive sequence numbers, so a later element of the vector is the newer version
// of its key.
mem::MemTablePtr memtable_of(std::uint32_t cf, std::uint64_t first_sequence, const std::vector<Write>& writes) {
  auto memtable = std::make_shared<mem::SkipListMemTable>(cf, first_sequence);
  std::uint64_t sequence = first_sequence;
  for (const Write& w : writes) {
    const bool prefixed = w.type == ValueType::Merge || w.type == ValueType::PutWithTTL;
    // Only the two prefixed types pass an expiry to insert; Put and Delete pass none, as their
    // values carry no prefix. add_usage then records what insert returned, together with one
    // entry.
    memtable->add_usage(memtable->insert(sequence++, w.type, w.key, w.value,
                                         prefixed ? std::optional<std::uint64_t>(w.expiry) : std::nullopt),
                        1);
  }
  return memtable;
}

std::string add(std::uint64_t id) { return graph::encode_neighbor_edit(NeighborEditKind::Add, id); }

TEST(GraphSstFlushTest, RoleMapsHoldWhatAReadWouldSee) {
  const EdgeMergeOperator merge(32);
  const std::string list1 = encode_neighbor_list(std::vector<std::uint64_t>{1});
  struct Case {
    const char* name;
    std::vector<Write> writes;
    const version::MergeOperator* merge_operator;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // An entry is expired as soon as its expiry is not above the current time: kNow + 1 is alive,
  // kNow is not. An expired put acts like a delete and does not bring back "old" beneath it,
  // whereas an expired merge operand is just left out and the list below it stays.
  const Case cases[] = {
      {"newest put wins", {{ValueType::Put, "k", "v1"}, {ValueType::Put, "k", "v2"}}, nullptr, {{"k", "v2"}}},
      {"a delete removes the key", {{ValueType::Put, "k", "v"}, {ValueType::Delete, "k", ""}}, nullptr, {}},
      {"a put after a delete", {{ValueType::Delete, "k", ""}, {ValueType::Put, "k", "v"}}, nullptr, {{"k", "v"}}},
      {"a live put loses its expiry prefix", {{ValueType::PutWithTTL, "k", "v", kNow + 1}}, nullptr, {{"k", "v"}}},
      {"an expired put hides older versions",
       {{ValueType::Put, "k", "old"}, {ValueType::PutWithTTL, "k", "v", kNow}}, nullptr, {}},
      {"keys come out in key order",
       {{ValueType::Put, "b", "2"}, {ValueType::Put, "a", "1"}, {ValueType::Put, "c", "3"}}, nullptr,
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"merges fold onto a put", {{ValueType::Put, "n", list1}, {ValueType::Merge, "n", add(2)}, {ValueType::Merge, "n", add(3)}},
       &merge, {{"n", encode_neighbor_list(std::vector<std::uint64_t>{1, 2, 3})}}},
      {"put, delete, put", {{ValueType::Put, "n", "x"}, {ValueType::Delete, "n", ""}, {ValueType::Put, "n", list1}},
       &merge, {{"n", list1}}},
      {"a merge with nothing below", {{ValueType::Merge, "n", add(4)}}, &merge,
       {{"n", encode_neighbor_list(std::vector<std::uint64_t>{4})}}},
      {"an expired operand is skipped", {{ValueType::Put, "n", list1}, {ValueType::Merge, "n", add(5), kNow - 1}},
       &merge, {{"n", list1}}},
      {"a merge without an operator leaves the value", {{ValueType::Put, "k", "v"}, {ValueType::Merge, "k", "op"}},
       nullptr, {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    GraphRoleMapBuilder builder(kNow);
    // The memtable is a temporary that dies at the end of this statement, so the builder has to
    // own copies of all it needs by then.
    builder.add_memtable(GraphRole::Node, *memtable_of(1, 10, c.writes), c.merge_operator);
    const GraphRoleMap roles = std::move(builder).build();
    // at() throws for a missing key, so a role that was added must be in the map even when none of
    // its pairs survive.
    EXPECT_EQ(roles.at(GraphRole::Node), c.pairs) << c.name;
    EXPECT_EQ(count_pairs(roles), c.pairs.size()) << c.name;
  }
}

TEST(GraphSstFlushTest, LaterMemtablesOfARoleApplyOnTopOfEarlierOnes) {
  GraphRoleMapBuilder builder(kNow);
  builder.add_memtable(GraphRole::Node, *memtable_of(1, 10, {{ValueType::Put, "a", "1"}, {ValueType::Put, "b", "2"}}),
                       nullptr);
  // Memtables of one role must be added from oldest to newest. Here the later one deletes "a" and
  // replaces "b"; in the opposite order both old values would win. The "a" under Sq is untouched,
  // as each role has its own keys.
  builder.add_memtable(GraphRole::Node, *memtable_of(1, 20, {{ValueType::Delete, "a", ""}, {ValueType::Put, "b", "3"}}),
                       nullptr);
  builder.add_memtable(GraphRole::Sq, *memtable_of(2, 30, {{ValueType::Put, "a", "s"}}), nullptr);
  const GraphRoleMap roles = std::move(builder).build();
  EXPECT_EQ(roles.at(GraphRole::Node), (GraphKeyValues{{"b", "3"}}));
  EXPECT_EQ(roles.at(GraphRole::Sq), (GraphKeyValues{{"a", "s"}}));
  EXPECT_EQ(count_pairs(roles), 2u);
}

// ---- a frozen group, end to end ----

TEST(GraphSstFlushTest, FrozenGroupFlushesIntoOneFile) {
  // Six role families, registered in the graph engine's order adj, vec, sq, edge, erev, node.
  const std::vector<std::uint32_t> members{10, 11, 12, 13, 14, 15};
  // Must match members position by position: the freeze returns memtables in registration order,
  // and the loop below picks the role by index.
  const GraphRole roles_of[] = {GraphRole::Adj, GraphRole::Vec, GraphRole::Sq, GraphRole::Edge, GraphRole::Erev,
                                GraphRole::Node};
  std::vector<std::uint32_t> cfs{0, 1};
  cfs.insert(cfs.end(), members.begin(), members.end());
  mem::MemTableSet set(1, cfs, 0);
  set.register_graph_group("social", members);

  wal::WriteBatch batch;
  batch.put_with_ttl(10, node_key(1), encode_neighbor_list(std::vector<std::uint64_t>{2}), 0);
  // Comes after the put of [2] in the same batch and is therefore newer, which makes the list
  // [2,3] once merged.
  batch.merge_with_ttl(10, node_key(1), add(3), 0);
  batch.put_with_ttl(11, node_key(1), floats({0.5f, 1.5f}), 0);
  batch.put_with_ttl(12, node_key(1), "qq", 0);
  batch.put_with_ttl(13, encode_edge_key(1, 4, 2, 500), edge_value(900, "likes"), 0);
  batch.put_with_ttl(13, encode_edge_key(1, 4, 3, 600), edge_value(900, ""), 0);
  // Needs the same key bytes as the put above, timestamp included; otherwise the edge to 3 would
  // survive.
  batch.delete_(13, encode_edge_key(1, 4, 3, 600));
  batch.put_with_ttl(14, encode_edge_key(2, 4, 1, 500), "", 0);
  batch.put_with_ttl(15, node_key(2), "bob", kNow + 1000);
  batch.put_with_ttl(15, node_key(3), "expired", kNow - 1);
  ASSERT_TRUE(set.apply(batch, 5));

  const auto frozen = set.freeze_graph_group("social", 100, 0);
  ASSERT_TRUE(frozen) << frozen.error().to_string();
  const EdgeMergeOperator merge(32);
  GraphRoleMapBuilder builder(kNow);
  for (std::size_t i = 0; i < frozen->size(); ++i) {
    const auto& [cf, memtable] = (*frozen)[i];
    // Only the adjacency family receives merges here, so it alone needs the operator.
    builder.add_memtable(roles_of[i], *memtable, cf == 10 ? &merge : nullptr);
  }
  const GraphRoleMap roles = std::move(builder).build();
  // One pair is left for each role: the merge folds into its list, the deleted edge disappears,
  // and the expired node 3 is dropped.
  EXPECT_EQ(count_pairs(roles), 6u);

  sst::testing::TempDir dir;
  const auto path = dir / "000007.gsst";
  auto file = BufferedFileWriter::create(path);
  ASSERT_TRUE(file);
  const GraphFlushConfig config{.edge_segment_duration = 0, .dim = 2, .m_max0 = 32, .metric = 0, .has_sq_codes = true};
  ASSERT_TRUE(flush_graph_memtables(**file, config, roles));
  // Sync and close come before the memtables are retired. Once they are gone, the file is the only
  // one of the two that still holds the data.
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->close());
  for (const auto& [cf, memtable] : *frozen) ASSERT_TRUE(set.finish_flush_by_ptr(cf, memtable));
  EXPECT_TRUE(set.get_cf(10)->flushing.empty());
  // The memtable set no longer finds the key; from here on the list can only come from the file.
  EXPECT_EQ(set.get(10, 1000, node_key(1)), std::nullopt);

  const DecodedGraphSst d = decode_graph_sst(sst::testing::read_file(path), 2);
  // Node 1 comes from its list, vector, code and edge, node 2 from its properties alone.
  EXPECT_EQ(d.footer.node_count, 2u);  // 1 and 2; the expired node 3 is gone
  ASSERT_EQ(d.hot_entries.size(), 2u);
  EXPECT_EQ(d.hot_entries[0].neighbors, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(d.hot_entries[0].sq_code, "qq");
  ASSERT_EQ(d.vectors.size(), 1u);
  EXPECT_EQ(d.vectors[0].second, (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(d.footer.edge_count, 1u);  // the deleted edge is not written
  ASSERT_EQ(d.edge_blocks.size(), 1u);
  EXPECT_EQ(d.edge_blocks[0].segments.at(0).edges.at(0).properties, "likes");
  ASSERT_EQ(d.props_blocks.size(), 1u);
  EXPECT_EQ(d.props_blocks[0].properties, "bob");  // without its expiry prefix
}

}  // namespace
}  // namespace zududor::engine::sst::graph_sst
