// Graph groups in the database: the graph flush writes one graph SST and one table per member
// that the manifest records and reopens keep, and reads are served from the tables; graph
// records never count toward write stalls; errors.
#include "db_test_util.h"
#include "engine/graph/edge_merge.h"
#include "engine/sst/graph_sst/flush.h"
#include "util/coding.h"

namespace zududor::db {
namespace {

using engine::sst::graph_sst::GraphFlushConfig;
using engine::sst::graph_sst::GraphRole;
using engine::sst::graph_sst::GraphSstFooter;
using testing::TempDir;
namespace fs = std::filesystem;
namespace graph_sst = engine::sst::graph_sst;

std::string node_key(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

std::string vector_value(float x, float y) {
  std::string value(8, '\0');
  std::memcpy(value.data(), &x, 4);
  std::memcpy(value.data() + 4, &y, 4);
  return value;
}

class DbGraphTest : public ::testing::Test {
 protected:
  // Background work must end before the directory goes.
  void TearDown() override {
    if (db_) db_->close();
  }
  void SetUp() override { open(testing::small_options()); }

  // Opens the database and, on the first open, creates the six families of graph "social";
  // registers the group and, unless told otherwise, its flush settings.
  void open(const util::OpenOptions& options, bool with_config = true) {
    db_.reset();
    // A recovered family gets its merge operator from the map handed to the open.
    const engine::version::MergeOperatorMap merge_operators = {
        {graph_sst::graph_cf_name("social", GraphRole::Adj), std::make_shared<engine::graph::EdgeMergeOperator>(32)}};
    auto opened = DBImpl::open_internal(dir_.path(), merge_operators, options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = *opened;
    ids_.clear();
    for (const GraphRole role : {GraphRole::Adj, GraphRole::Vec, GraphRole::Sq, GraphRole::Edge, GraphRole::Erev,
                                 GraphRole::Node}) {
      const std::string name = graph_sst::graph_cf_name("social", role);
      std::uint32_t id = 0;
      for (const auto& cf : db_->version_set()->get_all_cfds()) {
        if (cf->name() == name) id = cf->id();
      }
      if (id == 0) {
        MergeOperatorPtr op;
        if (role == GraphRole::Adj) op = std::make_shared<engine::graph::EdgeMergeOperator>(32);
        auto cf = db_->create_column_family_with_type(name, op, CfType::Graph);
        ASSERT_TRUE(cf) << cf.error().to_string();
        id = (*cf)->id();
      }
      ids_[role] = id;
    }
    db_->register_graph_group("social", std::vector<std::uint32_t>{ids_[GraphRole::Adj], ids_[GraphRole::Vec],
                                                                   ids_[GraphRole::Sq], ids_[GraphRole::Edge],
                                                                   ids_[GraphRole::Erev], ids_[GraphRole::Node]});
    if (with_config) {
      GraphFlushConfig config;
      config.dim = 2;
      config.m_max0 = 16;
      db_->register_graph_config("social", config);
    }
  }

  void write_node(std::uint64_t id) {
    ASSERT_TRUE(db_->put(ids_[GraphRole::Node], node_key(id), "props-" + std::to_string(id)));
    ASSERT_TRUE(db_->put(ids_[GraphRole::Vec], node_key(id), vector_value(1.0f * id, 2.0f)));
    const Status merged = db_->merge(ids_[GraphRole::Adj], node_key(id),
                                     engine::graph::encode_neighbor_edit(engine::graph::NeighborEditKind::Add, id + 1));
    ASSERT_TRUE(merged) << merged.error().to_string();
    ASSERT_TRUE(db_->put(ids_[GraphRole::Edge], graph_sst::encode_edge_key(id, 1, id + 1, 100), std::string(8, '\0')));
  }

  std::uint64_t memtable_entries() {
    std::uint64_t total = 0;
    for (const auto& [role, id] : ids_) total += testing::stats_of(db_->get_stats(), id)->memtable_entry_count;
    return total;
  }

  TempDir dir_;
  std::shared_ptr<DBImpl> db_;
  std::map<GraphRole, std::uint32_t> ids_;
};

TEST_F(DbGraphTest, FlushWritesOneGraphSstAndATablePerMemberThatReopensKeep) {
  for (std::uint64_t id = 1; id <= 20; ++id) write_node(id);
  EXPECT_EQ(testing::get_ok(*db_, ids_[GraphRole::Node], node_key(3)), "props-3");
  const auto adj_before = testing::scan_all(*db_, ids_[GraphRole::Adj]);
  ASSERT_EQ(adj_before.size(), 20u);
  ASSERT_TRUE(db_->flush(ids_[GraphRole::Node]));

  const auto graph_files = testing::files_with(dir_ / "sst", ".gsst");
  ASSERT_EQ(graph_files.size(), 1u);
  // One table for each member that held data: adj, vec, edge and node.
  EXPECT_EQ(testing::files_with(dir_ / "sst", ".sst").size(), 4u);
  const auto footer = GraphSstFooter::decode(testing::read_file(dir_ / "sst" / graph_files[0]));
  ASSERT_TRUE(footer) << footer.error().to_string();
  EXPECT_EQ(footer->node_count, 20u);
  EXPECT_EQ(footer->dim, 2u);
  EXPECT_EQ(memtable_entries(), 0u) << "every member's memtable is retired";
  // The graph SST is recorded under the group's first family beside that family's table;
  // reads are served from the tables and never mistake the graph SST record for one.
  EXPECT_EQ(testing::sst_files(*db_, ids_[GraphRole::Adj]), 2u);
  EXPECT_EQ(testing::get_ok(*db_, ids_[GraphRole::Node], node_key(3)), "props-3");
  EXPECT_EQ(testing::scan_all(*db_, ids_[GraphRole::Adj]), adj_before);

  db_->close();
  open(testing::small_options());
  ASSERT_TRUE(fs::exists(dir_ / "sst" / graph_files[0])) << "a reopen never deletes a graph SST";
  EXPECT_EQ(testing::sst_files(*db_, ids_[GraphRole::Adj]), 2u) << "and keeps its record";
  EXPECT_EQ(testing::scan_all(*db_, ids_[GraphRole::Adj]), adj_before);
  EXPECT_EQ(testing::get_ok(*db_, ids_[GraphRole::Node], node_key(20)), "props-20");

  write_node(21);
  ASSERT_TRUE(db_->flush(ids_[GraphRole::Vec]));
  const auto after = testing::files_with(dir_ / "sst", ".gsst");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_GT(std::stoull(after[1]), std::stoull(after[0])) << "file numbers are never reused";
  db_->close();
  open(testing::small_options());
  EXPECT_EQ(testing::files_with(dir_ / "sst", ".gsst"), after);
  EXPECT_EQ(testing::sst_files(*db_, ids_[GraphRole::Adj]), 4u);
  EXPECT_EQ(testing::scan_all(*db_, ids_[GraphRole::Node]).size(), 21u);
}

TEST_F(DbGraphTest, FlushOfNothingButDeletesKeepsTheDeletesInTablesAndWritesNoGraphSst) {
  write_node(1);
  ASSERT_TRUE(db_->flush(ids_[GraphRole::Node]));
  ASSERT_TRUE(db_->delete_(ids_[GraphRole::Node], node_key(1)));
  ASSERT_TRUE(db_->flush(ids_[GraphRole::Node]));
  EXPECT_EQ(testing::files_with(dir_ / "sst", ".gsst").size(), 1u) << "only the first flush held live pairs";
  EXPECT_EQ(memtable_entries(), 0u);
  EXPECT_EQ(testing::get_ok(*db_, ids_[GraphRole::Node], node_key(1)), std::nullopt);
  db_->close();
  open(testing::small_options());
  EXPECT_EQ(testing::get_ok(*db_, ids_[GraphRole::Node], node_key(1)), std::nullopt) << "the delete was flushed";
}

// A graph SST cannot hold more than 255 neighbours of a node; the flush goes on without it
// rather than failing for good, and the tables keep everything.
TEST_F(DbGraphTest, DataTheGraphLayoutCannotHoldIsFlushedIntoTablesAlone) {
  std::vector<std::uint64_t> many(300);
  for (std::uint64_t i = 0; i < many.size(); ++i) many[i] = i + 100;
  const std::string list = engine::graph::encode_neighbor_list(many);
  ASSERT_TRUE(db_->put(ids_[GraphRole::Adj], node_key(1), list));
  ASSERT_TRUE(db_->flush(ids_[GraphRole::Adj]));
  EXPECT_TRUE(testing::files_with(dir_ / "sst", ".gsst").empty());
  EXPECT_EQ(memtable_entries(), 0u);
  db_->close();
  open(testing::small_options());
  EXPECT_EQ(testing::get_ok(*db_, ids_[GraphRole::Adj], node_key(1)), list);
}

// A graph SST record's bounds are markers whose trailer would read as the largest sequence; a
// reopen must not start the sequence counter there, or new writes would wrap below old ones.
TEST_F(DbGraphTest, ReopenAfterAGraphFlushKeepsSequencesAndNewWritesShadowOldOnes) {
  write_node(1);
  ASSERT_TRUE(db_->flush(ids_[GraphRole::Node]));
  const std::uint64_t last = db_->last_sequence();
  db_->close();
  open(testing::small_options());
  EXPECT_EQ(db_->last_sequence(), last);
  ASSERT_TRUE(db_->put(ids_[GraphRole::Node], node_key(1), "newer"));
  ASSERT_TRUE(db_->put(1, "user-key", "v"));
  EXPECT_EQ(testing::get_ok(*db_, ids_[GraphRole::Node], node_key(1)), "newer");
  ASSERT_TRUE(db_->flush(ids_[GraphRole::Node]));
  db_->close();
  open(testing::small_options());
  EXPECT_EQ(testing::get_ok(*db_, ids_[GraphRole::Node], node_key(1)), "newer");
}

TEST_F(DbGraphTest, GroupWithoutFlushSettingsCannotFlush) {
  open(testing::small_options(), /*with_config=*/false);
  write_node(1);
  const Status flushed = db_->flush(ids_[GraphRole::Node]);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(), "Invalid argument: no graph flush config registered for group 'social'");
  EXPECT_TRUE(testing::files_with(dir_ / "sst", ".gsst").empty());
  // The memtables stay; a later registration lets the next flush write them.
  GraphFlushConfig config;
  config.dim = 2;
  db_->register_graph_config("social", config);
  ASSERT_TRUE(testing::wait_until([&] { return testing::files_with(dir_ / "sst", ".gsst").size() == 1; }));
  ASSERT_TRUE(testing::wait_until([&] { return memtable_entries() == 0; }));
}

TEST_F(DbGraphTest, GraphFlushesNeverStallWritesAndAreNeverCompacted) {
  util::OpenOptions options = testing::small_options(16 << 10);
  options.level0_file_num_compaction_trigger = 2;
  options.level0_slowdown_writes_trigger = 2;
  options.level0_stop_writes_trigger = 3;
  open(options);
  // Each filled member freezes the whole group into a graph flush: far more level-0 records
  // than the stop trigger, through both write paths.
  for (std::uint64_t id = 1; id <= 600; ++id) {
    engine::wal::WriteBatch batch;
    batch.put_with_ttl(ids_[GraphRole::Node], node_key(id), std::string(100, 'p'), 0);
    if (id % 2 == 0) {
      ASSERT_TRUE(db_->apply_batch_no_wal(batch));
    } else {
      ASSERT_TRUE(db_->write(std::move(batch)));
    }
  }
  // A background flush takes every older generation still waiting, so how many records the
  // loop leaves depends on timing. Each explicit flush below adds one of its own: the writes
  // after the third go through with level 0 past the stop trigger.
  for (int i = 0; i < 6; ++i) {
    write_node(1000 + i);
    ASSERT_TRUE(db_->flush(ids_[GraphRole::Node]));
  }
  ASSERT_TRUE(testing::wait_until([&] { return db_->memtables()->get_cf(ids_[GraphRole::Node])->flushing.empty(); }));
  const auto adj = *db_->current_version(ids_[GraphRole::Adj]);
  const auto records = std::count_if(adj->files(0).begin(), adj->files(0).end(),
                                     [](const auto& file) { return file->is_graph_sst(); });
  EXPECT_GE(records, 6);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(testing::files_with(dir_ / "sst", ".gsst").size()), records);
  for (const auto& [role, id] : ids_) {
    const auto version = *db_->current_version(id);
    EXPECT_EQ(version->num_files(0), version->total_files()) << "never compacted: role " << static_cast<int>(role);
  }
  EXPECT_GE((*db_->current_version(ids_[GraphRole::Node]))->num_files(0), 6u);
  EXPECT_TRUE(db_->is_graph_cf(ids_[GraphRole::Node]));
  EXPECT_FALSE(db_->is_graph_cf(1));
}

}  // namespace
}  // namespace zududor::db
