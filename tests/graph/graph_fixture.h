// A database holding one graph, for the graph engine tests: opens (and reopens) the database
// with the graph's merge operator, creates or finds the graph's families, and writes the
// engine's batches.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "db/db_test_util.h"
#include "engine/graph/graph_engine.h"

namespace zududor::engine::graph {

inline void PrintTo(const EdgeOutput& e, std::ostream* os) {
  *os << "{" << e.src << "->" << e.dst << " " << e.edge_type << " [" << e.valid_from << ", " << e.valid_to << "] \""
      << e.properties << "\"}";
}

}  // namespace zududor::engine::graph

namespace zududor::engine::graph::testing {

class GraphDb {
 public:
  GraphDb(GraphEngineConfig config, util::OpenOptions options) : config_(std::move(config)), options_(options) {}
  ~GraphDb() { close(); }

  // Opens the database; creates the graph on the first open, finds it again afterwards, and
  // builds a new engine whose backend is filled from the database.
  void open() {
    engine_.reset();
    auto opened = db::DBImpl::open_internal(dir_.path(), GraphEngine::merge_operators(config_.name, config_.m_max0, config_),
                                            options_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = *opened;
    auto ids = GraphEngine::open_graph_cfs(*db_, config_.name, config_.m_max0, config_);
    if (!ids) ids = GraphEngine::create_graph_cfs_with_config(*db_, config_.name, config_.m_max0, config_);
    ASSERT_TRUE(ids) << ids.error().to_string();
    engine_ = std::make_shared<GraphEngine>(config_, *ids);
    const Status restored = engine_->restore_backend(*db_);
    ASSERT_TRUE(restored) << restored.error().to_string();
  }
  // Flushes every family (the group flushes as one) and closes.
  void reopen() {
    flush();
    close();
    open();
  }
  void close() {
    engine_.reset();
    if (db_) db_->close();
    db_.reset();
  }
  void flush() {
    const Status flushed = db_->flush(engine_->cf_ids().edge_cf);
    ASSERT_TRUE(flushed) << flushed.error().to_string();
  }

  void write(wal::WriteBatch batch) {
    const Status written = db_->write(std::move(batch));
    ASSERT_TRUE(written) << written.error().to_string();
  }
  void add_node(std::uint64_t id, std::string_view properties, std::optional<std::vector<float>> vector = {}) {
    auto batch = engine_->add_node(id, properties, std::move(vector));
    ASSERT_TRUE(batch) << batch.error();
    write(std::move(*batch));
  }
  void add_edge(const GraphEdge& edge) { write(engine_->add_edge(edge)); }

  std::vector<EdgeOutput> query(const EdgeQuery& query) {
    auto edges = engine_->query_edges(*db_, query);
    EXPECT_TRUE(edges) << edges.error().to_string();
    return edges ? *edges : std::vector<EdgeOutput>{};
  }

  db::DBImpl& db() { return *db_; }
  GraphEngine& engine() { return *engine_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  db::testing::TempDir dir_;
  GraphEngineConfig config_;
  util::OpenOptions options_;
  std::shared_ptr<db::DBImpl> db_;
  std::shared_ptr<GraphEngine> engine_;
};

inline GraphEngineConfig small_config(std::string name = "g", std::uint32_t dim = 4) {
  GraphEngineConfig config;
  config.name = std::move(name);
  config.dim = dim;
  config.m = 4;
  config.m_max0 = 8;
  config.ef_search = 16;
  return config;
}

}  // namespace zududor::engine::graph::testing
