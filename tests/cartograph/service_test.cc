// The catalogue service over real gRPC, on one catalogue member: queries, proposals,
// registration, statistics, training against storage nodes, and the catalogue Raft service.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "catalogue_fixture.h"
#include "grpc/grpc_test_support.h"
#include "network/cartograph/catalogue_messages.h"
#include "network/metadata_client/metadata_client.h"

namespace zududor::cartograph_testing {
namespace {

using metadata::MetadataOp;
using metadata::ShardInfo;
using metadata::ShardStatus;
namespace ops = metadata::ops;
using network::grpc_service::testing::FakeDataPlane;
using network::grpc_service::testing::start_server;
using network::grpc_service::testing::TestServer;

// The operation travels as its serialized JSON text, so the service has to parse it before it can
// propose it.
ProposeMetadataOpRequest propose_request(const MetadataOp& op) {
  ProposeMetadataOpRequest request;
  request.set_op_json(op.serialize());
  return request;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own catalogue and
// shard ids count from 1 again.
class ServiceTest : public ::testing::Test {
 protected:
  // A change sent before the member leads would be refused, so no test body runs until it does.
  void SetUp() override { ASSERT_TRUE(member_.wait_leader()); }
  // Two checks are needed: a refusal by the catalogue comes back with an OK status and success
  // false, so has_value alone would let it pass.
  void propose_ok(const MetadataOp& op) {
    auto answer = member_.client().propose_op(propose_request(op));
    ASSERT_TRUE(answer.has_value()) << answer.error().error_message();
    ASSERT_TRUE(answer->success()) << answer->error();
  }

  CatalogueMember member_{{}};
};

TEST_F(ServiceTest, QueriesOfAFreshCatalogue) {
  auto shards = member_.client().get_shards({});
  ASSERT_TRUE(shards.has_value());
  EXPECT_EQ(shards->shards_size(), 0);
  auto families = member_.client().get_column_families({});
  ASSERT_TRUE(families.has_value());
  // Collected into a map, so the order of families in the answer does not matter. Both families
  // exist without any proposal.
  std::map<std::string, std::uint32_t> ids;
  for (const CfMetadataProto& cf : families->column_families()) ids[cf.name()] = cf.id();
  EXPECT_EQ(ids, (std::map<std::string, std::uint32_t>{{"cf_system", 0}, {"cf_user", 1}}));
}

TEST_F(ServiceTest, ProposalsAndKeyRouting) {
  // The three texts fail in different ways: valid JSON that names no operation, text that is not
  // JSON, and a known operation with an argument of the wrong type. All end in a failed status,
  // unlike a refusal by the catalogue.
  for (const std::string text : {"{}", "not json", R"({"DeleteShard":"x"})"}) {
    ProposeMetadataOpRequest request;
    request.set_op_json(text);
    auto refused = member_.client().propose_op(request);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(refused.error().error_message().starts_with("invalid op json: ")) << refused.error().error_message();
  }
  // Shard 4 takes the keys below "m" and shard 5 those from "m" on, an empty bound being open. So
  // "c" belongs to 4, "x" to 5, and the range "a" to "b" of shard 6 lies inside 4. No proposal
  // creates the family logs first, and the shards are accepted all the same.
  propose_ok(ops::CreateShard{ShardInfo{4, "logs", "", "m", 1, {1}, ShardStatus::Normal, 0}});
  propose_ok(ops::CreateShard{ShardInfo{5, "logs", "m", "", 1, {1}, ShardStatus::Migrating, 0}});
  // A refusal of the catalogue is an OK answer with success false.
  auto overlap = member_.client().propose_op(
      propose_request(ops::CreateShard{ShardInfo{6, "logs", "a", "b", 1, {1}, ShardStatus::Normal, 0}}));
  ASSERT_TRUE(overlap.has_value());
  EXPECT_FALSE(overlap->success());
  EXPECT_EQ(overlap->error(), "shard 6 overlaps with existing shard 4 in cf='logs'");

  GetShardForKeyRequest lookup;
  lookup.set_cf("logs");
  lookup.set_key("c");
  auto found = member_.client().get_shard_for_key(lookup);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->found());
  EXPECT_EQ(found->shard().id(), 4u);
  EXPECT_EQ(found->shard().end_key(), "m");
  lookup.set_key("x");  // its shard is Migrating
  // A Migrating shard is not handed out for routing although its range holds the key. The caller
  // sees the same answer as for an unknown family: an OK status, found false and no shard set.
  EXPECT_FALSE(member_.client().get_shard_for_key(lookup)->found());
  EXPECT_FALSE(member_.client().get_shard_for_key(lookup)->has_shard());
  lookup.set_cf("nope");
  EXPECT_FALSE(member_.client().get_shard_for_key(lookup)->found());

  auto shards = member_.client().get_shards({});
  ASSERT_EQ(shards->shards_size(), 2);
  // Unlike the key lookup, the listing includes the Migrating shard. On the wire Normal is 0 and
  // Migrating is 3.
  for (const ShardInfoProto& shard : shards->shards()) {
    EXPECT_EQ(shard.status(), shard.id() == 5 ? 3 : 0);
  }
}

TEST_F(ServiceTest, RegistrationCreatesTheFirstShards) {
  // The request carries no node message at all, which is an error; a node message with default
  // values is not, as the next registration shows.
  auto missing = member_.client().register_node({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing.error().error_message(), "missing node info");

  RegisterNodeRequest request;
  // mutable_node creates the message, so it counts as present even though its id is the default 0.
  request.mutable_node()->set_node_id(0);  // taken unchanged, even 0 and empty addresses
  auto registered = member_.client().register_node(request);
  ASSERT_TRUE(registered.has_value());
  EXPECT_TRUE(registered->success()) << registered->error();
  std::map<std::string, ShardInfo> by_cf;
  for (const ShardInfo& shard : member_.manager().get_all_shards()) by_cf[shard.cf] = shard;
  // Both shards cover the whole key range, as both bounds are empty, and name node 0, the one that
  // registered.
  EXPECT_EQ(by_cf, (std::map<std::string, ShardInfo>{
                       {"cf_system", ShardInfo{1, "cf_system", "", "", 0, {0}, ShardStatus::Normal, 0}},
                       {"cf_user", ShardInfo{2, "cf_user", "", "", 0, {0}, ShardStatus::Normal, 0}}}));
}

// Registrations of many nodes at once through one member: every family ends with exactly one
// shard and no id is named twice, however the proposals interleave.
TEST_F(ServiceTest, ConcurrentRegistrationsGiveEachFamilyOneShard) {
  // These six families, with ids 10 to 15, join the two built-in ones, so the registrations
  // compete to create the first shard of eight families.
  for (int cf = 0; cf < 6; ++cf) propose_ok(ops::CreateColumnFamily{"cf" + std::to_string(cf), 10u + cf, {}, 1});
  std::vector<std::thread> nodes;
  for (std::uint64_t node = 1; node <= 8; ++node) {
    // node is captured by value because the loop moves on while the thread runs; the rest is
    // captured by reference, which holds because all threads are joined before the test ends.
    nodes.emplace_back([&, node] {
      RegisterNodeRequest request;
      request.mutable_node()->set_node_id(node);
      auto registered = member_.client().register_node(request);
      EXPECT_TRUE(registered.has_value() && registered->success());
    });
  }
  for (auto& t : nodes) t.join();
  std::map<std::string, int> per_family;
  for (const ShardInfo& shard : member_.manager().get_all_shards()) ++per_family[shard.cf];
  EXPECT_EQ(per_family.size(), 8u);
  for (const auto& [cf, count] : per_family) EXPECT_EQ(count, 1) << cf;
  // Eight shards use up ids 1 to 8, so 9 as the next id shows that registrations which came too
  // late to create a shard consumed no id.
  EXPECT_EQ(member_.manager().state()->read([](const metadata::MetadataState& s) { return s.next_shard_id; }), 9u);
}

TEST_F(ServiceTest, NodeStatisticsKeepTheLatestReport) {
  // The cache keeps one entry count, the sum of memtable and SST entries (5 + 7 = 12), then the
  // file count 2 and the 4096 bytes. The memtable's memory size is not kept.
  db::CfStats cf;
  cf.cf_id = 1;
  cf.cf_name = "cf_user";
  cf.memtable_entry_count = 5;
  cf.sst_entry_count = 7;
  cf.sst_file_count = 2;
  cf.sst_total_bytes = 4096;
  cf.memtable_memory_bytes = 999;
  // Neither node 3 nor shard 11 is known to this catalogue; the report is taken without checking
  // that.
  auto answer = member_.client().report_node_stats(network::cartograph::stats_request(3, {{11, {cf}}}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(member_.manager().node_stats(3),
            (metadata::NodeStatsCache{3, {{11, {{1, "cf_user", 12, 2, 4096}}}}}));
  // An empty report replaces the earlier one as a whole: shard 11 disappears and is not merged in.
  ASSERT_TRUE(member_.client().report_node_stats(network::cartograph::stats_request(3, {})).has_value());
  EXPECT_EQ(member_.manager().node_stats(3), (metadata::NodeStatsCache{3, {}}));
}

// A member that does not lead answers every change with the group's refusal.
TEST(FollowerTest, ChangesAreRefusedWithTheLeaderHint) {
  // A majority of two members is both of them, and the other one does not run, so no leader can be
  // elected. The test therefore does not wait for one, and the hint stays unknown.
  CatalogueMember follower({.peers = {{1, "127.0.0.1:1"}, {2, "127.0.0.1:2"}}});
  auto proposed = follower.client().propose_op(propose_request(ops::DeleteShard{1}));
  ASSERT_TRUE(proposed.has_value());
  EXPECT_FALSE(proposed->success());
  EXPECT_EQ(proposed->error(), "not leader, hint: unknown");
  RegisterNodeRequest request;
  request.mutable_node()->set_node_id(4);
  auto registered = follower.client().register_node(request);
  ASSERT_TRUE(registered.has_value());
  EXPECT_FALSE(registered->success());
  EXPECT_TRUE(registered->error().starts_with("not leader, hint: ")) << registered->error();

  // The catalogue client reports it as a rejection.
  auto client = network::metadata_client::MetadataClient::connect(follower.address()).value().client;
  EXPECT_EQ(client->propose_op(ops::DeleteShard{1}).error(), "propose_op rejected: not leader, hint: unknown");
  EXPECT_TRUE(client->register_node(metadata::NodeInfo{4, "a", "b"}).error().starts_with("register_node: not leader"));
}

// ---- training against storage nodes over gRPC ----

// A storage node that answers VectorSample with its vectors and records VectorTrain.
struct StorageNode {
  // The hook runs on the server's threads while the test reads the records, hence the mutex on
  // both sides. It captures this, so the node must stay where it was built.
  explicit StorageNode(std::uint32_t dim, std::uint32_t count) {
    fake->hook = [this, dim, count](std::string_view operation, network::grpc_service::CallContext&,
                                    const google::protobuf::Message& request,
                                    google::protobuf::Message& response) -> std::optional<grpc::Status> {
      std::lock_guard lock(mutex);
      if (operation == "vector_sample") {
        // The operation name decides the concrete message type, which is what makes these static
        // casts valid.
        const auto& ask = static_cast<const VectorSampleRequest&>(request);
        auto& answer = static_cast<VectorSampleResponse&>(response);
        // Never more than the caller asked for. The vectors follow each other in one flat list of
        // n * dim floats, so 600 samples of dimension 8 are 4800 values. Since 97 is no multiple
        // of 8, neighbouring rows differ: row 0 starts at 0, row 1 at 8 and row 13 at 104 % 97 =
        // 7.
        const std::uint32_t n = std::min(count, ask.max_samples());
        for (std::uint32_t i = 0; i < n * dim; ++i) answer.add_vectors(static_cast<float>(i % 97));
        answer.set_dim(dim);
        answer.set_count(n);
        asked.push_back(ask.max_samples());
      } else if (operation == "vector_train") {
        trained.push_back(static_cast<const VectorTrainRequest&>(request));
      }
      // No status means the hook does not fail the call, so the filled response goes back to the
      // caller.
      return std::nullopt;
    };
    const network::grpc_service::ZududOrServer routes(fake, network::grpc_service::MessageLimits::unlimited());
    server = start_server({&routes});
  }
  std::string addr() const { return server.target(); }

  std::shared_ptr<FakeDataPlane> fake = std::make_shared<FakeDataPlane>();
  TestServer server;
  std::mutex mutex;
  std::vector<std::uint32_t> asked;
  std::vector<VectorTrainRequest> trained;
};

TEST_F(ServiceTest, TrainingReachesTheStorageNodes) {
  StorageNode three(8, 600), five(8, 600);
  // The registered address is that of a running server, because training connects to the data
  // address the catalogue holds for each node.
  propose_ok(ops::RegisterNode{metadata::NodeInfo{3, three.addr(), "r"}});
  propose_ok(ops::RegisterNode{metadata::NodeInfo{5, five.addr(), "r"}});
  metadata::VectorIndexMeta index;
  // The dimension is left unset here; the 8 found in the catalogue after training comes from the
  // samples.
  index.index_name = "idx";
  index.node_ids = {3, 5};
  index.index_type = metadata::VectorIndexType::IvfPq;
  propose_ok(ops::CreateVectorIndex{index});

  auto client = network::metadata_client::MetadataClient::connect(member_.address()).value().client;
  ASSERT_TRUE(client->train_vector_index("idx").has_value());
  for (StorageNode* node : {&three, &five}) {
    std::lock_guard lock(node->mutex);
    // Each node is sent the complete set of centroids once, 256 * 8 = 2048 floats, and not just
    // the part assigned to it.
    ASSERT_EQ(node->trained.size(), 1u);
    EXPECT_EQ(node->trained[0].dim(), 8u);
    EXPECT_EQ(node->trained[0].centroids_size(), 256 * 8);
  }
  const metadata::VectorIndexMeta recorded = *member_.manager().get_vector_index("idx");
  EXPECT_EQ(recorded.dim, 8u);
  ASSERT_EQ(recorded.centroid_node_assignments.size(), 256u);
  // Centroids are handed out in turn over node_ids {3, 5}: centroid 0 goes to node 3 and centroid
  // 1 to node 5.
  EXPECT_EQ(recorded.centroid_node_assignments[0], 3u);
  EXPECT_EQ(recorded.centroid_node_assignments[1], 5u);

  // The cast to size_t comes before the shift, since shifting a 32-bit int by 32 is undefined. The
  // sum has bit 32 set and 16 in its low half, so only a cut to 32 bits yields 16.
  auto routed = client->train_coarse_routing("idx", (std::size_t{1} << 32) + 16, 0, 0, 10);
  ASSERT_TRUE(routed.has_value()) << routed.error();
  EXPECT_EQ(*routed, 16u);  // the low 32 bits of nlist_coarse
  EXPECT_EQ(member_.manager().get_vector_index("idx")->nprobe_coarse, 1u);

  // Failures come back as INTERNAL with the step's text.
  auto unknown = member_.client().train_vector_index([] {
    TrainVectorIndexRequest r;
    r.set_index_name("nope");
    return r;
  }());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(unknown.error().error_message(), "train_vector_index: vector index 'nope' not found");
  // The same kind of failure seen through the catalogue client, which turns the status code and
  // message into one error text instead of handing out a status.
  EXPECT_EQ(client->train_coarse_routing("idx", 0, 0, 0, 0).error(),
            "train_coarse_routing RPC failed: status: Internal, message: \"train_coarse_routing: nlist_coarse must be > 0\"");
  EXPECT_TRUE(client->train_vector_index("nope").error().starts_with("train_vector_index RPC failed: "));

  // A node that cannot be reached.
  propose_ok(ops::RegisterNode{metadata::NodeInfo{7, "127.0.0.1:1", "r"}});
  // The index now names only node 7, at whose address nothing listens, so training must fail on
  // connecting. The test searches within the text, because the client and the service put their
  // own prefixes before it.
  index.node_ids = {7};
  propose_ok(ops::UpdateVectorIndex{index});
  EXPECT_TRUE(client->train_vector_index("idx").error().find("connect http://127.0.0.1:1: transport error") !=
              std::string::npos);
}

// ---- the catalogue Raft service ----

TEST_F(ServiceTest, RaftCallsReachTheCatalogueGroup) {
  auto channel = network::grpc_service::channel_pool(member_.address()).value();
  // The response argument has two uses: its type selects what the answer is parsed into, and its
  // value is returned if the call fails, so the caller always gets a message to look at after the
  // failure is recorded.
  const auto call = [&](const std::string& method, const google::protobuf::Message& request, auto response) {
    auto answer = network::grpc_service::call_unary<decltype(response)>(
        *channel, "/zududor.MetadataRaftService/" + method, request, {});
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(response);
  };
  // Puts an entry into the log, so that the vote requests below, which leave their last log
  // position at zero, are behind it.
  propose_ok(ops::RegisterNode{metadata::NodeInfo{1, "a", "b"}});
  const std::uint64_t term = member_.node().status().current_term;
  // A candidate whose log is behind the member's is refused with the member's term, whatever
  // shard it names.
  for (std::uint64_t shard : {0u, 42u}) {
    RequestVoteRequest vote;
    // The member's own term, not a higher one: in Raft a higher term would make the leader step
    // down, and the check after the loop expects it still to lead.
    vote.set_term(term);
    vote.set_candidate_id(9);
    vote.set_shard_id(shard);
    const RequestVoteResponse answer = call("RequestVote", vote, RequestVoteResponse());
    EXPECT_EQ(answer.term(), term);
    EXPECT_FALSE(answer.vote_granted());
  }
  EXPECT_TRUE(member_.node().is_leader());
  // The old service paths are not served here.
  auto other = network::grpc_service::call_unary<RequestVoteResponse>(*channel, "/zududor.RaftService/RequestVote",
                                                                       RequestVoteRequest(), {});
  // gRPC answers a path that no registered service handles with UNIMPLEMENTED, so this tells an
  // absent service from one that refuses the request.
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace zududor::cartograph_testing
