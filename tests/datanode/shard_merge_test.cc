// Merges on a node in shard mode, through its data-plane service: with the operators the node
// program opens its shards with, both built-in families concatenate; a shard database whose
// family has no merge operator refuses the merge, and a batch holding one is refused before any
// of its shards is written.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/version/concat_merge_operator.h"
#include "fake_catalogue.h"
#include "kv_requests.h"
#include "network/service/grpc_shard_kv_service.h"

namespace zududor::network::service {
namespace {

using datanode_testing::FakeCatalogue;
using grpc::StatusCode;

class ShardMergeTest : public ::testing::Test {
 protected:
  // Node 1 hosts cf_system whole and cf_user in two shards split at "m".
  ShardMergeTest() {
    catalogue->add_node(1);
    catalogue->add_shard(1, {1}, "", "", "cf_system");
    catalogue->add_shard(2, {1}, "", "m");
    catalogue->add_shard(3, {1}, "m", "");
  }
  void open(engine::version::MergeOperatorMap operators) {
    engine::shard::ShardEngineOptions options;
    options.merge_operators = std::move(operators);
    engine = engine::shard::ShardEngine::create(1, dir.path(), catalogue, std::move(options));
    service = std::make_unique<GrpcShardKvService>(engine);
  }
  grpc_service::RpcResult<MergeResponse> merge(std::uint32_t cf, const std::string& key, const std::string& operand) {
    return service->merge(call, datanode_testing::merge_request(cf, key, operand));
  }
  std::string get(std::uint32_t cf, const std::string& key) {
    return datanode_testing::read_text(service->get(call, datanode_testing::get_request(cf, key)));
  }

  db::testing::TempDir dir;
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
  std::shared_ptr<engine::shard::ShardEngine> engine;
  std::unique_ptr<GrpcShardKvService> service;
  grpc_service::CallContext call{{}, "test", {}};
};

TEST_F(ShardMergeTest, BothFamiliesConcatenateWithTheNodesOperators) {
  open(engine::version::client_merge_operators());
  for (const std::uint32_t cf : {0u, 1u}) {
    SCOPED_TRACE(cf);
    ASSERT_TRUE(engine->put(cf, "based", "base"));
    for (const char* operand : {"+x", "+y"}) {
      for (const char* key : {"based", "bare", "zed"}) {
        auto merged = merge(cf, key, operand);
        ASSERT_TRUE(merged) << merged.error().error_message();
      }
    }
    EXPECT_EQ(get(cf, "based"), "base+x+y");
    EXPECT_EQ(get(cf, "bare"), "+x+y");
    EXPECT_EQ(get(cf, "zed"), "+x+y");
  }
}

TEST_F(ShardMergeTest, AFamilyWithoutAnOperatorRefusesMergesAndBatchesHoldingThem) {
  open({});
  ASSERT_TRUE(engine->put(1, "z", "base"));
  const std::string refusal = "No merge operator: CF id 1 does not have merge operator";
  auto merged = merge(1, "z", "+x");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(merged.error().error_message(), refusal);

  // The put goes to shard 2 and the merge to shard 3: neither is written.
  auto written = service->batch_write(call, datanode_testing::batch_request(1, {{0, "a", "v"}, {2, "z", "+y"}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(written.error().error_message(), refusal);
  EXPECT_EQ(get(1, "a"), "(none)");
  EXPECT_EQ(get(1, "z"), "base");
}

}  // namespace
}  // namespace zududor::network::service
