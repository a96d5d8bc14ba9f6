// Graph column-family names and edge keys.
#include <gtest/gtest.h>

#include <optional>

#include "engine/sst/graph_sst/flush.h"
#include "sst_test_util.h"

namespace zududor::engine::sst::graph_sst {
namespace {

// Checks how graph column-family names are built and parsed, and how edge keys are laid out. A
// name is "g:", the graph's name and a role, split at the last colon so that the graph's name may
// contain colons itself. Edge keys are compared as plain bytes, so their encoding has to carry the
// sort order.
TEST(GraphCfNameTest, ParsesAtTheLastColon) {
  struct Case {
    const char* name;
    std::optional<GraphCfName> expected;
  };
  // An empty graph name, a missing role and a role in capitals are refused with nullopt, not
  // mapped to GraphRole::None.
  const Case cases[] = {
      {"g:social:edge", GraphCfName{"social", GraphRole::Edge}},
      {"g:a:b:node", GraphCfName{"a:b", GraphRole::Node}},
      {"g:x:adj", GraphCfName{"x", GraphRole::Adj}},
      {"g:x:vec", GraphCfName{"x", GraphRole::Vec}},
      {"g:x:sq", GraphCfName{"x", GraphRole::Sq}},
      {"g:x:erev", GraphCfName{"x", GraphRole::Erev}},
      {"g::adj", std::nullopt},
      {"g:x", std::nullopt},
      {"g:x:ADJ", std::nullopt},
      {"h:x:adj", std::nullopt},
      {"g:x:", std::nullopt},
      {"g:", std::nullopt},
      {"g", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_graph_cf_name(c.name), c.expected) << c.name;

  for (const GraphRole role : {GraphRole::Adj, GraphRole::Vec, GraphRole::Sq, GraphRole::Edge, GraphRole::Erev,
                               GraphRole::Node}) {
    EXPECT_EQ(parse_graph_cf_name(graph_cf_name("my:graph", role)), (GraphCfName{"my:graph", role}));
  }
  EXPECT_EQ(graph_cf_name("social", GraphRole::Adj), "g:social:adj");
  EXPECT_EQ(static_cast<int>(GraphRole::None), 6);
}

TEST(GraphCfNameTest, EdgeKeyLayoutAndOrder) {
  // Numbers are big-endian so that byte order equals numeric order, 8 + 4 + 8 + 8 = 28 bytes. The
  // timestamp is stored inverted: 0 becomes all FF.
  EXPECT_EQ(encode_edge_key(1, 7, 2, 0),
            testing::hex("0000000000000001 00000007 0000000000000002 FFFFFFFFFFFFFFFF"));
  EXPECT_EQ(encode_edge_key(0x0102030405060708, 0xABCD, 9, 0x10).size(), kEdgeKeySize);
  EXPECT_EQ(encode_edge_key(0x0102030405060708, 0xABCD, 9, 0x10).substr(8, 4), testing::hex("0000ABCD"));
  // Source, then type, then destination, then newest timestamp first.
  EXPECT_LT(encode_edge_key(1, 9, 9, 9), encode_edge_key(2, 0, 0, 0));
  // The later fields are larger on the left, so the test fails if one of them outranks the type.
  EXPECT_LT(encode_edge_key(1, 1, 9, 9), encode_edge_key(1, 2, 0, 0));
  EXPECT_LT(encode_edge_key(1, 1, 1, 9), encode_edge_key(1, 1, 2, 0));
  // Inversion makes 200 the smaller byte string, so a forward scan meets it before 100.
  EXPECT_LT(encode_edge_key(1, 1, 1, 200), encode_edge_key(1, 1, 1, 100));
}

}  // namespace
}  // namespace zududor::engine::sst::graph_sst
