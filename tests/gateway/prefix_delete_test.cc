// delete_by_prefix across the shards of a family.
#include <gtest/gtest.h>

#include "gateway/gateway_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

using metadata::ShardStatus;

// Three shards cover the whole key range, and node 1 leads the two outer ones while node 2 leads
// the middle one. The tests reach nodes by index, so node(0) is node 1 and node(1) is node 2.
class PrefixDelete : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    add_node(1);
    add_node(2);
    add_shard(10, "", "g", 1, 3);
    add_shard(11, "g", "p", 2, 4);
    add_shard(12, "p", "", 1, 5);
  }
  grpc_service::RpcResult<DeleteByPrefixResponse> run(std::string prefix) {
    DeleteByPrefixRequest request;
    request.set_cf(kUsersCf);
    request.set_prefix(std::move(prefix));
    // No shard has this id or epoch, so a node that receives 3, 4 or 5 as the epoch shows that the
    // gateway put in its own values.
    request.set_shard_id(777);
    request.set_shard_epoch(888);
    auto ctx = context();
    return gateway_->delete_by_prefix(ctx, request);
  }
};

TEST_F(PrefixDelete, CountsAreSummedOverEveryShard) {
  for (const std::string k : {"a1", "a2"}) node(0).store(10, kUsersCf, k, "");
  for (const std::string k : {"q1", "q2", "q3", "q4", "q5"}) node(0).store(12, kUsersCf, k, "");
  // The empty prefix matches this key too, which makes the total 2 + 5 + 1 = 8.
  node(0).store(12, kUsersCf, "keep", "");
  auto result = run("");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->deleted(), 8u);

  // These keys sort into shard 12's range but are stored straight into shard 10, so a count of 2
  // needs shard 10 to be asked as well.
  for (const std::string k : {"x1", "x2"}) node(0).store(10, kUsersCf, k, "");
  EXPECT_EQ(run("x")->deleted(), 2u);
  // Every shard is asked, with its own id and epoch and the prefix unchanged.
  std::map<std::uint64_t, std::uint64_t> epochs;
  for (std::size_t i = 0; i < 2; ++i) {
    for (const Received& r : node(i).received()) {
      EXPECT_EQ(r.operation, "delete_by_prefix");
      epochs[r.shard_id] = r.shard_epoch;
    }
  }
  EXPECT_EQ(epochs, (std::map<std::uint64_t, std::uint64_t>{{10, 3}, {11, 4}, {12, 5}}));
  EXPECT_EQ(node(0).received().back().detail, "x");
}

TEST_F(PrefixDelete, TheFirstFailureInShardOrderIsTheAnswer) {
  node(0).store(10, kUsersCf, "a", "");
  // Only shard 11 fails, as it is the one shard that node 2 leads.
  node(1).set_script([](const Received&) { return std::optional(grpc::Status(grpc::StatusCode::ABORTED, "busy")); });
  auto result = run("");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(result.error().error_message(), "busy");
  EXPECT_EQ(node(0).count("delete_by_prefix"), 2u) << "the other shards were asked and their deletes stand";
  EXPECT_FALSE(node(0).stored(10, kUsersCf, "a").has_value());
  // ABORTED is returned without a wait for a retry.
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(PrefixDelete, AnUnregisteredLeaderStopsTheCallBeforeAnyDelete) {
  // Shard 12 is last in key order, so the zero requests below show that leaders are resolved for
  // all shards before the first delete is sent.
  set_shard(12, 9, 5, ShardStatus::Normal);
  auto result = run("a");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_message(), "leader node 9 not yet registered");
  EXPECT_EQ(node(0).received().size() + node(1).received().size(), 0u);
}

TEST_F(PrefixDelete, AShardInTransitionRefusesTheWholeDelete) {
  node(0).store(10, kUsersCf, "a", "");
  // Leader and epoch stay as they were; the status alone causes the refusal.
  set_shard(11, 2, 4, ShardStatus::Migrating);
  auto result = run("");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(result.error().error_message(),
            "delete_by_prefix: shard 11 of cf=users is Migrating; no key was deleted, try again once it is Normal");
  EXPECT_EQ(node(0).received().size() + node(1).received().size(), 0u);
  EXPECT_TRUE(node(0).stored(10, kUsersCf, "a").has_value());
}

TEST_F(PrefixDelete, AFamilyWithoutShardsDeletesNothing) {
  DeleteByPrefixRequest request;
  request.set_cf(1);  // cf_user has no shard here
  auto ctx = context();
  auto result = gateway_->delete_by_prefix(ctx, request);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->deleted(), 0u);
  // A known family without shards succeeds with zero, while an unknown id is an error.
  request.set_cf(99);
  EXPECT_EQ(gateway_->delete_by_prefix(ctx, request).error().error_message(), "unknown column family id 99");
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
