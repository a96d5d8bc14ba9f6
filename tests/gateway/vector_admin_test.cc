// Vector index creation, removal, training and sampling through the gateway, against fake
// vector nodes and a fake catalogue service.
#include <gtest/gtest.h>

#include "gateway/vector_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

using metadata::VectorIndexType;
namespace ops = metadata::ops;

// The tests drive `gateway_` and check three things: the answer to the client, the calls the fake
// nodes received, and the operations proposed to the fake catalogue. What the replica lists is set
// separately with `set_index`, so a test can make it agree or disagree with the outcome of a
// proposal.
class VectorAdminTest : public VectorFixture {
 protected:
  // Without a config the field stays unset in the request, which is not the same as sending an
  // empty config. The client's authorization header is there so that a test can check it does not
  // travel on to the nodes.
  RpcResult<CreateVectorIndexResponse> create(const std::string& name, std::optional<VectorIndexConfig> config) {
    CreateVectorIndexRequest r;
    r.set_index_name(name);
    if (config) *r.mutable_config() = *config;
    auto call = context({{"authorization", "Bearer secret"}});
    return gateway_->create_vector_index(call, r);
  }
  RpcResult<DropVectorIndexResponse> drop(const std::string& name) {
    DropVectorIndexRequest r;
    r.set_index_name(name);
    auto call = context();
    return gateway_->drop_vector_index(call, r);
  }
  // Keeps the proposals of type T in the order they were made. They add up over a whole test, so a
  // later count includes the earlier calls' proposals.
  template <class T>
  std::vector<T> proposed() {
    std::vector<T> out;
    for (const auto& op : catalogue_->catalogue->proposals()) {
      if (const T* found = op.get_if<T>()) out.push_back(*found);
    }
    return out;
  }
};

TEST_F(VectorAdminTest, CreateAsksEveryNodeThenRecordsTheIndex) {
  // Registered out of order on purpose: the record below must list the nodes as 1, 2, 3.
  for (std::uint64_t id : {3, 1, 2}) add_vector_node(id);
  VectorIndexConfig config;
  config.set_dim(128);
  config.set_index_type(3);
  config.set_nprobe_coarse(0);
  config.set_compact_delete_ratio(0.5f);
  ASSERT_TRUE(create("emb", config).has_value());
  for (std::uint64_t id : {1, 2, 3}) {
    const auto creations = vnode(id).creations();
    ASSERT_EQ(creations.size(), 1u);
    // Comparing the serialized bytes covers the whole config, so a field lost or changed on the
    // way to a node fails here.
    EXPECT_EQ(creations[0].config().SerializeAsString(), config.SerializeAsString());
    EXPECT_FALSE(vnode(id).received()[0].metadata.contains("authorization"));
  }
  const auto records = proposed<ops::CreateVectorIndex>();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].index, index("emb", {1, 2, 3}, VectorIndexType::IvfPq, 128, {}, {}, 1));

  // Kinds outside 0..6 are recorded as Hnsw (the nodes still get the value); no config: dim 0.
  config.set_index_type(9);
  ASSERT_TRUE(create("odd", config).has_value());
  ASSERT_TRUE(create("plain", std::nullopt).has_value());
  EXPECT_EQ(vnode(1).creations().back().has_config(), false);
  const auto later = proposed<ops::CreateVectorIndex>();
  // The first create's record is still counted, so "odd" is at position 1 and "plain" at 2.
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[1].index.index_type, VectorIndexType::Hnsw);
  EXPECT_EQ(later[2].index, index("plain", {1, 2, 3}, VectorIndexType::Hnsw, 0, {}, {}, 1));
}

TEST_F(VectorAdminTest, NodeFailureOrCatalogueRefusalIsTheAnswer) {
  for (std::uint64_t id : {1, 2, 3}) add_vector_node(id);
  // Two nodes fail with different texts, so the answer shows whose error is passed on: node 2's,
  // not node 3's.
  vnode(2).fail_all(grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "two"));
  vnode(3).fail_all(grpc::Status(grpc::StatusCode::INTERNAL, "three"));
  auto failed = create("emb", VectorIndexConfig());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_message(), "two");
  // Node 1 was asked and accepted, yet one failed node is enough to keep the index out of the
  // catalogue.
  EXPECT_EQ(vnode(1).creations().size(), 1u);
  EXPECT_TRUE(catalogue_->catalogue->proposals().empty());

  // The nodes succeed but the catalogue refuses: the client hears it.
  vnode(2).fail_with(nullptr);
  // Both failures must be cleared, or create would end at a node's error and not reach the
  // catalogue's refusal.
  vnode(3).fail_with(nullptr);
  catalogue_->catalogue->refuse_proposals("not leader, hint: 2");
  auto refused = create("emb2", VectorIndexConfig());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().error_message(),
            "create_vector_index: index emb2 was created on 3 nodes; the catalogue did not record it: "
            "propose_op rejected: not leader, hint: 2");
  // The replica was not given "emb2", but that does not turn this refusal into success: "not
  // leader" means the removal was definitely not recorded. Compare "leadership lost" in the next
  // test.
  auto not_dropped = drop("emb2");
  ASSERT_FALSE(not_dropped.has_value());
  EXPECT_EQ(not_dropped.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);

  // The catalogue is unreachable.
  catalogue_->server->shutdown();
  auto unreachable = create("emb3", VectorIndexConfig());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  // Only part of the message is matched, because the RPC failure's own text follows it.
  EXPECT_NE(unreachable.error().error_message().find("whether the catalogue recorded it is unknown: propose_op RPC failed"),
            std::string::npos)
      << unreachable.error().error_message();
}

// A proposal lost to a leadership change may still be recorded: the answer looks at the
// replica and never claims the change was not recorded.
TEST_F(VectorAdminTest, ProposalOfUnknownOutcomeIsCheckedAgainstTheReplica) {
  for (std::uint64_t id : {1, 2, 3}) add_vector_node(id);
  catalogue_->catalogue->refuse_proposals("leadership lost");
  auto unknown = create("emb", VectorIndexConfig());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(unknown.error().error_message(),
            "create_vector_index: index emb was created on 3 nodes; whether the catalogue recorded it is unknown: "
            "propose_op rejected: leadership lost");

  // The proposal is still refused, but the replica now lists "emb", which is what create wanted,
  // so it succeeds. For the drop the same listing means the removal is not visible yet, so its
  // outcome stays unknown.
  set_index(index("emb", {1, 2, 3}));
  EXPECT_TRUE(create("emb", VectorIndexConfig()).has_value());
  auto still_listed = drop("emb");
  ASSERT_FALSE(still_listed.has_value());
  EXPECT_EQ(still_listed.error().error_message(),
            "drop_vector_index: index emb was dropped on 3 nodes; whether the catalogue recorded it is unknown: "
            "propose_op rejected: leadership lost");
  state_.vector_indexes.erase("emb");
  publish();
  // The catalogue does not know it any more, so the drop asks every node, and it is recorded.
  EXPECT_TRUE(drop("emb").has_value());
}

TEST_F(VectorAdminTest, DropAsksTheIndexNodesThenProposesTheRemoval) {
  for (std::uint64_t id : {1, 2, 3}) add_vector_node(id);
  set_index(index("emb", {3, 1}));
  ASSERT_TRUE(drop("emb").has_value());
  EXPECT_EQ(vnode(1).received("drop_vector_index").size(), 1u);
  // Node 2 is registered but does not host "emb", so it must not be asked.
  EXPECT_EQ(vnode(2).received("drop_vector_index").size(), 0u);
  EXPECT_EQ(proposed<ops::DropVectorIndex>(), (std::vector<ops::DropVectorIndex>{{"emb"}}));

  // A listed node that is not registered: nothing is asked or proposed.
  set_index(index("ghost", {1, 5}));
  auto ghost = drop("ghost");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().error_message(), "node 5 for index ghost not registered");
  EXPECT_EQ(proposed<ops::DropVectorIndex>().size(), 1u);

  // An index without nodes is only removed from the catalogue; a node failure proposes nothing.
  set_index(index("bare", {}));
  ASSERT_TRUE(drop("bare").has_value());
  vnode(1).fail_all(grpc::Status(grpc::StatusCode::INTERNAL, "one"));
  EXPECT_EQ(drop("emb").error().error_message(), "one");
  // The two are the first drop of "emb" and the drop of "bare"; "ghost" and the failed second drop
  // of "emb" added none.
  EXPECT_EQ(proposed<ops::DropVectorIndex>().size(), 2u);
}

TEST_F(VectorAdminTest, TrainGoesToTheCatalogueAndSampleToTheLowestNode) {
  for (std::uint64_t id : {4, 2}) add_vector_node(id);
  // Node 4 comes first both here and in registration, so a sample that reaches node 2 was sent by
  // lowest id, not by list order.
  set_index(index("emb", {4, 2}));
  VectorTrainRequest train;
  train.set_index_name("emb");
  train.add_centroids(1.0f);
  train.set_dim(1);
  auto call = context();
  ASSERT_TRUE(gateway_->vector_train(call, train).has_value());
  EXPECT_EQ(catalogue_->catalogue->trained(), (std::vector<std::string>{"emb"}));
  // Checked before the sample below, which does call node 2.
  EXPECT_TRUE(vnode(2).received().empty());

  VectorSampleRequest sample;
  sample.set_index_name("emb");
  ASSERT_TRUE(gateway_->vector_sample(call, sample).has_value());
  EXPECT_EQ(vnode(2).received("vector_sample").size(), 1u);
  EXPECT_EQ(vnode(4).received("vector_sample").size(), 0u);
  set_index(index("bare", {}));
  sample.set_index_name("bare");
  auto none = gateway_->vector_sample(call, sample);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(none.error().error_message(), "no nodes host this index");

  // Shut down last, since the successful train above needs the catalogue. An unreachable catalogue
  // gives INTERNAL for train, where create answers UNAVAILABLE.
  catalogue_->server->shutdown();
  auto down = gateway_->vector_train(call, train);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(down.error().error_message().starts_with("train_vector_index: train_vector_index RPC failed: "))
      << down.error().error_message();
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
