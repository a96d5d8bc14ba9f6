// Writers add nodes (with vectors) and edges while readers query edges and search, through
// memtable switches and background flushes of small memtables: no reader ever loses an edge it
// saw before, and every write is there at the end; for each backend, one of them trains it
// midway. Run under TSan for data races.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "graph_fixture.h"

namespace zududor::engine::graph {
namespace {

constexpr std::uint64_t kHubs = 4;

class GraphConcurrency : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(GraphConcurrency, ConcurrentWritesQueriesAndSearches) {
  const bool stress = std::getenv("ZUDUDOR_STRESS") != nullptr;
  const std::uint64_t per_writer = stress ? 3000 : 300;
  constexpr int kWriters = 3;
  constexpr int kReaders = 2;
  GraphEngineConfig config = testing::small_config("conc", 4);
  config.use_spfresh = GetParam();
  config.nlist = 8;
  config.pq_num_sub = 2;
  testing::GraphDb graph(config, db::testing::small_options(16 << 10));
  graph.open();
  GraphEngine& engine = graph.engine();
  db::DBImpl& db = graph.db();

  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint64_t i = 0; i < per_writer && !failed; ++i) {
        const std::uint64_t node = 1000 + w * per_writer + i;
        auto batch = engine.add_node(node, "p", std::vector<float>{float(w), float(i), 0, 1});
        if (!batch || !db.write(std::move(*batch))) failed = true;
        // Every edge hangs off one of the hubs, with a distinct destination.
        const GraphEdge edge{.edge_type = w % 2 ? "x" : "y", .properties = "e", .src = node % kHubs, .dst = node,
                             .valid_from = i, .valid_to = 0};
        if (!db.write(engine.add_edge(edge))) failed = true;
        if (w == 0 && i == per_writer / 2) engine.backend().train();
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      std::vector<std::size_t> seen(kHubs, 0);
      while (writers_left > 0 && !failed) {
        for (std::uint64_t hub = 0; hub < kHubs; ++hub) {
          auto edges = engine.query_edges(db, {.node_id = hub});
          if (!edges || edges->size() < seen[hub]) {
            ADD_FAILURE() << "hub " << hub << " had " << seen[hub] << " edges, now "
                          << (edges ? std::to_string(edges->size()) : edges.error().to_string());
            failed = true;
            return;
          }
          seen[hub] = edges->size();
        }
        auto hits = engine.backend().search(std::vector<float>{0, 0, 0, 1}, 5, std::nullopt);
        if (!hits) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);

  std::size_t total = 0;
  for (std::uint64_t hub = 0; hub < kHubs; ++hub) total += graph.query({.node_id = hub}).size();
  EXPECT_EQ(total, kWriters * per_writer);
  EXPECT_EQ(engine.backend().pending_count(), kWriters * per_writer);
  for (std::uint64_t node : {1000ul, 1000 + per_writer, 1000 + 3 * per_writer - 1}) {
    EXPECT_EQ(graph.query({.node_id = node, .reverse = true}).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GraphConcurrency, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "SpFresh" : "DiskHnsw"; });

}  // namespace
}  // namespace zududor::engine::graph
