// A shard-mode service with its engine's node state (vector indexes and graphs in a one-member
// group under "agent-state", SpFreshLsm stores under "vector-indexes"): the methods it answers
// from there, and what a restart of the node keeps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "db/db_test_util.h"
#include "fake_catalogue.h"
#include "network/service/grpc_shard_kv_service.h"

namespace zududor::network::service {
namespace {

using datanode_testing::FakeCatalogue;
using grpc::StatusCode;

// Runs a shard-mode service over a real engine in a temporary directory and checks what its
// node-held vector indexes and graphs answer, before and after the node is restarted. SetUp opens
// the engine, and a test then drives the service with requests, calls restart and asks again. The
// directory and the in-memory catalogue outlive a restart, while the engine and service are built
// anew, so whatever still answers came from disk or from the catalogue. Several tests capture
// stderr around a start, because the log lines tell a load from a recovery.
class ShardNodeStateTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // The order matters: load_vector_indexes is the step that opens the node state, and recovery
  // comes after it because it has to know which indexes the node already holds. The service may be
  // built before either, since it answers UNAVAILABLE until the state is open.
  void open() {
    engine = engine::shard::ShardEngine::create(1, dir.path(), catalogue);
    service = std::make_unique<GrpcShardKvService>(engine);
    engine->load_vector_indexes();
    ASSERT_TRUE(engine->node_state());
    engine->recover_spfresh_lsm_indexes();
  }
  // The service goes first so that no request can reach an engine that is closing. The explicit
  // shutdown is what saves the vector indexes, and it must finish before open() reads the same
  // directory again.
  void restart() {
    service.reset();
    engine->shutdown();
    engine.reset();
    open();
  }

  // Members are destroyed in reverse order, so the service and the engine are gone before the
  // directory and the catalogue they work on.
  db::testing::TempDir dir;
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
  std::shared_ptr<engine::shard::ShardEngine> engine;
  std::unique_ptr<GrpcShardKvService> service;
  grpc_service::CallContext call{{}, "test", {}};
};

// The saved vector indexes come back when the node state opens: the loaded count is logged and
// the indexes answer as before; a directory with nothing saved logs neither line; one that cannot
// be listed logs the warning and the node state opens all the same.
TEST_F(ShardNodeStateTest, LoadsTheSavedVectorIndexesAtStart) {
  constexpr const char* kLoaded = "[ShardEngine] loaded ";
  constexpr const char* kFailed = "[ShardEngine] failed to load vector indexes: ";
  CreateVectorIndexRequest create;
  create.set_index_name("s");
  create.mutable_config()->set_dim(2);
  create.mutable_config()->set_index_type(5);  // SpFresh, saved to its own file
  create.mutable_config()->set_nlist(2);
  create.mutable_config()->set_pq_num_centroids(4);
  ASSERT_TRUE(service->create_vector_index(call, create));
  VectorBatchPutRequest put;
  put.set_index_name("s");
  // The stored points are (1,0) to (8,0). The query (5.2,0) lies 0.2 from id 5, 0.8 from id 6 and
  // 1.2 from id 4, so no two of the nearest distances tie and the order of the three results can
  // be compared across the restart.
  for (std::uint64_t id = 1; id <= 8; ++id) {
    auto* entry = put.add_vectors();
    entry->set_vector_id(id);
    entry->mutable_vector()->Add(static_cast<float>(id));
    entry->mutable_vector()->Add(0.0f);
  }
  ASSERT_TRUE(service->vector_batch_put(call, put));
  VectorSearchRequest search;
  search.set_index_name("s");
  search.mutable_query()->Add(5.2f);
  search.mutable_query()->Add(0.0f);
  search.set_k(3);
  auto before = service->vector_search(call, search);
  ASSERT_TRUE(before) << before.error().error_message();
  ASSERT_EQ(before->results_size(), 3);

  // The shutdown saves the indexes; the next start loads them.
  ::testing::internal::CaptureStderr();
  restart();
  std::string log = ::testing::internal::GetCapturedStderr();
  // The capture spans the whole restart, so it holds the save line of the old engine as well as
  // the load line of the new one. Both engines use the same directory, which is why the new
  // engine's path matches the old engine's message.
  EXPECT_NE(log.find("[ShardEngine] vector indexes saved to " + engine->vector_index_dir().string()), std::string::npos)
      << log;
  EXPECT_NE(log.find("[ShardEngine] loaded 1 vector index(es) from disk"), std::string::npos) << log;
  auto after = service->vector_search(call, search);
  ASSERT_TRUE(after) << after.error().error_message();
  ASSERT_EQ(after->results_size(), 3);
  // The ids are compared with the answer given before the restart, not with fixed numbers, so the
  // check is that loading changes nothing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after->results(i).id(), before->results(i).id()) << i;

  db::testing::TempDir empty;
  auto fresh = engine::shard::ShardEngine::create(2, empty.path(), catalogue);
  // The directory is made by hand so that the load lists an existing but empty directory, not a
  // missing one.
  std::filesystem::create_directories(fresh->vector_index_dir());
  ::testing::internal::CaptureStderr();
  fresh->load_vector_indexes();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fresh->node_state());
  EXPECT_EQ(log.find(kLoaded), std::string::npos) << log;
  EXPECT_EQ(log.find(kFailed), std::string::npos) << log;
  fresh->shutdown();

  db::testing::TempDir broken;
  auto unreadable = engine::shard::ShardEngine::create(3, broken.path(), catalogue);
  {
    // The inner block closes the stream, so the plain file is in place before the load tries to
    // list it as a directory.
    std::ofstream plain(unreadable->vector_index_dir());  // a file where the directory should be
  }
  ::testing::internal::CaptureStderr();
  unreadable->load_vector_indexes();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(std::string(kFailed) + "read_dir "), std::string::npos) << log;
  EXPECT_EQ(log.find(kLoaded), std::string::npos) << log;
  const auto state = unreadable->node_state();
  ASSERT_TRUE(state) << log;
  // A non-null state could still be unusable, so a compare-and-set is sent through it. The key was
  // never written and the request names no expected value, so the put must succeed.
  AgentCasPutRequest cas;
  cas.set_cf(1);
  cas.set_key("k");
  cas.set_new_value("v");
  auto done = state->agent_cas_put(call, cas);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success());
  unreadable->shutdown();
}

// An SpFreshLsm index that the catalogue places on this node, of which the node state has no
// record, is re-created from its store once and recorded: the next start finds it held.
TEST_F(ShardNodeStateTest, RecoversTheCataloguesSpFreshLsmIndexesFromTheirStores) {
  // Builds the catalogue entry for a two-dimensional index placed on a single node. This fixture's
  // engine is node 1, so an entry for node 9 must be passed over.
  const auto listed = [](std::string name, std::uint64_t node) {
    metadata::VectorIndexMeta index;
    index.index_name = std::move(name);
    index.node_ids = {node};
    index.index_type = metadata::VectorIndexType::SpfreshLsmPq;
    index.dim = 2;
    return metadata::ops::CreateVectorIndex{index};
  };
  // The entries arrive after SetUp has already run its recovery, so it takes a restart for the
  // engine to act on them.
  catalogue->apply(listed("mine", 1));
  catalogue->apply(listed("elsewhere", 9));
  ::testing::internal::CaptureStderr();
  restart();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ShardEngine] recovered SpFreshLsmPq index 'mine' (dim=2)"), std::string::npos) << log;
  EXPECT_EQ(log.find("'elsewhere'"), std::string::npos) << log;

  VectorPutRequest put;
  put.set_index_name("mine");
  put.set_vector_id(5);
  put.mutable_vector()->Add(1.0f);
  put.mutable_vector()->Add(2.0f);
  // This vector tells a held index from one created again empty: after the next restart the
  // recovery line must be absent and id 5 must still be found.
  ASSERT_TRUE(service->vector_put(call, put));
  ::testing::internal::CaptureStderr();
  restart();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("recovered SpFreshLsmPq"), std::string::npos) << log;
  VectorGetRequest get;
  get.set_index_name("mine");
  get.set_vector_id(5);
  auto got = service->vector_get(call, get);
  ASSERT_TRUE(got) << got.error().error_message();
  EXPECT_TRUE(got->found());
}

// Before the node state is open (and after shutdown) its methods answer UNAVAILABLE.
TEST_F(ShardNodeStateTest, MethodsWaitForTheNodeState) {
  // It gets a subdirectory of its own because the fixture's engine is open on the parent
  // directory. load_vector_indexes is left out on purpose, so the node state stays closed.
  auto closed = engine::shard::ShardEngine::create(4, dir.path() / "other", catalogue);
  GrpcShardKvService early(closed);
  VectorGetRequest get;
  get.set_index_name("v");
  auto got = early.vector_get(call, get);
  // No index "v" was ever created, yet the answer is UNAVAILABLE and not a missing index: the
  // state is checked before the name is looked up.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(got.error().error_message(), "node state is not open");
  CreateGraphIndexRequest create;
  create.set_name("g");
  create.set_dim(2);
  auto created = early.create_graph_index(call, create);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().error_code(), StatusCode::UNAVAILABLE);
  // The service object outlives the shutdown here, so the same request now meets a state that was
  // open and has been closed.
  engine->shutdown();
  auto after = service->vector_get(call, get);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().error_code(), StatusCode::UNAVAILABLE);
}

TEST_F(ShardNodeStateTest, SpFreshLsmIndexKeepsItsMetricAcrossRestart) {
  CreateVectorIndexRequest create;
  create.set_index_name("lsm");
  create.mutable_config()->set_dim(2);
  create.mutable_config()->set_metric(1);  // Cosine
  create.mutable_config()->set_index_type(6);
  auto created = service->create_vector_index(call, create);
  ASSERT_TRUE(created) << created.error().error_message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vector-indexes"));

  VectorBatchPutRequest put;
  put.set_index_name("lsm");
  for (std::uint64_t id : {1, 2}) {
    auto* entry = put.add_vectors();
    entry->set_vector_id(id);
    // Id 1 becomes (1,0) and id 2 becomes (0,1), two vectors at right angles.
    const float x = id == 1 ? 1.0f : 0.0f;
    entry->mutable_vector()->Add(x);
    entry->mutable_vector()->Add(1.0f - x);
  }
  ASSERT_TRUE(service->vector_batch_put(call, put));
  VectorBatchDeleteRequest erase;
  erase.set_index_name("lsm");
  // The list mixes a stored id, its duplicate and two unknown ids. Neither the duplicate nor the
  // unknown ids fail the batch, and they do not add to the count.
  for (std::uint64_t id : {2, 7, 2, 8}) erase.add_vector_ids(id);
  auto erased = service->vector_batch_delete(call, erase);
  ASSERT_TRUE(erased) << erased.error().error_message();
  EXPECT_EQ(erased->deleted(), 1u) << "only id 2 was stored, and it was deleted once";

  restart();

  VectorSearchRequest search;
  search.set_index_name("lsm");
  search.mutable_query()->Add(3.0f);
  search.mutable_query()->Add(0.0f);
  search.set_k(5);
  auto found = service->vector_search(call, search);
  ASSERT_TRUE(found) << found.error().error_message();
  // Five results were asked for and one comes back, so the deletion of id 2 survived the restart
  // along with the metric.
  ASSERT_EQ(found->results_size(), 1);
  // The query (3,0) is parallel to id 1 at (1,0) but of another length, which is what separates
  // the metrics: cosine gives 0, squared L2 gives (3-1)*(3-1) = 4.
  EXPECT_EQ(found->results(0).id(), 1u);
  // Cosine: a parallel vector is at distance 0 (L2 would give 4).
  EXPECT_FLOAT_EQ(found->results(0).distance(), 0.0f);
}

// A name in use is refused alike for every kind, the kind that keeps its own files included:
// a client that creates an index again learns that it exists.
TEST_F(ShardNodeStateTest, ANameInUseIsRefusedAsExistingForEveryKind) {
  // Each kind gets its own name, so the first create must succeed and the second can fail on
  // nothing but the name. The message is compared whole, so no kind may word its refusal
  // differently.
  for (std::int32_t kind = 0; kind <= 6; ++kind) {
    CreateVectorIndexRequest create;
    create.set_index_name(fmt::format("kind-{}", kind));
    create.mutable_config()->set_dim(2);
    create.mutable_config()->set_index_type(kind);
    ASSERT_TRUE(service->create_vector_index(call, create)) << kind;
    auto again = service->create_vector_index(call, create);
    ASSERT_FALSE(again) << kind;
    EXPECT_EQ(again.error().error_code(), StatusCode::ALREADY_EXISTS) << kind << ": " << again.error().error_message();
    EXPECT_EQ(again.error().error_message(), fmt::format("vector index 'kind-{}' already exists", kind));
  }
}

TEST_F(ShardNodeStateTest, GraphIsServedFromTheNodeStateAndComesBackAfterRestart) {
  CreateGraphIndexRequest create;
  create.set_name("g");
  create.set_dim(2);
  auto created = service->create_graph_index(call, create);
  ASSERT_TRUE(created) << created.error().error_message();
  // The nodes lie at (1,0) and (2,0). The later search from (1.9,0) is 0.1 from node 2 and 0.9
  // from node 1, so k=1 has one clear answer.
  for (std::uint64_t id : {1, 2}) {
    GraphAddNodeRequest add;
    add.set_graph_name("g");
    add.set_node_id(id);
    add.mutable_vector()->Add(static_cast<float>(id));
    add.mutable_vector()->Add(0.0f);
    ASSERT_TRUE(service->graph_add_node(call, add));
  }
  GraphAddEdgeRequest edge;
  edge.set_graph_name("g");
  edge.set_src(1);
  edge.set_dst(2);
  edge.set_edge_type("knows");
  edge.set_valid_from(100);
  edge.set_properties("p");
  ASSERT_TRUE(service->graph_add_edge(call, edge));

  restart();

  GraphQueryEdgesRequest query;
  query.set_graph_name("g");
  query.set_node_id(1);
  auto forward = service->graph_query_edges(call, query);
  ASSERT_TRUE(forward) << forward.error().error_message();
  ASSERT_EQ(forward->edges_size(), 1);
  EXPECT_EQ(forward->edges(0).dst(), 2u);
  EXPECT_EQ(forward->edges(0).valid_from(), 100u);
  EXPECT_EQ(forward->edges(0).properties(), "p");
  // The same edge is asked for from its other end. In a reverse answer dst holds the node at the
  // far end, so the edge from 1 to 2 seen from node 2 reports dst 1.
  query.set_node_id(2);
  query.set_reverse(true);
  auto reverse = service->graph_query_edges(call, query);
  ASSERT_TRUE(reverse);
  ASSERT_EQ(reverse->edges_size(), 1);
  EXPECT_EQ(reverse->edges(0).dst(), 1u);

  GraphSearchRequest search;
  search.set_graph_name("g");
  search.mutable_query()->Add(1.9f);
  search.mutable_query()->Add(0.0f);
  search.set_k(1);
  auto found = service->graph_search(call, search);
  ASSERT_TRUE(found) << found.error().error_message();
  ASSERT_EQ(found->results_size(), 1);
  EXPECT_EQ(found->results(0).node_id(), 2u);

  // The graph was recorded: creating it again is refused, and an unknown graph is NOT_FOUND.
  auto again = service->create_graph_index(call, create);
  // A graph name in use is answered with INTERNAL, unlike a vector index name, which gets
  // ALREADY_EXISTS.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error_code(), StatusCode::INTERNAL);
  query.set_graph_name("other");
  auto unknown = service->graph_query_edges(call, query);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error().error_message(), "graph 'other' not found");
}

TEST_F(ShardNodeStateTest, GraphRefusals) {
  // The empty request names no graph, and the refusal is still UNIMPLEMENTED and not NOT_FOUND, so
  // it does not depend on what was asked.
  auto join = service->graph_temporal_join(call, GraphTemporalJoinRequest());
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(join.error().error_message(), "graph: temporal_join — use gateway");
  auto drop = service->drop_graph_index(call, DropGraphIndexRequest());
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().error_message(), "graph: drop_graph_index not yet wired");
}

}  // namespace
}  // namespace zududor::network::service
