// A DataNode (one database, a one-member Raft group with its WAL, the vector indexes, the
// graphs and the agent state) driven through its data-plane service in process: the checks
// made before a vector write is proposed, the statuses of index creation, what a restart
// brings back, merges in the client families, and the write stream of a subscriber that keeps
// up or does not read.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "db/db_test_util.h"
#include "kv_requests.h"
#include "network/grpc_service/server_writer.h"
#include "network/service/data_node.h"
#include "network/service/index_catalogue.h"

namespace zududor::network::service {
namespace {

// Appends the values to a repeated float field.
void add_floats(google::protobuf::RepeatedField<float>* field, std::initializer_list<float> values) {
  field->Add(values.begin(), values.end());
}

using grpc::StatusCode;

class DataNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    DataNodeOptions options;
    options.db_options = db::testing::small_options();
    if (merge_operators) options.merge_operators = *merge_operators;
    options.raft = raft_config;
    auto opened = DataNode::open(dir.path(), std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    node = std::move(*opened);
    ASSERT_TRUE(db::testing::wait_until([&] { return node->raft().is_leader(); }));
  }
  void restart() {
    node.reset();
    open();
  }

  GrpcKvService& service() { return *node->service(); }
  std::uint64_t applied() const { return node->raft().status().last_applied; }

  void create_index(const std::string& name, std::uint32_t dim, std::int32_t metric = 0, std::int32_t type = 0) {
    CreateVectorIndexRequest request;
    request.set_index_name(name);
    request.mutable_config()->set_dim(dim);
    request.mutable_config()->set_metric(metric);
    request.mutable_config()->set_index_type(type);
    auto created = service().create_vector_index(call, request);
    ASSERT_TRUE(created) << created.error().error_message();
  }

  // Client key-value calls; get answers datanode_testing::read_text.
  grpc_service::RpcResult<MergeResponse> merge(std::uint32_t cf, const std::string& key, const std::string& operand) {
    return service().merge(call, datanode_testing::merge_request(cf, key, operand));
  }
  grpc_service::RpcResult<BatchWriteResponse> put(std::uint32_t cf, const std::string& key, const std::string& value) {
    return service().batch_write(call, datanode_testing::batch_request(cf, {{0, key, value}}));
  }
  std::string get(std::uint32_t cf, const std::string& key) {
    return datanode_testing::read_text(service().get(call, datanode_testing::get_request(cf, key)));
  }

  raft::RaftConfig raft_config;
  db::testing::TempDir dir;
  // The node's operators when set, else the node's own choice.
  std::optional<engine::version::MergeOperatorMap> merge_operators;
  std::unique_ptr<DataNode> node;
  grpc_service::CallContext call{{}, "test", {}};
};

VectorPutRequest put_request(const std::string& index, std::uint64_t id, std::vector<float> vector) {
  VectorPutRequest request;
  request.set_index_name(index);
  request.set_vector_id(id);
  request.mutable_vector()->Add(vector.begin(), vector.end());
  return request;
}

TEST_F(DataNodeTest, VectorWritesTheIndexWouldRefuseAreRefusedBeforeProposing) {
  create_index("idx", 3);
  const std::uint64_t before = applied();
  struct Case {
    std::string index;
    std::vector<float> vector;
    StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"nope", {1, 2, 3}, StatusCode::NOT_FOUND, "vector index 'nope' not found"},
      {"idx", {1, 2}, StatusCode::INVALID_ARGUMENT,
       "vector dimension mismatch: index 'idx' has dimension 3, the vector has 2"},
  };
  for (const Case& c : cases) {
    auto put = service().vector_put(call, put_request(c.index, 1, c.vector));
    ASSERT_FALSE(put) << c.index;
    EXPECT_EQ(put.error().error_code(), c.code);
    EXPECT_EQ(put.error().error_message(), c.message);
  }
  // A batch with one bad vector proposes none of them.
  VectorBatchPutRequest batch;
  batch.set_index_name("idx");
  for (std::uint64_t id : {1, 2}) {
    auto* entry = batch.add_vectors();
    entry->set_vector_id(id);
    entry->mutable_vector()->Add(1.0f);
    if (id == 1) add_floats(entry->mutable_vector(), {2.0f, 3.0f});
  }
  auto batched = service().vector_batch_put(call, batch);
  ASSERT_FALSE(batched);
  EXPECT_EQ(batched.error().error_code(), StatusCode::INVALID_ARGUMENT);
  VectorBatchDeleteRequest deletes;
  deletes.set_index_name("nope");
  deletes.add_vector_ids(1);
  EXPECT_EQ(service().vector_batch_delete(call, deletes).error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(applied(), before) << "a refused write reached the Raft log";
  // A batch too large for one Raft entry: eight inserts of 1 + 2 + 4 + 8 + 8 + 4 + 4 * 2^20
  // bytes (each with the version the node gives it) behind the kind byte and the count.
  create_index("wide", 1 << 20);
  const std::uint64_t created = applied();
  VectorBatchPutRequest wide;
  wide.set_index_name("wide");
  for (std::uint64_t id = 1; id <= 8; ++id) {
    auto* entry = wide.add_vectors();
    entry->set_vector_id(id);
    entry->mutable_vector()->Resize(1 << 20, 0.5f);
  }
  auto too_large = service().vector_batch_put(call, wide);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(too_large.error().error_message(),
            fmt::format("vector write: the operations for one node take {} bytes as one write, more than the limit "
                        "of 33554432 bytes; split the batch",
                        1 + 4 + 8 * (27 + 4 * (1 << 20))));
  EXPECT_EQ(applied(), created) << "a refused write reached the Raft log";

  ASSERT_TRUE(service().vector_put(call, put_request("idx", 1, {1, 2, 3})));
  VectorGetRequest get;
  get.set_index_name("idx");
  get.set_vector_id(1);
  auto got = service().vector_get(call, get);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found());
  EXPECT_EQ(got->vector_size(), 3);
}

// The node gives every vector it writes a version and keeps, against a delete bounded by
// another node's version, a copy at or above the bound; a bound it has seen (also before a
// restart) keeps every later version above it, so a later write always outranks an earlier one.
TEST_F(DataNodeTest, VersionsOrderTheCopiesOfAnId) {
  create_index("idx", 2);
  const auto version_of = [&](std::uint64_t id) -> std::optional<std::uint64_t> {
    VectorGetRequest get;
    get.set_index_name("idx");
    get.set_vector_id(id);
    auto got = service().vector_get(call, get);
    EXPECT_TRUE(got) << got.error().error_message();
    if (!got || !got->found()) return std::nullopt;
    return got->version();
  };
  const auto bounded_delete = [&](std::uint64_t id, std::uint64_t older_than) {
    VectorDeleteRequest request;
    request.set_index_name("idx");
    request.set_vector_id(id);
    request.set_older_than(older_than);
    ASSERT_TRUE(service().vector_delete(call, request));
  };
  auto put = service().vector_put(call, put_request("idx", 1, {1, 2}));
  ASSERT_TRUE(put) << put.error().error_message();
  ASSERT_NE(put->version(), 0u);
  EXPECT_EQ(version_of(1), put->version());
  bounded_delete(1, put->version());
  EXPECT_EQ(version_of(1), put->version()) << "a copy at the bound was deleted";

  // A bound from a node whose clock runs far ahead deletes, and later versions pass it.
  const std::uint64_t ahead = put->version() + (std::uint64_t{1} << 40);
  bounded_delete(1, ahead);
  EXPECT_EQ(version_of(1), std::nullopt);
  VectorBatchPutRequest batch;
  batch.set_index_name("idx");
  for (std::uint64_t id : {2, 3}) {
    auto* entry = batch.add_vectors();
    entry->set_vector_id(id);
    add_floats(entry->mutable_vector(), {1.0f, float(id)});
  }
  auto batched = service().vector_batch_put(call, batch);
  ASSERT_TRUE(batched) << batched.error().error_message();
  ASSERT_EQ(batched->versions_size(), 2);
  EXPECT_GT(batched->versions(0), ahead);
  EXPECT_GT(batched->versions(1), batched->versions(0));

  // A batch delete bounds each id by its own entry, or none at all.
  VectorBatchDeleteRequest deletes;
  deletes.set_index_name("idx");
  deletes.add_vector_ids(2);
  deletes.add_vector_ids(3);
  deletes.add_older_than(batched->versions(0));
  auto refused = service().vector_batch_delete(call, deletes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), "older_than holds 1 bounds for 2 vector ids");
  deletes.add_older_than(batched->versions(1) + 1);
  ASSERT_TRUE(service().vector_batch_delete(call, deletes));
  EXPECT_EQ(version_of(2), batched->versions(0));
  EXPECT_EQ(version_of(3), std::nullopt);

  restart();
  EXPECT_EQ(version_of(2), batched->versions(0));
  auto after = service().vector_put(call, put_request("idx", 4, {4, 4}));
  ASSERT_TRUE(after) << after.error().error_message();
  EXPECT_GT(after->version(), batched->versions(1) + 1) << "the bounds seen before the restart were forgotten";
}

TEST_F(DataNodeTest, IndexCreationRefusalsHaveTheirOwnStatus) {
  create_index("taken", 4);
  struct Case {
    std::string name;
    bool with_config;
    std::uint32_t dim, m;
    std::int32_t type;
    StatusCode code;
    std::string message;  // empty: not checked
  };
  const Case cases[] = {
      {"a", false, 0, 0, 0, StatusCode::INVALID_ARGUMENT, "missing vector index config"},
      {"a", true, 0, 0, 0, StatusCode::INVALID_ARGUMENT, "dim must be > 0"},
      {"taken", true, 4, 0, 0, StatusCode::ALREADY_EXISTS, "vector index 'taken' already exists"},
      {"taken", true, 4, 0, 3, StatusCode::ALREADY_EXISTS, "vector index 'taken' already exists"},
      {"a", true, 4, 1, 0, StatusCode::INVALID_ARGUMENT, "m must be >= 2"},
      {"a", true, 4, 4294967295, 1, StatusCode::INVALID_ARGUMENT, "m must be <= 10000"},
      {"../escape", true, 4, 0, 0, StatusCode::INVALID_ARGUMENT, ""},
      {".hidden", true, 4, 0, 5, StatusCode::INVALID_ARGUMENT, ""},
      {std::string(201, 'x'), true, 4, 0, 0, StatusCode::INVALID_ARGUMENT, ""},
      {"lsm", true, 4, 0, 6, StatusCode::FAILED_PRECONDITION, "SpFreshLsm requires a data directory"},
  };
  for (const Case& c : cases) {
    CreateVectorIndexRequest request;
    request.set_index_name(c.name);
    if (c.with_config) {
      request.mutable_config()->set_dim(c.dim);
      request.mutable_config()->set_m(c.m);
      request.mutable_config()->set_index_type(c.type);
    }
    auto created = service().create_vector_index(call, request);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().error_code(), c.code) << c.name << ": " << created.error().error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(created.error().error_message(), c.message);
    }
  }
  CreateGraphIndexRequest graph;
  graph.set_name("a/b");
  graph.set_dim(2);
  EXPECT_EQ(service().create_graph_index(call, graph).error().error_code(), StatusCode::INVALID_ARGUMENT);
  DropVectorIndexRequest drop;
  drop.set_index_name("nope");
  auto dropped = service().drop_vector_index(call, drop);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(dropped.error().error_message(), "vector index 'nope' not found");
}

TEST_F(DataNodeTest, IndexesGraphsAndTheirDataComeBackAfterRestart) {
  create_index("cos", 2, /*metric Cosine*/ 1);
  create_index("gone", 2);
  ASSERT_TRUE(service().vector_put(call, put_request("cos", 1, {1, 0})));
  ASSERT_TRUE(service().vector_put(call, put_request("cos", 2, {0, 1})));
  DropVectorIndexRequest drop;
  drop.set_index_name("gone");
  ASSERT_TRUE(service().drop_vector_index(call, drop));

  CreateGraphIndexRequest graph;
  graph.set_name("g");
  graph.set_dim(2);
  auto created = service().create_graph_index(call, graph);
  ASSERT_TRUE(created) << created.error().error_message();
  for (std::uint64_t id : {1, 2, 3}) {
    GraphAddNodeRequest add;
    add.set_graph_name("g");
    add.set_node_id(id);
    add.set_properties(fmt::format("node {}", id));
    add_floats(add.mutable_vector(), {float(id), 1.0f});
    ASSERT_TRUE(service().graph_add_node(call, add));
  }
  const auto add_edge = [&](std::uint64_t dst, const std::string& type, std::uint64_t from) {
    GraphAddEdgeRequest edge;
    edge.set_graph_name("g");
    edge.set_src(1);
    edge.set_dst(dst);
    edge.set_edge_type(type);
    edge.set_valid_from(from);
    edge.set_properties(type);
    ASSERT_TRUE(service().graph_add_edge(call, edge));
  };
  add_edge(2, "knows", 100);
  // Flushed edges live in table files only; the queries must still find them.
  ASSERT_TRUE(node->kv()->db()->flush(created->edge_cf()));
  ASSERT_TRUE(node->kv()->db()->flush(created->erev_cf()));
  add_edge(3, "likes", 200);

  restart();

  // The metric it was created with: parallel vectors are at cosine distance 0.
  VectorSearchRequest search;
  search.set_index_name("cos");
  add_floats(search.mutable_query(), {5, 0});
  search.set_k(2);
  auto found = service().vector_search(call, search);
  ASSERT_TRUE(found) << found.error().error_message();
  ASSERT_EQ(found->results_size(), 2);
  EXPECT_EQ(found->results(0).id(), 1u);
  EXPECT_FLOAT_EQ(found->results(0).distance(), 0.0f);
  // The dropped index stays dropped, and the name is free again.
  create_index("gone", 3);

  GraphQueryEdgesRequest query;
  query.set_graph_name("g");
  query.set_node_id(1);
  auto all = service().graph_query_edges(call, query);
  ASSERT_TRUE(all) << all.error().error_message();
  ASSERT_EQ(all->edges_size(), 2);
  query.set_edge_type("knows");
  auto knows = service().graph_query_edges(call, query);
  ASSERT_TRUE(knows);
  ASSERT_EQ(knows->edges_size(), 1);
  EXPECT_EQ(knows->edges(0).dst(), 2u);
  EXPECT_EQ(knows->edges(0).properties(), "knows");
  query.set_edge_type("");
  query.set_time_start(150);
  auto late = service().graph_query_edges(call, query);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->edges_size(), 1);
  EXPECT_EQ(late->edges(0).dst(), 3u);

  GraphSearchRequest near;
  near.set_graph_name("g");
  add_floats(near.mutable_query(), {3, 1});
  near.set_k(1);
  auto nearest = service().graph_search(call, near);
  ASSERT_TRUE(nearest) << nearest.error().error_message();
  ASSERT_EQ(nearest->results_size(), 1);
  EXPECT_EQ(nearest->results(0).node_id(), 3u);

  auto again = service().create_graph_index(call, graph);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(again.error().error_message(), "Column family exists: g:g:adj");
}

// Background work may be writing a table or removing one while the folder is walked: a table
// still being written (".pending") is not counted, and a file gone before its size is read
// counts as none.
std::uintmax_t folder_bytes(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".pending") continue;
    std::error_code unreadable;
    const std::uintmax_t size = std::filesystem::file_size(it->path(), unreadable);
    if (!unreadable) total += size;
  }
  return total;
}

// Graph writes hold their families' applied index like every other write, so the log is
// compacted past them and a restart applies none of them again: replaying the graph's history
// would flush it into new tables of families that are never compacted, on every restart.
TEST_F(DataNodeTest, AGraphLetsTheLogBeCompactedAndRestartsLeaveTheFolderFlat) {
  raft_config.snapshot_threshold = 16;
  raft_config.snapshot_keep_entries = 0;
  restart();
  CreateGraphIndexRequest graph;
  graph.set_name("g");
  graph.set_dim(4);
  ASSERT_TRUE(service().create_graph_index(call, graph));
  const std::uint64_t first_graph_write = applied() + 1;
  constexpr std::uint64_t kNodes = 100;
  std::uint64_t noise = 1;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    GraphAddNodeRequest add;
    add.set_graph_name("g");
    add.set_node_id(id);
    add_floats(add.mutable_vector(), {float(id), 1.0f, float(id % 7), 2.0f});
    ASSERT_TRUE(service().graph_add_node(call, add));
    GraphAddEdgeRequest edge;
    edge.set_graph_name("g");
    edge.set_src(id);
    edge.set_dst(id % kNodes + 1);
    edge.set_valid_from(id);
    std::string properties(2000, '\0');  // incompressible, so that a replay shows in the folder
    for (char& c : properties) c = static_cast<char>((noise = noise * 6364136223846793005ULL + 1) >> 56);
    edge.set_properties(properties);
    ASSERT_TRUE(service().graph_add_edge(call, edge));
  }
  ASSERT_TRUE(db::testing::wait_until([&] { return node->raft().status().first_index > first_graph_write; }))
      << "first index " << node->raft().status().first_index << ", first graph write " << first_graph_write;

  restart();
  const std::uintmax_t settled = folder_bytes(dir.path());
  for (int i = 0; i < 10; ++i) restart();
  // One replay of the edges alone is 200 KB.
  EXPECT_LT(folder_bytes(dir.path()), settled + 64 * 1024) << "settled at " << settled;
  EXPECT_GT(node->raft().status().first_index, first_graph_write);

  GraphQueryEdgesRequest query;
  query.set_graph_name("g");
  query.set_node_id(kNodes);
  auto edges = service().graph_query_edges(call, query);
  ASSERT_TRUE(edges) << edges.error().error_message();
  ASSERT_EQ(edges->edges_size(), 1);
  EXPECT_EQ(edges->edges(0).dst(), 1u);
  EXPECT_EQ(edges->edges(0).properties().size(), 2000u);
  GraphSearchRequest near;
  near.set_graph_name("g");
  add_floats(near.mutable_query(), {42, 1, 0, 2});
  near.set_k(1);
  auto nearest = service().graph_search(call, near);
  ASSERT_TRUE(nearest) << nearest.error().error_message();
  ASSERT_EQ(nearest->results_size(), 1);
  EXPECT_EQ(nearest->results(0).node_id(), 42u);
}

// A creation that fails after some of its families exist leaves none behind: neither a
// failure in the middle of the six, nor a record the node's index catalogue cannot write, nor
// a crash before the record keeps a later creation of the name from succeeding.
TEST_F(DataNodeTest, AFailedGraphCreationLeavesNoFamiliesBehind) {
  const auto families_of = [&](const std::string& graph) {
    std::vector<std::string> names;
    for (const auto& cf : node->kv()->db()->version_set()->get_all_cfds()) {
      if (cf->name().starts_with("g:" + graph + ":")) names.push_back(cf->name());
    }
    return names;
  };
  const auto create = [&](const std::string& name) {
    CreateGraphIndexRequest graph;
    graph.set_name(name);
    graph.set_dim(2);
    return service().create_graph_index(call, graph);
  };

  // The record cannot be written: a folder stands where the catalogue writes its new file.
  const std::filesystem::path blocker = dir.path() / (std::string(IndexCatalogue::kFileName) + ".tmp");
  std::filesystem::create_directory(blocker);
  auto unrecorded = create("a");
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().error_code(), StatusCode::INTERNAL);
  EXPECT_TRUE(families_of("a").empty());
  std::filesystem::remove(blocker);
  ASSERT_TRUE(create("a")) << "after the record failed";

  // The fourth family cannot be created: a plain family already has its name.
  auto plain = node->kv()->db()->create_column_family("g:b:edge", nullptr);
  ASSERT_TRUE(plain);
  auto halfway = create("b");
  ASSERT_FALSE(halfway);
  EXPECT_EQ(halfway.error().error_message(), "Column family exists: g:b:edge");
  EXPECT_EQ(families_of("b"), std::vector<std::string>{"g:b:edge"});
  ASSERT_TRUE(node->kv()->db()->drop_column_family((*plain)->id()));
  ASSERT_TRUE(create("b")) << "after a creation failed halfway";

  // A crash between the families and the record: the restarted node does not serve the graph.
  ASSERT_TRUE(engine::graph::GraphEngine::create_graph_cfs_with_config(*node->kv()->db(), "c", 32, std::nullopt));
  restart();
  ASSERT_TRUE(create("c")) << "after a crash before the record";

  restart();
  for (const std::string name : {"a", "b", "c"}) {
    EXPECT_EQ(families_of(name).size(), 6u) << name;
    auto again = create(name);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().error_message(), fmt::format("Column family exists: g:{}:adj", name));
  }
}

// A temporal join holds the node's edges, one key per edge (the template's size each) and the
// values read: together they may take KvService::kMaxTemporalJoinBytes, and no more.
TEST_F(DataNodeTest, TemporalJoinsAreBoundedInWhatTheyHold) {
  CreateGraphIndexRequest graph;
  graph.set_name("g");
  graph.set_dim(2);
  ASSERT_TRUE(service().create_graph_index(call, graph));
  for (const std::uint64_t from : {100, 200, 3000}) {
    GraphAddEdgeRequest edge;
    edge.set_graph_name("g");
    edge.set_src(1);
    edge.set_dst(from);
    edge.set_valid_from(from);
    edge.set_properties("pp");
    ASSERT_TRUE(service().graph_add_edge(call, edge));
  }
  constexpr std::uint32_t kUserCf = engine::version::VersionSet::kUserCfId;
  ASSERT_TRUE(node->kv()->put(kUserCf, "price:100", "ten bytes!"));
  ASSERT_TRUE(node->kv()->put(kUserCf, "price:200", "ten bytes!"));
  // price:3000 holds nothing.
  constexpr std::uint64_t kEdges = 3 * (engine::graph::kEdgeOutputBytes + 2);
  constexpr std::uint64_t kKeys = 9 + 9 + 10;
  constexpr std::uint64_t kAll = kEdges + kKeys + 2 * 10;

  const auto graph_engine = node->kv()->graph_engine("g");
  struct Case {
    std::uint64_t limit;
    bool refused;
  };
  for (const Case c : {Case{kAll, false}, Case{kAll - 1, true}, Case{kEdges + kKeys, true}, Case{kEdges - 1, true}}) {
    SCOPED_TRACE(c.limit);
    auto joined = node->kv()->temporal_join(*graph_engine, 1, 0, 0, std::nullopt, "price:{timestamp}", kUserCf, c.limit);
    if (c.refused) {
      ASSERT_FALSE(joined);
      EXPECT_TRUE(joined.error().is(DBError::Kind::InvalidArgument));
      EXPECT_NE(joined.error().message().find(fmt::format("limit of {} bytes", c.limit)), std::string::npos)
          << joined.error().message();
      continue;
    }
    ASSERT_TRUE(joined) << joined.error().to_string();
    ASSERT_EQ(joined->size(), 3u);
    EXPECT_EQ((*joined)[0].kv_key, "price:100");
    EXPECT_EQ((*joined)[0].kv_value, "ten bytes!");
    EXPECT_EQ((*joined)[2].kv_key, "price:3000");
    EXPECT_FALSE((*joined)[2].kv_value);
  }

  // Through the service, at the node's own bound: three keys of half the bound each, refused
  // before any of them is built.
  GraphTemporalJoinRequest join;
  join.set_graph_name("g");
  join.set_node_id(1);
  join.set_kv_cf(kUserCf);
  join.set_kv_key_template(std::string(KvService::kMaxTemporalJoinBytes / 2, 'k') + "{timestamp}");
  auto refused = service().graph_temporal_join(call, join);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(refused.error().error_message().find(std::to_string(KvService::kMaxTemporalJoinBytes)), std::string::npos)
      << refused.error().error_message();
}

// Graph keys are node ids in big-endian bytes, not client text: an id whose bytes happen to
// spell a reserved key prefix is an ordinary node.
TEST_F(DataNodeTest, GraphNodeIdsThatSpellAReservedPrefixAreOrdinaryNodes) {
  CreateGraphIndexRequest graph;
  graph.set_name("g");
  graph.set_dim(2);
  ASSERT_TRUE(service().create_graph_index(call, graph));
  const std::uint64_t id = 0x5F726166742F0001;  // "_raft/\0\x01"
  GraphAddNodeRequest add;
  add.set_graph_name("g");
  add.set_node_id(id);
  add.set_properties("p");
  auto added = service().graph_add_node(call, add);
  ASSERT_TRUE(added) << added.error().error_message();
  GraphAddEdgeRequest edge;
  edge.set_graph_name("g");
  edge.set_src(id);
  edge.set_dst(7);
  edge.set_valid_from(5);
  auto linked = service().graph_add_edge(call, edge);
  ASSERT_TRUE(linked) << linked.error().error_message();

  GraphQueryEdgesRequest query;
  query.set_graph_name("g");
  query.set_node_id(id);
  auto out = service().graph_query_edges(call, query);
  ASSERT_TRUE(out) << out.error().error_message();
  ASSERT_EQ(out->edges_size(), 1);
  EXPECT_EQ(out->edges(0).dst(), 7u);
  query.set_node_id(7);
  query.set_reverse(true);
  auto in = service().graph_query_edges(call, query);
  ASSERT_TRUE(in) << in.error().error_message();
  ASSERT_EQ(in->edges_size(), 1);
  EXPECT_EQ(in->edges(0).dst(), id);
}

TEST_F(DataNodeTest, RecreatedIndexDoesNotTakeTheDroppedIndexsVectorsAtRestart) {
  create_index("r", 2);
  ASSERT_TRUE(service().vector_put(call, put_request("r", 1, {1, 1})));
  DropVectorIndexRequest drop;
  drop.set_index_name("r");
  ASSERT_TRUE(service().drop_vector_index(call, drop));
  create_index("r", 2);
  ASSERT_TRUE(service().vector_put(call, put_request("r", 2, {2, 2})));

  restart();  // the log is applied again, the first put included

  VectorGetRequest get;
  get.set_index_name("r");
  for (const auto& [id, found] : {std::pair{1u, false}, std::pair{2u, true}}) {
    get.set_vector_id(id);
    auto got = service().vector_get(call, get);
    ASSERT_TRUE(got) << got.error().error_message();
    EXPECT_EQ(got->found(), found) << "vector " << id;
  }
}

// A creation whose record cannot be written is taken back and answered INTERNAL; a later
// creation that is written must not write the refused one with it, or the next start would
// bring back an index the client was told does not exist.
TEST_F(DataNodeTest, IndexWhoseCreationWasNotRecordedDoesNotComeBackAtRestart) {
  const std::filesystem::path record = dir.path() / IndexCatalogue::kFileName;
  std::filesystem::create_directory(record);  // the rewrite cannot rename over a directory
  CreateVectorIndexRequest refused;
  refused.set_index_name("refused");
  refused.mutable_config()->set_dim(2);
  auto created = service().create_vector_index(call, refused);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().error_code(), StatusCode::INTERNAL);
  std::filesystem::remove(record);
  create_index("kept", 2);

  restart();

  VectorGetRequest get;
  get.set_vector_id(1);
  get.set_index_name("kept");
  EXPECT_TRUE(service().vector_get(call, get));
  get.set_index_name("refused");
  auto got = service().vector_get(call, get);
  ASSERT_FALSE(got) << "the refused index came back";
  EXPECT_EQ(got.error().error_message(), "vector index 'refused' not found");
}

// A removal whose record cannot be taken out of the catalogue file is answered INTERNAL and
// leaves the index as it was: serving now, and still recorded (in memory too, so a later
// rewrite keeps it) so that the next start brings it back whole.
TEST_F(DataNodeTest, IndexWhoseRemovalWasNotRecordedStaysWholeAcrossRestart) {
  create_index("d", 2);
  ASSERT_TRUE(service().vector_put(call, put_request("d", 1, {1, 1})));
  const std::filesystem::path record = dir.path() / IndexCatalogue::kFileName;
  const std::filesystem::path aside = dir.path() / "INDEXES.aside";
  std::filesystem::rename(record, aside);
  std::filesystem::create_directory(record);  // the rewrite cannot rename over a directory
  DropVectorIndexRequest drop;
  drop.set_index_name("d");
  auto dropped = service().drop_vector_index(call, drop);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().error_code(), StatusCode::INTERNAL);
  std::filesystem::remove(record);
  std::filesystem::rename(aside, record);

  VectorGetRequest get;
  get.set_index_name("d");
  get.set_vector_id(1);
  auto got = service().vector_get(call, get);
  ASSERT_TRUE(got) << got.error().error_message();
  EXPECT_TRUE(got->found()) << "the index lost its vector";

  create_index("later", 2);  // rewrites the file from the catalogue's memory
  restart();

  got = service().vector_get(call, get);
  ASSERT_TRUE(got) << got.error().error_message();
  EXPECT_TRUE(got->found()) << "the index came back without its vector";
}

TEST_F(DataNodeTest, MergesConcatenateInBothFamiliesThroughFlushAndRestart) {
  struct Case {
    std::string key;
    std::optional<std::string> base;
    std::vector<std::string> operands;
    std::string value;
  };
  const Case cases[] = {
      {"one", std::nullopt, {"+a"}, "+a"},
      {"two", std::nullopt, {"+a", "+b"}, "+a+b"},
      {"based", "base", {"+x"}, "base+x"},
      {"based-two", "base", {"+x", "+y"}, "base+x+y"},
  };
  for (const std::uint32_t cf : {0u, 1u}) {
    for (const Case& c : cases) {
      if (c.base) {
        ASSERT_TRUE(put(cf, c.key, *c.base));
      }
      for (const std::string& operand : c.operands) {
        auto merged = merge(cf, c.key, operand);
        ASSERT_TRUE(merged) << merged.error().error_message();
      }
    }
  }
  // Read from the memtables, from the tables a flush wrote, and after the log is replayed.
  const auto expect_values = [&](const char* stage) {
    for (const std::uint32_t cf : {0u, 1u}) {
      for (const Case& c : cases) EXPECT_EQ(get(cf, c.key), c.value) << stage << ", family " << cf << ", " << c.key;
    }
  };
  expect_values("written");
  for (const std::uint32_t cf : {0u, 1u}) ASSERT_TRUE(node->kv()->db()->flush(cf));
  expect_values("flushed");
  restart();
  expect_values("restarted");
  // A merge onto flushed values reads through the tables to the value beneath.
  ASSERT_TRUE(merge(0, "two", "+c"));
  EXPECT_EQ(get(0, "two"), "+a+b+c");
}

TEST_F(DataNodeTest, MergeIntoAFamilyWithoutAMergeOperatorIsRefusedAndStoresNothing) {
  node.reset();
  merge_operators = engine::version::MergeOperatorMap{};
  open();
  ASSERT_TRUE(put(0, "k", "base"));
  const std::uint64_t before = applied();
  const std::string refusal = "No merge operator: CF id 0 does not have merge operator";

  auto merged = merge(0, "k", "+x");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(merged.error().error_message(), refusal);

  // A batch holding such a merge is refused whole.
  auto written = service().batch_write(call, datanode_testing::batch_request(0, {{0, "other", "v"}, {2, "k", "+y"}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(written.error().error_message(), refusal);

  EXPECT_EQ(applied(), before) << "nothing was proposed";
  EXPECT_EQ(get(0, "k"), "base");
  EXPECT_EQ(get(0, "other"), "(none)");
}

TEST_F(DataNodeTest, AgentWritesOfReservedKeysAreRefused) {
  AgentForkRequest fork;
  auto forked = service().agent_fork(call, fork);
  ASSERT_TRUE(forked);
  AgentBranchPutRequest put;
  put.set_branch_id(forked->branch_id());
  put.set_cf(0);
  put.set_key("_raft/applied_index");
  auto refused = service().agent_branch_put(call, put);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), "key \"_raft/applied_index\" is under the reserved prefix \"_raft/\"");
  AgentCasPutRequest cas;
  cas.set_cf(0);
  cas.set_key("_causal/next_step_id");
  EXPECT_EQ(service().agent_cas_put(call, cas).error().error_code(), StatusCode::INVALID_ARGUMENT);
}

// Agent puts write the clients' keys as Put does: the same sizes are refused.
TEST_F(DataNodeTest, AgentWritesTooLargeToReadBackAreRefused) {
  auto forked = service().agent_fork(call, AgentForkRequest());
  ASSERT_TRUE(forked);
  const std::string too_large(3932161, 'v');
  const std::string refusal = "value of 3932161 bytes exceeds the limit of 3932160 bytes";
  AgentBranchPutRequest put;
  put.set_branch_id(forked->branch_id());
  put.set_cf(1);
  put.set_key("k");
  put.set_value(too_large);
  auto refused = service().agent_branch_put(call, put);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), refusal);
  AgentCasPutRequest cas;
  cas.set_cf(1);
  cas.set_key("k");
  cas.set_new_value(too_large);
  auto cas_refused = service().agent_cas_put(call, cas);
  ASSERT_FALSE(cas_refused);
  EXPECT_EQ(cas_refused.error().error_message(), refusal);
  cas.set_new_value(std::string(3932160, 'v'));
  EXPECT_TRUE(service().agent_cas_put(call, cas)->success());
}

// The compare-and-set version is stored beside the clients' keys; no client write may move
// it, or break it so that the node no longer opens.
TEST_F(DataNodeTest, ClientsCannotWriteTheCompareAndSetVersion) {
  const auto cas = [&](std::uint64_t expected) {
    AgentCasPutRequest request;
    request.set_cf(1);
    request.set_key("k");
    request.set_expected_seq(expected);
    request.set_new_value("v");
    auto answer = service().agent_cas_put(call, request);
    EXPECT_TRUE(answer) << answer.error().error_message();
    return answer && answer->success();
  };
  ASSERT_TRUE(cas(0));

  const std::string key = "_reactive/cas_seq";
  const std::string refusal = "key \"_reactive/cas_seq\" is under the reserved prefix \"_reactive/\"";
  PutRequest put;
  put.set_cf(0);
  put.set_key(key);
  put.set_value("x");
  auto refused = service().put(call, put);
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error().error_message(), refusal);
  }

  BatchWriteRequest batch;
  WriteEntry* entry = batch.add_entries();
  entry->set_cf(0);
  entry->set_key(key);
  entry->set_op(1);
  EXPECT_FALSE(service().batch_write(call, batch));

  // A branch write would reach the main data at the merge.
  auto forked = service().agent_fork(call, AgentForkRequest());
  ASSERT_TRUE(forked);
  AgentBranchPutRequest branch_put;
  branch_put.set_branch_id(forked->branch_id());
  branch_put.set_cf(0);
  branch_put.set_key(key);
  branch_put.set_value("x");
  auto branch_refused = service().agent_branch_put(call, branch_put);
  EXPECT_FALSE(branch_refused);
  if (!branch_refused) {
    EXPECT_EQ(branch_refused.error().error_message(), refusal);
  }
  AgentMergeBranchRequest merge;
  merge.set_branch_id(forked->branch_id());
  ASSERT_TRUE(service().agent_merge_branch(call, merge));

  restart();
  EXPECT_FALSE(cas(0));
  EXPECT_TRUE(cas(1)) << "the version survived";
}

// A stream whose client never reads: every write is Full.
class StalledSink final : public grpc_service::StreamSink {
 public:
  bool open() override { return true; }
  bool write(const google::protobuf::Message&) override { return false; }
  grpc_service::WriteOutcome try_write(const google::protobuf::Message&) override {
    return grpc_service::WriteOutcome::Full;
  }
  std::stop_token stop_token() const override { return {}; }
};

TEST_F(DataNodeTest, SubscriberThatDoesNotReadEndsWithDataLossWithoutHoldingWriters) {
  StalledSink sink;
  grpc_service::ServerWriter<AgentWriteEventProto> events(sink);
  AgentSubscribeWritesRequest request;
  request.set_cf(1);
  request.set_prefix("k");
  std::atomic<bool> ended = false;
  grpc::Status status;
  std::stop_source give_up;
  grpc_service::CallContext stream_call({}, "test", give_up.get_token());
  std::thread subscriber([&] {
    status = service().agent_subscribe_writes(stream_call, request, events);
    ended = true;
  });
  // Writes go on while the subscriber is stuck; each batch is acknowledged.
  for (int round = 0; !ended && round < 1000; ++round) {
    engine::wal::WriteBatch batch;
    for (int i = 0; i < 50; ++i) batch.put_with_ttl(1, fmt::format("k{}-{}", round, i), "v", 0);
    EXPECT_TRUE(node->kv()->write(batch));
  }
  give_up.request_stop();  // ends a relay that never gave up by itself (the check below fails)
  subscriber.join();
  EXPECT_EQ(status.error_code(), StatusCode::DATA_LOSS);
  EXPECT_EQ(status.error_message(), "subscriber lagged behind");
}


// A stream whose client reads everything at once: every write is queued and kept.
class ReadingSink final : public grpc_service::StreamSink {
 public:
  bool open() override {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
    return true;
  }
  bool write(const google::protobuf::Message& message) override {
    return try_write(message) == grpc_service::WriteOutcome::Queued;
  }
  grpc_service::WriteOutcome try_write(const google::protobuf::Message& message) override {
    std::lock_guard lock(mutex_);
    keys_.push_back(static_cast<const AgentWriteEventProto&>(message).key());
    changed_.notify_all();
    return grpc_service::WriteOutcome::Queued;
  }
  std::stop_token stop_token() const override { return {}; }

  // The stream is open, so the handler has subscribed.
  void wait_until_open() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_; });
  }
  // Waits until `count` events arrived or the handler ended; the keys received.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return keys_.size() >= count || ended_; });
    return keys_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool opened_ = false;
  bool ended_ = false;
  std::vector<std::string> keys_;
};

// A write stream of the node, served on its own thread into a ReadingSink from construction
// (once subscribed) until finish() or destruction.
class ReadingSubscription {
 public:
  ReadingSubscription(GrpcKvService& service, AgentSubscribeWritesRequest request)
      : request_(std::move(request)), thread_([this, &service] {
          status_ = service.agent_subscribe_writes(call_, request_, events_);
          sink_.end();
        }) {
    sink_.wait_until_open();
  }
  ~ReadingSubscription() { finish(); }

  // Waits until `count` events arrived or the stream ended; the keys received.
  std::vector<std::string> wait_for(std::size_t count) { return sink_.wait_for(count); }
  // Leaves the stream; how the handler ended it.
  grpc::Status finish() {
    give_up_.request_stop();
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  ReadingSink sink_;
  grpc_service::ServerWriter<AgentWriteEventProto> events_{sink_};
  std::stop_source give_up_;
  grpc_service::CallContext call_{{}, "test", give_up_.get_token()};
  AgentSubscribeWritesRequest request_;
  grpc::Status status_;
  std::thread thread_;
};

// One write of many keys is one write: a subscriber that keeps up gets every event of it,
// however many keys it holds.
TEST_F(DataNodeTest, SubscriberGetsEveryEventOfALargeBatch) {
  AgentSubscribeWritesRequest request;
  request.set_cf(1);
  request.set_prefix("k");
  ReadingSubscription subscription(service(), request);
  engine::wal::WriteBatch batch;
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    keys.push_back(fmt::format("k{:04}", i));
    batch.put_with_ttl(1, keys.back(), "v", 0);
  }
  ASSERT_TRUE(node->kv()->write(batch));
  const std::vector<std::string> received = subscription.wait_for(keys.size());
  const grpc::Status status = subscription.finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(received, keys);
}

TEST_F(DataNodeTest, SubscribersSeeNoneOfTheSystemsOwnRecords) {
  // Every applied entry also writes the applied-index record into the families it writes, and
  // a fork writes branch records: a subscriber to a whole family sees only client keys.
  AgentSubscribeWritesRequest request;
  request.set_cf(0);
  ReadingSubscription subscription(service(), request);
  engine::wal::WriteBatch first;
  first.put_with_ttl(0, "a", "v", 0);
  ASSERT_TRUE(node->kv()->write(first));
  AgentForkRequest fork;
  fork.set_label("plan");
  ASSERT_TRUE(service().agent_fork(call, fork));
  engine::wal::WriteBatch last;
  last.put_with_ttl(0, "b", "v", 0);
  ASSERT_TRUE(node->kv()->write(last));
  const std::vector<std::string> received = subscription.wait_for(2);
  const grpc::Status status = subscription.finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zududor::network::service
