// Graph methods through the gateway: creation on every node and in the catalogue, writes and
// reads sent to the graph's nodes one after another, and how their answers are joined (each
// edge and each graph node once, although every node holds the whole graph).
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gateway/fake_cartograph.h"
#include "gateway/gateway_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

using grpc::StatusCode;

// Six consecutive ids above the base, so a response shows which node it came from: base 300 gives
// 301 to 306.
CreateGraphIndexResponse ids_from(std::uint32_t base) {
  CreateGraphIndexResponse ids;
  ids.set_adj_cf(base + 1);
  ids.set_vec_cf(base + 2);
  ids.set_sq_cf(base + 3);
  ids.set_edge_cf(base + 4);
  ids.set_erev_cf(base + 5);
  ids.set_node_cf(base + 6);
  return ids;
}

// Varies just the two neighbour counts; the other values are fixed so that tests can compare the
// request and the record field by field. Passing 0 leaves a count unset.
CreateGraphIndexRequest creation(std::uint32_t m, std::uint32_t m_max0) {
  CreateGraphIndexRequest request;
  request.set_name("g");
  request.set_dim(64);
  request.set_m(m);
  request.set_m_max0(m_max0);
  request.set_ef_construction(100);
  request.set_ef_search(40);
  request.set_metric("cosine");
  request.set_edge_segment_duration(3600);
  return request;
}

// Creations here reach a served catalogue that notes proposals. They do not flow back into the
// fixture's replica, so the same name can be created again and again until a test publishes a
// record itself.
class GraphAdmin : public GatewayFixture {
 protected:
  std::string catalogue_address() override { return catalogue_.url(); }
  void SetUp() override {
    GatewayFixture::SetUp();
    // Node 1 answers 101 to 106, node 2 answers 201 to 206 and node 3 answers 301 to 306, so the
    // ids in an answer identify the node they were taken from.
    for (std::uint64_t id : {1, 2, 3}) add_node(id).set_graph_ids(ids_from(static_cast<std::uint32_t>(id) * 100));
  }
  grpc_service::RpcResult<CreateGraphIndexResponse> create(const CreateGraphIndexRequest& request) {
    // Every creation carries a client credential, so a test can check that the gateway does not
    // forward it to the storage nodes.
    auto ctx = context({{"authorization", "Bearer secret"}});
    return gateway_->create_graph_index(ctx, request);
  }

  ServedCartograph catalogue_;
};

TEST_F(GraphAdmin, CreationReachesEveryNodeAndRecordsTheLastNodesIds) {
  const CreateGraphIndexRequest request = creation(16, 0);
  auto created = create(request);
  ASSERT_TRUE(created) << created.error().error_message();
  // Comparing the serialized messages covers all six ids at once. Base 300 means the answer is
  // node 3's.
  EXPECT_EQ(created->SerializeAsString(), ids_from(300).SerializeAsString());
  for (std::size_t i = 0; i < 3; ++i) {
    const auto sent = node(i).graph_creations();
    ASSERT_EQ(sent.size(), 1u) << "node " << i;
    EXPECT_EQ(sent[0].SerializeAsString(), request.SerializeAsString());
    EXPECT_FALSE(node(i).received()[0].metadata.contains("authorization"));
  }
  const auto proposed = catalogue_.catalogue->proposals();
  ASSERT_EQ(proposed.size(), 1u);
  // get_if gives null when the proposal is of another kind, and the message then prints the kind
  // that was sent.
  const auto* op = proposed[0].get_if<metadata::ops::CreateGraphIndex>();
  ASSERT_NE(op, nullptr) << proposed[0].name();
  metadata::GraphIndexMeta expected;
  expected.index_name = "g";
  expected.node_ids = {1, 2, 3};
  expected.index_type = metadata::GraphIndexType::HnswTemporal;
  expected.dim = 64;
  // The request left m_max0 at 0, so twice its m of 16 is recorded.
  expected.m_max0 = 32;
  expected.nprobe = 2;
  // Node 3's ids in the order adj, vec, sq, edge, erev, node, the same order in which ids_from
  // sets them.
  expected.cf_ids = {301, 302, 303, 304, 305, 306};
  EXPECT_EQ(op->index, expected);
}

TEST_F(GraphAdmin, RecordedMaxNeighboursAndWhatDoesNotFitSixteenBits) {
  struct Case {
    std::uint32_t m, m_max0;
    std::optional<std::uint16_t> recorded;  // none: refused before any node is asked
  };
  // A given m_max0 is taken as it is (24 although m is 7). Otherwise it is twice m (10 gives 20),
  // and 32 when both are 0. 65535 is the largest that fits; 70000 is refused directly and 40000
  // because it doubles to 80000.
  const Case cases[] = {{0, 0, 32},         {10, 0, 20},       {7, 24, 24}, {0, 65535, 65535},
                        {0, 70000, std::nullopt}, {40000, 0, std::nullopt}};
  std::size_t proposals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("m {} m_max0 {}", c.m, c.m_max0));
    // The node's count carries over from earlier cases, so a refusal is checked against the count
    // just before it.
    const std::size_t asked = node(0).count("create_graph_index");
    auto created = create(creation(c.m, c.m_max0));
    if (!c.recorded) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
      // Doubled in 64 bits, as a large 32-bit m would wrap round and could appear to fit.
      const std::uint64_t wanted = c.m_max0 != 0 ? c.m_max0 : 2 * std::uint64_t{c.m};
      EXPECT_EQ(created.error().error_message(),
                fmt::format("m_max0 {} does not fit in 16 bits (at most 65535)", wanted));
      EXPECT_EQ(node(0).count("create_graph_index"), asked);
      EXPECT_EQ(catalogue_.catalogue->proposals().size(), proposals);
      continue;
    }
    ASSERT_TRUE(created) << created.error().error_message();
    const auto proposed = catalogue_.catalogue->proposals();
    // The expected number grows with accepted cases only, so a refused case that still proposed
    // something would show up here.
    ASSERT_EQ(proposed.size(), ++proposals);
    EXPECT_EQ(proposed.back().get_if<metadata::ops::CreateGraphIndex>()->index.m_max0, *c.recorded);
  }
}

TEST_F(GraphAdmin, LowestFailingNodeDecidesAndNothingIsRecorded) {
  // node(1) and node(2) are the nodes with ids 2 and 3. Both fail with different codes, so the
  // answer shows that the lower id decides and not, say, the last failure.
  node(1).set_script(
      [](const Received&) { return grpc::Status(StatusCode::INTERNAL, "Column family exists: g:g:adj"); });
  node(2).set_script([](const Received&) { return grpc::Status(StatusCode::UNAVAILABLE, "third"); });
  auto created = create(creation(0, 0));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(created.error().error_message(), "Column family exists: g:g:adj");
  // One request on each node shows that a failure does not keep the others from being asked, and
  // that the UNAVAILABLE of node 3 is not retried.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(node(i).count("create_graph_index"), 1u) << "node " << i;
  EXPECT_TRUE(catalogue_.catalogue->proposals().empty());
}

TEST_F(GraphAdmin, CatalogueRefusalIsTheAnswer) {
  // This refusal means the proposal was not taken, so the answer can say outright that nothing was
  // recorded, unlike the causes in the next test.
  catalogue_.catalogue->refuse_proposals("not leader, hint: 4");
  auto created = create(creation(0, 0));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(created.error().error_message(),
            "graph index 'g' was created on its nodes but the catalogue did not record it: propose_op rejected: not "
            "leader, hint: 4");
}

// A proposal the leader answered after appending it (it lost its leadership, its group stopped,
// its log could not be written) may still be recorded: the answer looks at the replica and
// never claims the graph was not recorded.
TEST_F(GraphAdmin, ProposalOfUnknownOutcomeIsCheckedAgainstTheReplica) {
  // After these causes the proposal may or may not have been recorded. The replica does not list
  // the graph at this point, so the answer has to be "unknown" rather than "did not record it".
  for (const std::string cause : {"leadership lost", "raft node closed", "raft WAL: failed to persist entries"}) {
    catalogue_.catalogue->refuse_proposals(cause);
    auto unknown = create(creation(0, 0));
    ASSERT_FALSE(unknown) << cause;
    EXPECT_EQ(unknown.error().error_code(), StatusCode::UNAVAILABLE) << cause;
    EXPECT_EQ(unknown.error().error_message(),
              "graph index 'g' was created on its nodes; whether the catalogue recorded it is unknown: propose_op "
              "rejected: " + cause);
  }

  // The replica now lists the graph on the same three nodes, which settles the open question in
  // favour of success.
  metadata::GraphIndexMeta recorded;
  recorded.index_name = "g";
  recorded.node_ids = {1, 2, 3};
  state_.graph_indexes["g"] = recorded;
  publish();
  auto created = create(creation(0, 0));
  ASSERT_TRUE(created) << created.error().error_message();
  // The published record has no column family ids, so 301 must come from node 3's answer to this
  // creation.
  EXPECT_EQ(created->adj_cf(), 301u);
}

// The fixture's catalogue address has nothing listening: every proposal fails.
using GraphWithoutCatalogue = GatewayFixture;

TEST_F(GraphWithoutCatalogue, CreationWithoutNodesOrARecordAndTheMethodsNotOffered) {
  CreateGraphIndexRequest request = creation(0, 0);
  auto ctx = context();
  auto no_nodes = gateway_->create_graph_index(ctx, request);
  ASSERT_FALSE(no_nodes);
  EXPECT_EQ(no_nodes.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(no_nodes.error().error_message(), "no data nodes registered");

  // With a node present the graph is created there, and the failure moves on to the proposal,
  // whose outcome the gateway cannot know after a failed call.
  add_node(1);
  auto unrecorded = gateway_->create_graph_index(ctx, request);
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().error_code(), StatusCode::UNAVAILABLE);
  // Compares the start only, because the transport's own error text follows.
  EXPECT_TRUE(unrecorded.error().error_message().starts_with(
      "graph index 'g' was created on its nodes; whether the catalogue recorded it is unknown: propose_op RPC failed: "))
      << unrecorded.error().error_message();
  // The first call found no node and the second asked once, so the failed proposal did not make
  // the gateway create the graph again.
  EXPECT_EQ(node(0).count("create_graph_index"), 1u);

  auto drop = gateway_->drop_graph_index(ctx, DropGraphIndexRequest());
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(drop.error().error_message(), "graph: drop_graph_index not yet wired");
  auto join = gateway_->graph_temporal_join(ctx, GraphTemporalJoinRequest());
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(join.error().error_message(), "graph: temporal_join via gateway not yet wired");
}

// The nodes share one order_ list, which shows the sequence of requests across nodes that their
// separate records cannot.
class GraphOps : public GatewayFixture {
 protected:
  // Nodes 1, 2 and 3, each noting in `order_` when it receives a request.
  void SetUp() override {
    GatewayFixture::SetUp();
    for (std::uint64_t id : {1, 2, 3}) add_node(id);
    // Nodes are added as 1, 2, 3, so index i belongs to node id i + 1, the number the script
    // notes.
    for (std::size_t i = 0; i < 3; ++i) node(i).set_script(noting(i));
  }
  // The script notes the request and then returns the failure, or nothing to serve it. The node
  // runs it without holding its own lock, and the lock taken here is the fixture's. The failure is
  // captured by value and applies to each request until the script is replaced.
  FakeNode::Script noting(std::size_t index, std::optional<grpc::Status> failure = std::nullopt) {
    return [this, index, failure](const Received&) {
      std::lock_guard lock(mu_);
      order_.push_back(index + 1);
      return failure;
    };
  }
  std::vector<std::uint64_t> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  // The order of node_ids matters, because the gateway asks the nodes in that order. A second call
  // replaces the record of "g".
  void record_graph(std::vector<std::uint64_t> node_ids) {
    metadata::GraphIndexMeta index;
    index.index_name = "g";
    index.node_ids = std::move(node_ids);
    state_.graph_indexes["g"] = index;
    publish();
  }
  // valid_to lies before valid_from on purpose of no test rule here: the edge is stored and
  // answered with the values as sent.
  static GraphAddEdgeRequest edge(std::uint64_t src, std::uint64_t dst) {
    GraphAddEdgeRequest request;
    request.set_graph_name("g");
    request.set_src(src);
    request.set_dst(dst);
    request.set_edge_type("knows");
    request.set_valid_from(100);
    request.set_valid_to(50);
    request.set_properties("p");
    return request;
  }
  grpc_service::RpcResult<GraphQueryEdgesResponse> query(std::uint64_t node_id) {
    GraphQueryEdgesRequest request;
    request.set_graph_name("g");
    request.set_node_id(node_id);
    auto ctx = context();
    return gateway_->graph_query_edges(ctx, request);
  }
  grpc_service::RpcResult<GraphSearchResponse> search(std::uint32_t k) {
    GraphSearchRequest request;
    request.set_graph_name("g");
    request.add_query(1.0f);
    request.set_k(k);
    request.set_ef(7);
    auto ctx = context();
    return gateway_->graph_search(ctx, request);
  }

  std::vector<std::uint64_t> order_;
};

TEST_F(GraphOps, WritesAndReadsFollowTheRecordsOrder) {
  // Listed as 3, 1 so that following the record differs from going by ascending id.
  record_graph({3, 1});
  auto ctx = context({{"authorization", "Bearer secret"}});
  ASSERT_TRUE(gateway_->graph_add_edge(ctx, edge(1, 2)));
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(node(1).count("graph_add_edge"), 0u) << "node 2 does not hold the graph";
  // Indexes 0 and 2 are nodes 1 and 3, the two that hold the graph.
  for (std::size_t i : {0, 2}) {
    EXPECT_FALSE(node(i).received()[0].metadata.contains("authorization"));
  }
  GraphAddNodeRequest add;
  add.set_graph_name("g");
  add.set_properties("props");
  add.add_vector(0.5f);
  ASSERT_TRUE(gateway_->graph_add_node(ctx, add));
  for (std::size_t i : {0, 2}) {
    ASSERT_EQ(node(i).graph_nodes().size(), 1u);
    EXPECT_EQ(node(i).graph_nodes()[0].SerializeAsString(), add.SerializeAsString());
  }

  // Node 3 is asked first, so its edges come first; the edge both nodes hold is answered once.
  auto local = context();
  // Written straight to node 3, past the gateway, so that the two copies of the graph differ. The
  // call still runs through the node's script and is noted in order_.
  ASSERT_TRUE(node(2).graph_add_edge(local, edge(1, 9)));
  auto edges = query(1);
  ASSERT_TRUE(edges) << edges.error().error_message();
  // Node 3 answers 1->2 and 1->9, and node 1 answers 1->2 again: three edges received, two
  // distinct.
  ASSERT_EQ(edges->edges_size(), 2);
  EXPECT_EQ(edges->edges(0).dst(), 2u);
  EXPECT_EQ(edges->edges(0).valid_to(), 50u);
  EXPECT_EQ(edges->edges(0).properties(), "p");
  EXPECT_EQ(edges->edges(1).dst(), 9u);
}

TEST_F(GraphOps, AnEdgeSeveralNodesHoldIsAnsweredOnceAndDifferingCopiesEachOnce) {
  record_graph({3, 1});
  auto ctx = context();
  ASSERT_TRUE(gateway_->graph_add_edge(ctx, edge(1, 2)));
  ASSERT_TRUE(gateway_->graph_add_edge(ctx, edge(1, 5)));
  // Node 1 alone also holds copies of 1->2 that differ from it in one field each: each is an
  // edge of its own, answered after node 3's edges, in node 1's order.
  std::vector<GraphAddEdgeRequest> variants(5, edge(1, 2));
  variants[0].set_dst(3);
  variants[1].set_edge_type("likes");
  variants[2].set_valid_from(101);
  variants[3].set_valid_to(60);
  variants[4].set_properties("q");
  // Calling the fake node directly puts these on node 1 alone; through the gateway they would
  // reach node 3 as well.
  for (const auto& variant : variants) ASSERT_TRUE(node(0).graph_add_edge(ctx, variant));
  ASSERT_TRUE(node(0).graph_add_edge(ctx, variants[4]));  // a node's own repeat counts once too

  // Generic because it formats both the requests sent and the edges answered, which have the same
  // getters. It includes all six edge fields, so a difference in any of them shows.
  const auto text = [](const auto& e) {
    return fmt::format("{}->{} {} {}..{} {}", e.src(), e.dst(), e.edge_type(), e.valid_from(), e.valid_to(),
                       e.properties());
  };
  // Node 3 answers 2 edges and node 1 answers 8: the same 2, the 5 variants and the repeat. Of
  // these 10, 7 are distinct and remain.
  std::vector<std::string> expected = {text(edge(1, 2)), text(edge(1, 5))};
  for (const auto& variant : variants) expected.push_back(text(variant));
  auto edges = query(1);
  ASSERT_TRUE(edges) << edges.error().error_message();
  std::vector<std::string> answered;
  for (const GraphEdge& e : edges->edges()) answered.push_back(text(e));
  EXPECT_EQ(answered, expected);
}

// A read never answers without a node it needed: a node not reached is named, so the client
// knows which part is missing; a node's refusal is its own answer.
TEST_F(GraphOps, FirstFailingNodeEndsTheCallAndLaterNodesAreNotAsked) {
  record_graph({1, 2, 3});
  node(1).set_script(noting(1, grpc::Status(StatusCode::UNAVAILABLE, "node two is down")));
  // The call has finished by the time this runs, as it is an argument. Afterwards order_ is
  // cleared so that the next call is again expected to leave exactly 1, 2.
  const auto expect_stopped_at_second = [&](const char* what, const auto& result) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(result.error().error_message(), fmt::format("{}: node 2 did not answer: node two is down", what));
    // Node 2 appears once, so its UNAVAILABLE is not retried, and node 3 is missing because the
    // call ended there.
    EXPECT_EQ(order(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(node(2).received().empty());
    // Locked only here, since order() above takes the same mutex itself.
    std::lock_guard lock(mu_);
    order_.clear();
  };
  auto ctx = context();
  expect_stopped_at_second("graph_add_edge", gateway_->graph_add_edge(ctx, edge(1, 2)));
  EXPECT_EQ(node(0).count("graph_add_edge"), 1u) << "the first node keeps the write";
  expect_stopped_at_second("graph_add_node", gateway_->graph_add_node(ctx, GraphAddNodeRequest()));
  expect_stopped_at_second("graph_query_edges", query(1));
  expect_stopped_at_second("graph_search", search(5));

  // The node did answer this time, so its status passes through unchanged, without the "did not
  // answer" wording.
  node(1).set_script(noting(1, grpc::Status(StatusCode::NOT_FOUND, "graph 'g' not found")));
  auto refused = search(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(refused.error().error_message(), "graph 'g' not found");
}

TEST_F(GraphOps, PlacementOfUnknownAndPartlyRegisteredGraphs) {
  // Unknown to the catalogue: every registered node, by id.
  auto ctx = context();
  ASSERT_TRUE(gateway_->graph_add_edge(ctx, edge(1, 2)));
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{1, 2, 3}));

  // A listed node that is not registered: refused before any node is written, so no node's
  // copy of the graph misses the write.
  record_graph({1, 9});
  // Node 1 is listed first and is reachable, so an unchanged count proves that the whole list is
  // checked before the first write.
  const std::size_t written = node(0).count("graph_add_edge");
  auto refused = gateway_->graph_add_edge(ctx, edge(1, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error().error_message(), "node 9 for graph index g not registered");
  EXPECT_EQ(node(0).count("graph_add_edge"), written);

  // A record with an empty list is an error, unlike a missing record, which falls back to all
  // registered nodes.
  record_graph({});
  auto empty = query(1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().error_message(), "graph index g lists no nodes");
}

TEST_F(GraphOps, SearchAnswersKDistinctGraphNodesEachAtItsNearestDistance) {
  record_graph({3, 1});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Node 3 is asked first. Graph node 5 is nearer on node 1, 7 has no distance there, 4 ties
  // with 8 and comes later, 9 has no distance at all.
  node(2).set_search_hits({{5, 0.25f}, {8, 0.5f}, {7, 0.9f}});
  // Graph node 2 appears twice on this one node, so duplicates must go within an answer as well as
  // between answers.
  node(0).set_search_hits({{7, nan}, {5, 0.2f}, {2, 0.1f}, {4, 0.5f}, {9, nan}, {2, 0.1f}});
  struct Case {
    std::uint32_t k;
    std::vector<std::uint64_t> ids;
  };
  // The joined order is 2 (0.1), 5 (0.2), 8 and 4 (both 0.5, node 3's first), 7 (0.9), and 9
  // without a distance last. k 3 cuts after 8, k 10 returns all six, and k 0 returns none.
  for (const Case& c : {Case{3, {2, 5, 8}}, Case{10, {2, 5, 8, 4, 7, 9}}, Case{0, {}}}) {
    SCOPED_TRACE(c.k);
    const std::size_t asked = node(0).count("graph_search");
    auto found = search(c.k);
    ASSERT_TRUE(found) << found.error().error_message();
    std::vector<std::uint64_t> ids;
    for (const auto& hit : found->results()) ids.push_back(hit.node_id());
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(node(0).count("graph_search"), asked + 1) << "every node is asked, whatever k";
  }
  auto all = search(10);
  ASSERT_TRUE(all);
  // Position 1 is graph node 5 with node 1's 0.2 instead of 0.25. Position 4 is graph node 7,
  // where node 3's 0.9 wins over the NaN from node 1.
  EXPECT_FLOAT_EQ(all->results(0).distance(), 0.1f);
  EXPECT_FLOAT_EQ(all->results(1).distance(), 0.2f);
  EXPECT_FLOAT_EQ(all->results(4).distance(), 0.9f);
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(all->results(5).distance()));
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
