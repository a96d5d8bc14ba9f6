// The graph engine over a database: the six families, the batches it builds, and edge
// queries through the whole read path (frozen memtables, flushed tables, reopens) with
// deletions, edge types, time windows and read sequences.
#include <gtest/gtest.h>

#include "engine/graph/edge_codec.h"
#include "engine/graph/edge_merge.h"
#include "engine/graph/graph_engine.h"
#include "engine/sst/graph_sst/flush.h"
#include "graph_fixture.h"
#include "util/coding.h"

namespace zududor::engine::graph {
namespace {

using sst::graph_sst::GraphRole;
using testing::GraphDb;
using testing::small_config;

// Ids are stored as eight big-endian bytes, so a scan of a family keyed by node meets the nodes in
// id order.
std::string be(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

// Keeps the order the query returned, so comparing the result with a list checks order as well as
// membership.
std::vector<std::uint64_t> dsts(const std::vector<EdgeOutput>& edges) {
  std::vector<std::uint64_t> out;
  for (const EdgeOutput& edge : edges) out.push_back(edge.dst);
  return out;
}

// gtest builds a new fixture object for each test, so tests do not share a GraphDb, and the graph
// is open before the test body runs.
class GraphEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { graph_.open(); }
  GraphDb graph_{small_config(), db::testing::small_options()};
};

TEST(GraphEngineCreate, SixFamiliesInRoleOrderNamedAfterTheGraph) {
  // Declared before the database so that it is destroyed after it.
  db::testing::TempDir dir;
  auto db = db::testing::open_ok(dir.path(), db::testing::small_options());
  // The name holds a colon, which is also the separator in family names, to show that it is kept
  // as it stands.
  auto config = small_config("a:b");
  auto ids = GraphEngine::create_graph_cfs_with_config(*db, "a:b", 8, config);
  ASSERT_TRUE(ids) << ids.error().to_string();
  // Listed in the same order as the roles below, because the loop pairs the two arrays by index.
  const std::uint32_t in_order[] = {ids->adj_cf, ids->vec_cf, ids->sq_cf, ids->edge_cf, ids->erev_cf, ids->node_cf};
  const GraphRole roles[] = {GraphRole::Adj, GraphRole::Vec, GraphRole::Sq, GraphRole::Edge, GraphRole::Erev,
                             GraphRole::Node};
  for (std::size_t i = 0; i < 6; ++i) {
    auto cf = db->get_cfd(in_order[i]);
    ASSERT_TRUE(cf);
    EXPECT_EQ((*cf)->cf_type(), mem::CfType::Graph);
    EXPECT_EQ((*cf)->graph_name(), "a:b");
    EXPECT_EQ((*cf)->graph_role(), roles[i]);
    EXPECT_EQ((*cf)->merge_operator() != nullptr, i == 0) << "only adj merges";
    // The six ids are consecutive, so the families were created one after another in this order.
    if (i > 0) EXPECT_EQ(in_order[i], in_order[i - 1] + 1);
  }
  EXPECT_TRUE(db->is_graph_cf(ids->node_cf));

  auto again = GraphEngine::create_graph_cfs_with_config(*db, "a:b", 8, config);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(DBError::Kind::ColumnFamilyExists));
  // A family is named g, the graph name and the role, joined by colons. The error names adj, the
  // first of the six to be created.
  EXPECT_NE(again.error().to_string().find("g:a:b:adj"), std::string::npos) << again.error().to_string();

  // The flush settings record m_max0 in 16 bits: larger values are refused before anything
  // is created.
  auto wide = small_config("wide");
  // 70000 is above 65535, the largest value 16 bits can hold. The call below passes 16 as its own
  // argument, so it is the value in the configuration that gets it refused.
  wide.m_max0 = 70000;
  auto refused = GraphEngine::create_graph_cfs_with_config(*db, "wide", 16, wide);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(DBError::Kind::InvalidArgument));
  // 65536 is the first value that does not fit, given here through the argument and with no
  // configuration.
  EXPECT_FALSE(GraphEngine::create_graph_cfs_with_config(*db, "wider", 65536, std::nullopt));
  // Reuses the refused name: a family left behind by the failed attempt would make this fail as
  // already existing.
  EXPECT_TRUE(GraphEngine::create_graph_cfs_with_config(*db, "wide", 16, std::nullopt)) << "nothing was created";

  // SPFresh graphs have no merge operator on adj.
  auto spfresh = small_config("sp");
  spfresh.use_spfresh = 1;
  auto sp_ids = GraphEngine::create_graph_cfs_with_config(*db, "sp", 8, spfresh);
  ASSERT_TRUE(sp_ids);
  EXPECT_EQ((*db->get_cfd(sp_ids->adj_cf))->merge_operator(), nullptr);
  db->close();
}

TEST_F(GraphEngineTest, AddNodeWithoutVectorIsOnePutAndWithVectorCarriesTheBackendWrites) {
  const GraphCfIds& ids = graph_.engine().cf_ids();
  // add_node on the engine returns a batch and writes nothing to the database, so the operations
  // can be read back one by one.
  auto plain = graph_.engine().add_node(7, "props", std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->count(), 1u);
  wal::BatchOp op;
  auto reader = plain->reader();
  ASSERT_TRUE(reader.next(op));
  EXPECT_EQ(op.kind, wal::BatchOpKind::Put);
  EXPECT_EQ(op.cf, ids.node_cf);
  EXPECT_EQ(op.key, be(7));
  EXPECT_EQ(op.value, "props");
  EXPECT_EQ(op.ttl, 0u);

  // Node 1 has to be there first: it is the neighbour that makes node 2 produce a merge on adj.
  graph_.add_node(1, "one", std::vector<float>{0, 0, 0, 0});
  auto with_vector = graph_.engine().add_node(2, "two", std::vector<float>{1, 0, 0, 0});
  ASSERT_TRUE(with_vector);
  std::vector<std::pair<wal::BatchOpKind, std::uint32_t>> shape;
  for (auto r = with_vector->reader(); r.next(op);) shape.emplace_back(op.kind, op.cf);
  // The node record comes first, then node 2's own list, the edit to node 1's list and the vector.
  // There is no sq write because the backend has not been trained.
  const std::vector<std::pair<wal::BatchOpKind, std::uint32_t>> expected = {{wal::BatchOpKind::Put, ids.node_cf},
                                                                            {wal::BatchOpKind::Put, ids.adj_cf},
                                                                            {wal::BatchOpKind::Merge, ids.adj_cf},
                                                                            {wal::BatchOpKind::Put, ids.vec_cf}};
  EXPECT_EQ(shape, expected);

  EXPECT_EQ(graph_.engine().add_node(3, "x", std::vector<float>{1}).error(), "vector dimension mismatch");
  // The two are nodes 1 and 2. Node 2 counts although its batch was never written, since building
  // the batch already inserts the vector into the backend. Node 7 has no vector and does not
  // count.
  EXPECT_EQ(graph_.engine().backend().pending_count(), 2u) << "the refused vector is not indexed";
}

TEST_F(GraphEngineTest, EdgeTypesAreSixteenBitHashesReportedAsText) {
  EXPECT_EQ(edge_type_id(""), 0);
  EXPECT_EQ(edge_type_id("a"), 97);
  // Each step multiplies by 31 and adds the next byte: 97 * 31 + 98 = 3105.
  EXPECT_EQ(edge_type_id("ab"), 97 * 31 + 98);
  // Wrapping at 32 bits and cutting to 16 at the end gives the same result as wrapping at 16 bits
  // at each step, because 65536 divides 2^32.
  std::uint32_t wide = 0;
  for (const char c : std::string("a long edge type name")) wide = wide * 31 + static_cast<std::uint8_t>(c);
  EXPECT_EQ(edge_type_id("a long edge type name"), static_cast<std::uint16_t>(wide));

  graph_.add_edge({.edge_type = "a", .properties = "p", .src = 1, .dst = 2, .valid_from = 10, .valid_to = 20});
  const auto forward = graph_.query({.node_id = 1});
  ASSERT_EQ(forward.size(), 1u);
  // The name itself does not come back: "a" hashes to 97 and is reported as type_97.
  EXPECT_EQ(forward[0], (EdgeOutput{1, 2, "type_97", 10, 20, "p"}));
  // A reverse query reports the edge from the other end, with its forward entry's values.
  const auto reverse = graph_.query({.node_id = 2, .reverse = true});
  ASSERT_EQ(reverse.size(), 1u);
  EXPECT_EQ(reverse[0], (EdgeOutput{2, 1, "type_97", 10, 20, "p"}));
  // Node 2 has an incoming edge but no outgoing one, so a forward query must not pick up the
  // reverse entry.
  EXPECT_TRUE(graph_.query({.node_id = 2}).empty());
}

// Validity [valid_from, valid_to] (valid_to 0: open-ended) against the window [start, end]
// (0: no bound), both ends inclusive.
TEST_F(GraphEngineTest, TimeWindowsSelectEdgesWhoseValidityOverlapsThem) {
  // The three edges cover no bounds at all, a closed interval and a start with no end.
  graph_.add_edge({.edge_type = "t", .src = 1, .dst = 10, .valid_from = 0, .valid_to = 0});
  graph_.add_edge({.edge_type = "t", .src = 1, .dst = 11, .valid_from = 100, .valid_to = 200});
  graph_.add_edge({.edge_type = "t", .src = 1, .dst = 12, .valid_from = 300, .valid_to = 0});
  struct Case {
    std::uint64_t start, end;
    std::vector<std::uint64_t> forward;
  };
  // An edge matches if it starts no later than the window's end and ends no earlier than its
  // start, with 0 lifting a bound. Edge 11 (100 to 200) is in [200, 250] because it touches 200,
  // but not in [201, 250]. Edge 12 (from 300) is missing from both and appears in [300, 300].
  const Case cases[] = {
      {0, 0, {10, 11, 12}},    {5, 0, {10, 11, 12}},   {150, 160, {10, 11}}, {200, 250, {10, 11}},
      {201, 250, {10}},        {0, 99, {10}},          {0, 100, {10, 11}},   {300, 300, {10, 12}},
      {1000, 0, {10, 12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dsts(graph_.query({.node_id = 1, .time_start = c.start, .time_end = c.end})), c.forward)
        << "window [" << c.start << ", " << c.end << "]";
    for (const std::uint64_t dst : {10, 11, 12}) {
      const bool listed = std::find(c.forward.begin(), c.forward.end(), dst) != c.forward.end();
      // Each destination has a single incoming edge, so the reverse query returns one edge or none
      // and must agree with the forward result.
      EXPECT_EQ(graph_.query({.node_id = dst, .time_start = c.start, .time_end = c.end, .reverse = true}).size(),
                listed ? 1u : 0u)
          << "reverse of " << dst << " in [" << c.start << ", " << c.end << "]";
    }
  }
}

TEST_F(GraphEngineTest, EdgeTypeFilterAndKeyOrder) {
  // Two types, two destinations and two start times make eight edges. valid_from is part of an
  // edge's identity, so the same pair with start times 1 and 9 is two edges. Destination 5 is
  // written before 3, so sorted results cannot come from insertion order.
  for (const char* type : {"likes", "follows"}) {
    for (const std::uint64_t dst : {5, 3}) {
      for (const std::uint64_t from : {1, 9}) {
        graph_.add_edge({.edge_type = type, .src = 1, .dst = dst, .valid_from = from, .valid_to = 0});
      }
    }
  }
  const auto likes = graph_.query({.node_id = 1, .edge_type = "likes"});
  ASSERT_EQ(likes.size(), 4u);
  for (const auto& edge : likes) EXPECT_EQ(edge.edge_type, edge_type_text(edge_type_id("likes")));
  const auto all = graph_.query({.node_id = 1});
  ASSERT_EQ(all.size(), 8u);
  // By type id, then other node, then newest valid_from first.
  const bool follows_first = edge_type_id("follows") < edge_type_id("likes");
  const std::string first_type = edge_type_text(edge_type_id(follows_first ? "follows" : "likes"));
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> order;
  for (const auto& edge : all) order.emplace_back(edge.edge_type, edge.dst, edge.valid_from);
  EXPECT_EQ(std::get<0>(order[0]), first_type);
  EXPECT_EQ(std::get<1>(order[0]), 3u);
  // For destination 3 the edge from 9 precedes the one from 1; then the order moves on to
  // destination 5.
  EXPECT_EQ(std::get<2>(order[0]), 9u);
  EXPECT_EQ(std::get<2>(order[1]), 1u);
  EXPECT_EQ(std::get<1>(order[2]), 5u);
  EXPECT_TRUE(graph_.query({.node_id = 1, .edge_type = "unknown"}).empty());
  // Two edges of this type reach node 3, one for each start time.
  EXPECT_EQ(graph_.query({.node_id = 3, .reverse = true, .edge_type = "follows"}).size(), 2u);
}

// Edges in the active memtable, a frozen one, flushed tables and after a reopen; deletions in
// any of them hide older versions wherever those live.
TEST_F(GraphEngineTest, QueriesSeeEveryLayerOfTheReadPathAndHonourDeletions) {
  graph_.add_edge({.edge_type = "e", .properties = "old", .src = 1, .dst = 2, .valid_from = 5, .valid_to = 0});
  graph_.add_edge({.edge_type = "e", .src = 1, .dst = 3, .valid_from = 5, .valid_to = 0});
  graph_.add_edge({.edge_type = "e", .src = 1, .dst = 4, .valid_from = 5, .valid_to = 0});
  graph_.add_node(1, "node-one");
  graph_.flush();
  // A newer version of 1->2 and a deletion of 1->3, both in memtables over the flushed data.
  graph_.add_edge({.edge_type = "e", .properties = "new", .src = 1, .dst = 2, .valid_from = 5, .valid_to = 50});
  // The deletion has to name valid_from, since that is part of the key. One batch hides the edge
  // in both directions, as the reverse query for node 3 checks.
  graph_.write(graph_.engine().remove_edge(1, "e", 3, 5));
  // Frozen but not yet flushed: the group is frozen by hand, its flush not run.
  auto frozen = graph_.db().freeze_for_flush(graph_.engine().cf_ids().edge_cf);
  ASSERT_TRUE(frozen);
  // The freeze left a new active memtable, and this edge goes there. The query below therefore has
  // to combine a flushed table, a frozen memtable and an active one.
  graph_.add_edge({.edge_type = "e", .src = 1, .dst = 6, .valid_from = 5, .valid_to = 0});

  const std::vector<EdgeOutput> expected = {{1, 2, edge_type_text(edge_type_id("e")), 5, 50, "new"},
                                            {1, 4, edge_type_text(edge_type_id("e")), 5, 0, ""},
                                            {1, 6, edge_type_text(edge_type_id("e")), 5, 0, ""}};
  EXPECT_EQ(graph_.query({.node_id = 1}), expected);
  EXPECT_TRUE(graph_.query({.node_id = 3, .reverse = true}).empty());
  EXPECT_EQ(graph_.query({.node_id = 2, .reverse = true}).at(0).properties, "new");
  EXPECT_EQ(*graph_.engine().get_node(graph_.db(), 1), "node-one");
  // The outer result reports errors and the inner optional reports absence. Node 2 is only an
  // edge's endpoint and was never added as a node.
  EXPECT_EQ(*graph_.engine().get_node(graph_.db(), 2), std::nullopt);

  // The deletion of 1->3 now sits in a newer table than the edge it hides, and the answer must not
  // change.
  ASSERT_TRUE(graph_.db().flush_memtable(*frozen));
  EXPECT_EQ(graph_.query({.node_id = 1}), expected);
  // Edge 1->6 was still in the active memtable, so this also checks that unflushed writes come
  // back.
  graph_.reopen();
  EXPECT_EQ(graph_.query({.node_id = 1}), expected);
  EXPECT_TRUE(graph_.query({.node_id = 3, .reverse = true}).empty());
  EXPECT_EQ(*graph_.engine().get_node(graph_.db(), 1), "node-one");
}

TEST_F(GraphEngineTest, ReadSequenceShowsTheGraphAsItWasThen) {
  graph_.add_edge({.edge_type = "e", .src = 1, .dst = 2, .valid_from = 1, .valid_to = 0});
  // Taken after 1->2 is written and before 1->3, so a read at this sequence must show only the
  // first.
  const std::uint64_t snapshot = graph_.db().get_snapshot();
  graph_.add_edge({.edge_type = "e", .src = 1, .dst = 3, .valid_from = 1, .valid_to = 0});
  graph_.write(graph_.engine().remove_edge(1, "e", 2, 1));
  // The flush meets both 1->2 and its deletion. It has to keep the older version, because the
  // snapshot can still read it.
  graph_.flush();
  EXPECT_EQ(dsts(graph_.query({.node_id = 1, .read_sequence = snapshot})), std::vector<std::uint64_t>{2});
  EXPECT_EQ(dsts(graph_.query({.node_id = 1})), std::vector<std::uint64_t>{3});
  graph_.db().release_snapshot(snapshot);
}

TEST_F(GraphEngineTest, NeighbourListsAndVectorsSurviveAFlushAndReopen) {
  for (std::uint64_t id = 1; id <= 5; ++id) {
    graph_.add_node(id, "n", std::vector<float>{static_cast<float>(id), 0, 0, 0});
  }
  // A copy and not a reference, so the ids do not depend on the engine object across the reopen.
  const GraphCfIds ids = graph_.engine().cf_ids();
  const auto before = db::testing::scan_all(graph_.db(), ids.adj_cf);
  ASSERT_EQ(before.size(), 5u);
  graph_.reopen();
  EXPECT_EQ(db::testing::scan_all(graph_.db(), ids.adj_cf), before) << "merged lists read back the same";
  // The backend is filled again from the stored records when the graph opens, without the nodes
  // being added anew.
  EXPECT_EQ(graph_.engine().backend().pending_count(), 5u);
  EXPECT_EQ(graph_.engine().backend().get_vector(4), (std::vector<float>{4, 0, 0, 0}));
  // A merge operand written after the flush folds onto the flushed list.
  graph_.add_node(6, "n", std::vector<float>{5.5f, 0, 0, 0});
  // Node 6 at 5.5 is nearest to node 5, only 0.5 away, so node 5's list gets an edit. An added id
  // goes at the end of the list, whatever its distance.
  auto expected = decode_neighbor_list(before.at(be(5)));
  expected.push_back(6);
  EXPECT_EQ(decode_neighbor_list(*db::testing::get_ok(graph_.db(), ids.adj_cf, be(5))), expected);
}

// The vec family is an ordinary column family to the key-value interface: a client may put
// anything into it. Such records hold no node vector and must not keep the graph (and with it
// the storage node) from reopening.
TEST_F(GraphEngineTest, RecordsTheBackendNeverWroteDoNotStopAReopen) {
  // Nodes 1 and 3 leave id 2 free for a record that has a proper key but a bad value.
  graph_.add_node(1, "n", std::vector<float>{1, 0, 0, 0});
  graph_.add_node(3, "n", std::vector<float>{3, 0, 0, 0});
  const std::uint32_t vec_cf = graph_.engine().cf_ids().vec_cf;
  ASSERT_TRUE(graph_.db().put(vec_cf, be(2), "abc"));                  // not dim floats
  // Sixteen bytes is the right size for four floats, so here the key alone is at fault: four bytes
  // where a node id takes eight.
  ASSERT_TRUE(graph_.db().put(vec_cf, "node", std::string(16, '\0')));  // not a node id
  graph_.reopen();
  // A fatal assertion inside a helper returns from the helper only, so the test has to stop here
  // itself before it uses an engine that may not have opened.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The two foreign records are skipped, and the real vectors on either side of id 2 are still
  // loaded.
  EXPECT_EQ(graph_.engine().backend().pending_count(), 2u);
  EXPECT_EQ(graph_.engine().backend().get_vector(3), (std::vector<float>{3, 0, 0, 0}));
  EXPECT_EQ(graph_.engine().backend().get_vector(2), std::nullopt);
}

}  // namespace
}  // namespace zududor::engine::graph
