// A shard-mode service with its node state (vector indexes and agent state in a one-member
// group under "agent-state", SpFreshLsm stores under "vector-indexes"): the methods it answers
// from there, and what a restart of the node state keeps.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "fake_catalogue.h"
#include "network/service/grpc_shard_kv_service.h"

namespace zududor::network::service {
namespace {

using datanode_testing::FakeCatalogue;
using grpc::StatusCode;

class ShardNodeStateTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    auto opened = GrpcShardKvService::open_node_state(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    state = std::move(*opened);
    service = std::make_unique<GrpcShardKvService>(engine, state->service());
  }
  void restart() {
    service.reset();
    state.reset();
    open();
  }

  db::testing::TempDir dir;
  std::shared_ptr<engine::shard::ShardEngine> engine =
      engine::shard::ShardEngine::create(1, dir.path(), std::make_shared<FakeCatalogue>());
  std::unique_ptr<DataNode> state;
  std::unique_ptr<GrpcShardKvService> service;
  grpc_service::CallContext call{{}, "test", {}};
};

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
    const float x = id == 1 ? 1.0f : 0.0f;
    entry->mutable_vector()->Add(x);
    entry->mutable_vector()->Add(1.0f - x);
  }
  ASSERT_TRUE(service->vector_batch_put(call, put));
  VectorBatchDeleteRequest erase;
  erase.set_index_name("lsm");
  for (std::uint64_t id : {2, 7, 8}) erase.add_vector_ids(id);
  auto erased = service->vector_batch_delete(call, erase);
  ASSERT_TRUE(erased) << erased.error().error_message();
  EXPECT_EQ(erased->deleted(), 1u) << "only id 2 was stored";

  restart();

  VectorSearchRequest search;
  search.set_index_name("lsm");
  search.mutable_query()->Add(3.0f);
  search.mutable_query()->Add(0.0f);
  search.set_k(5);
  auto found = service->vector_search(call, search);
  ASSERT_TRUE(found) << found.error().error_message();
  ASSERT_EQ(found->results_size(), 1);
  EXPECT_EQ(found->results(0).id(), 1u);
  // Cosine: a parallel vector is at distance 0 (L2 would give 4).
  EXPECT_FLOAT_EQ(found->results(0).distance(), 0.0f);
}

TEST_F(ShardNodeStateTest, AgentStateAndGraphRefusals) {
  AgentCasPutRequest cas;
  cas.set_cf(1);
  cas.set_key("k");
  cas.set_new_value("v");
  auto done = service->agent_cas_put(call, cas);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success());
  restart();
  AgentBranchGetRequest get;
  get.set_cf(1);
  get.set_key("k");
  auto got = service->agent_branch_get(call, get);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), "v");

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
