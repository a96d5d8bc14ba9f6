// A cluster whose programs share a cluster secret: clients that know nothing of it use the
// gateway as before, while a caller that reaches a storage node (its data plane or its shard
// Raft server) or a catalogue member directly is refused unless it carries the secret.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/db_test_util.h"
#include "gateway_cluster.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/client_call.h"
#include "network/grpc_service/endpoint.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::e2e {
namespace {

namespace grpc_service = network::grpc_service;

constexpr const char* kSecret = "e2e+cluster/secret=";

// One call to the program on `port`, carrying `metadata` (the test process has no secret of
// its own, so nothing else is added).
template <class Response>
grpc::Status call(int port, const std::string& path, const google::protobuf::Message& request,
                  const grpc_service::Metadata& metadata, Response* response = nullptr) {
  auto endpoint = grpc_service::configured_endpoint(fmt::format("http://127.0.0.1:{}", port));
  if (!endpoint) return grpc::Status(grpc::StatusCode::INTERNAL, endpoint.error());
  grpc_service::EndpointChannel channel(*endpoint);
  Response scratch;
  return grpc_service::unary_call(channel, path, request, response ? *response : scratch,
                                  grpc_service::MessageLimits::unlimited(), nullptr, metadata,
                                  std::chrono::seconds(60));
}

TEST(ClusterSecret, InternalServicesRefuseCallersWithoutIt) {
  db::testing::TempDir dir;
  // The nodes register with the catalogue and the gateway follows it only if their calls
  // carry the secret.
  GatewayCluster cluster(dir.path(), ClusterShape{.everyone = {{"ZUDUDOR_CLUSTER_SECRET", kSecret}}});
  ASSERT_TRUE(cluster.started());
  for (ProgramProcess* program : {&cluster.node(0), &cluster.gateway()}) {
    EXPECT_EQ(program->log().find(kSecret), std::string::npos) << "a log shows the secret";
  }

  // A client of the gateway, which knows no secret, writes and reads through it: the gateway
  // reaches the node that leads the key's shard with the secret.
  const grpc_service::ZududOrClient gateway(
      *grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", cluster.gateway_port)),
      grpc_service::MessageLimits::unlimited());
  PutRequest put;
  put.set_cf(1);
  put.set_key("greeting");
  put.set_value("hello");
  ASSERT_TRUE(eventually([&] { return gateway.put(put).has_value(); })) << cluster.gateway().log();
  GetRequest get;
  get.set_cf(1);
  get.set_key("greeting");
  auto got = gateway.get(get);
  ASSERT_TRUE(got.has_value()) << got.error().error_message();
  EXPECT_EQ(got->value(), "hello");

  const grpc_service::Metadata none;
  const grpc_service::Metadata wrong{{"x-zududor-cluster-secret", "guess"}};
  const grpc_service::Metadata right{{"x-zududor-cluster-secret", kSecret}};
  const auto refused = [](const grpc::Status& status) {
    return status.error_code() == grpc::StatusCode::UNAUTHENTICATED;
  };

  // Every node's data plane and shard Raft server.
  PutRequest intrusion;
  intrusion.set_cf(1);
  intrusion.set_key("greeting");
  intrusion.set_value("intruder");
  for (int i = 0; i < cluster.node_count(); ++i) {
    for (const auto* metadata : {&none, &wrong}) {
      EXPECT_PRED1(refused, call<PutResponse>(cluster.data_port(i), "/zududor.ZududOr/Put", intrusion, *metadata));
      EXPECT_PRED1(refused, call<AppendEntriesResponse>(cluster.raft_port(i), "/zududor.RaftService/AppendEntries",
                                                        AppendEntriesRequest(), *metadata));
    }
    EXPECT_TRUE(call<PingResponse>(cluster.data_port(i), "/zududor.ZududOr/Ping", PingRequest(), right).ok());
    EXPECT_FALSE(refused(call<RequestVoteResponse>(cluster.raft_port(i), "/zududor.RaftService/RequestVote",
                                                   RequestVoteRequest(), right)));
  }
  got = gateway.get(get);
  ASSERT_TRUE(got.has_value()) << got.error().error_message();
  EXPECT_EQ(got->value(), "hello");

  // The catalogue member: no family is made, no vote asked without the secret.
  ProposeMetadataOpRequest create;
  create.set_op_json(R"({"CreateColumnFamily":{"name":"cf_intruder","cf_id":0,"options":{}}})");
  for (const auto* metadata : {&none, &wrong}) {
    EXPECT_PRED1(refused, call<ProposeMetadataOpResponse>(cluster.catalogue_port, "/zududor.Cartograph/ProposeOp",
                                                          create, *metadata));
    EXPECT_PRED1(refused, call<RequestVoteResponse>(cluster.catalogue_port, "/zududor.MetadataRaftService/RequestVote",
                                                    RequestVoteRequest(), *metadata));
  }
  GetColumnFamiliesResponse families;
  ASSERT_TRUE(call(cluster.catalogue_port, "/zududor.Cartograph/GetColumnFamilies", GetColumnFamiliesRequest(), right,
                   &families)
                  .ok());
  std::vector<std::string> names;
  for (const auto& family : families.column_families()) names.push_back(family.name());
  EXPECT_THAT(names, ::testing::Contains("cf_user"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("cf_intruder")));

  cluster.stop();
}

}  // namespace
}  // namespace zududor::e2e
