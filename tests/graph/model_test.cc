// Random node and edge writes (adds, replacements that end an edge's validity, deletions,
// several edge types) with flushes, background flushes of small memtables and reopens: every
// edge query and node read equals a model of the same writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "engine/graph/edge_codec.h"
#include "engine/sst/graph_sst/flush.h"
#include "graph_fixture.h"
#include "util/coding.h"

namespace zududor::engine::graph {
namespace {

// Applies the same random writes to a graph database and to an in-memory model, then compares
// their answers. The model must stay in step with the engine, as it also supplies the edges that
// later writes replace. It keeps one map ordered by edge key and one by the key with its ends
// swapped, and answers a query with a prefix scan of either. Each round checks twice, with a
// reopen, a flush or nothing in between.
struct ModelEdge {
  std::uint64_t src, dst, valid_from, valid_to;
  std::uint16_t type;
  std::string properties;
};

// Both maps use the engine's own key encoding, so a scan yields edges in key order, the order in
// which results are compared. Each reverse entry must name a live forward key, or the at() in
// query throws; add and remove therefore change both maps.
class GraphModel {
 public:
  void add(const GraphEdge& edge) {
    const std::uint16_t type = edge_type_id(edge.edge_type);
    const std::string key = sst::graph_sst::encode_edge_key(edge.src, type, edge.dst, edge.valid_from);
    // The key leaves out valid_to and properties, so writing the same source, type, destination
    // and valid_from again overwrites the edge instead of adding one.
    forward_[key] = {edge.src, edge.dst, edge.valid_from, edge.valid_to, type, edge.properties};
    reverse_[sst::graph_sst::encode_edge_key(edge.dst, type, edge.src, edge.valid_from)] = key;
  }
  void remove(std::uint64_t src, std::string_view type_text, std::uint64_t dst, std::uint64_t valid_from) {
    const std::uint16_t type = edge_type_id(type_text);
    forward_.erase(sst::graph_sst::encode_edge_key(src, type, dst, valid_from));
    reverse_.erase(sst::graph_sst::encode_edge_key(dst, type, src, valid_from));
  }
  void set_node(std::uint64_t id, std::string properties) { nodes_[id] = std::move(properties); }

  std::vector<EdgeOutput> query(const EdgeQuery& q) const {
    // The prefix is 8 big-endian bytes of node id, then 4 of type if the query names one, to match
    // how edge keys begin.
    std::string prefix;
    coding::put_fixed64_be(prefix, q.node_id);
    if (q.edge_type) coding::put_fixed32_be(prefix, edge_type_id(*q.edge_type));
    std::vector<EdgeOutput> out;
    const auto emit = [&](const ModelEdge& e) {
      // Zero leaves a bound open, and both bounds are inclusive: an edge valid from 10 to 25
      // passes a window that starts at 25 but not 26, and one that ends at 10 but not 9.
      if (q.time_end != 0 && e.valid_from > q.time_end) return;
      if (q.time_start != 0 && e.valid_to != 0 && e.valid_to < q.time_start) return;
      // The queried node is reported as the source in both directions, so a reverse hit shows the
      // edge's stored source as its destination.
      out.push_back({q.node_id, q.reverse ? e.src : e.dst, edge_type_text(e.type), e.valid_from, e.valid_to,
                     e.properties});
    };
    if (q.reverse) {
      for (auto it = reverse_.lower_bound(prefix); it != reverse_.end() && it->first.starts_with(prefix); ++it) {
        emit(forward_.at(it->second));
      }
    } else {
      for (auto it = forward_.lower_bound(prefix); it != forward_.end() && it->first.starts_with(prefix); ++it) {
        emit(it->second);
      }
    }
    return out;
  }
  std::optional<std::string> node(std::uint64_t id) const {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const std::map<std::string, ModelEdge>& edges() const { return forward_; }

 private:
  std::map<std::string, ModelEdge> forward_;  // by edge key
  std::map<std::string, std::string> reverse_;  // erev key -> edge key
  std::map<std::uint64_t, std::string> nodes_;
};

constexpr std::uint64_t kNodes = 24;
const char* const kTypes[] = {"knows", "likes", "a", "works_with"};

class GraphModelTest : public ::testing::Test {
 protected:
  // Draws its filters from the generator that also drives the writes, so changing a check changes
  // the writes after it. A failed ASSERT leaves only this helper; the caller has to test
  // HasFatalFailure to stop.
  void check_everything(std::mt19937_64& rng) {
    // Written ids stay below kNodes, so the last one, 24, must give no edges and no node.
    for (std::uint64_t node = 0; node <= kNodes; ++node) {
      for (const bool reverse : {false, true}) {
        EdgeQuery q{.node_id = node, .reverse = reverse};
        ASSERT_EQ(graph_.query(q), model_.query(q)) << "node " << node << " reverse " << reverse;
        q.edge_type = kTypes[rng() % 4];
        q.time_start = rng() % 3 == 0 ? 0 : rng() % 120;
        q.time_end = rng() % 3 == 0 ? 0 : q.time_start + rng() % 80;
        ASSERT_EQ(graph_.query(q), model_.query(q))
            << "node " << node << " reverse " << reverse << " type " << *q.edge_type << " window [" << q.time_start
            << ", " << q.time_end << "]";
      }
      const auto stored = graph_.engine().get_node(graph_.db(), node);
      ASSERT_TRUE(stored);
      ASSERT_EQ(*stored, model_.node(node)) << "node " << node;
    }
  }

  testing::GraphDb graph_{testing::small_config("model"), db::testing::small_options(24 << 10)};
  GraphModel model_;
};

TEST_F(GraphModelTest, EveryQueryMatchesTheModelAcrossFlushesAndReopens) {
  graph_.open();
  const bool stress = std::getenv("ZUDUDOR_STRESS") != nullptr;
  const int rounds = stress ? 40 : 6;
  const int writes_per_round = stress ? 2000 : 300;
  std::mt19937_64 rng(2024);
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < writes_per_round; ++i) {
      const std::uint64_t op = rng() % 10;
      // With no edges left, every draw becomes an add; the replacement branch would otherwise take
      // a remainder by zero.
      if (op < 5 || model_.edges().empty()) {
        GraphEdge edge{.edge_type = kTypes[rng() % 4],
                       .properties = std::string(rng() % 40, static_cast<char>('a' + rng() % 26)),
                       .src = rng() % kNodes,
                       .dst = rng() % kNodes,
                       .valid_from = (rng() % 10) * 10,
                       .valid_to = 0};
        // The added 1 keeps valid_to above valid_from and, for an edge that starts at 0, away from
        // 0, which means no end.
        if (rng() % 2) edge.valid_to = edge.valid_from + 1 + rng() % 50;
        graph_.add_edge(edge);
        model_.add(edge);
      } else if (op < 7) {
        // Ends the validity of an existing edge: the same identity written with a valid_to.
        auto it = model_.edges().begin();
        std::advance(it, rng() % model_.edges().size());
        const ModelEdge e = it->second;
        GraphEdge closed{.edge_type = "", .properties = e.properties, .src = e.src, .dst = e.dst,
                         .valid_from = e.valid_from, .valid_to = e.valid_from + 1 + rng() % 30};
        // Any text with the stored type id names the same type.
        for (const char* type : kTypes) {
          if (edge_type_id(type) == e.type) closed.edge_type = type;
        }
        graph_.add_edge(closed);
        model_.add(closed);
      } else if (op < 9) {
        // Drawn blind from 24 * 4 * 24 * 10 = 23040 identities. The short run makes only 1800
        // writes, so most of its deletions name an edge that does not exist and must change
        // nothing.
        const char* type = kTypes[rng() % 4];
        const std::uint64_t src = rng() % kNodes;
        const std::uint64_t dst = rng() % kNodes;
        const std::uint64_t from = (rng() % 10) * 10;
        graph_.write(graph_.engine().remove_edge(src, type, dst, from));
        model_.remove(src, type, dst, from);
      } else {
        const std::uint64_t id = rng() % kNodes;
        const std::string properties = "node-" + std::to_string(rng() % 1000);
        graph_.add_node(id, properties);
        model_.set_node(id, properties);
      }
      if (HasFatalFailure()) return;
    }
    check_everything(rng);
    if (HasFatalFailure()) return;
    if (round % 3 == 1) {
      graph_.reopen();
    } else if (round % 3 == 2) {
      graph_.flush();
    }
    check_everything(rng);
    if (HasFatalFailure()) return;
  }
  graph_.reopen();
  check_everything(rng);
}

}  // namespace
}  // namespace zududor::engine::graph
