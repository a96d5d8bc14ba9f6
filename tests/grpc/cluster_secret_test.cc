// The cluster secret: which values can be one, the servers of the cluster refusing every call
// of every internal service that lacks it (or carries another), a server for anyone taking
// calls without it, and the process's calls carrying it, unary and streaming.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "grpc_test_support.h"
#include "network/grpc_service/cartograph_client.h"
#include "network/grpc_service/cluster_secret.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::network::grpc_service {
namespace {

// Checks both ends of a secret that the process holds as shared state, changed through
// set_cluster_secret. A server keeps requiring the value that was set when it was made, while
// calls carry whatever is set later. The tests rely on that gap: they change the state between
// starting the server and calling it, so one process can play a server and a caller that disagree.
// The fakes behind the services log the calls that reach them, which shows whether a refusal came
// before the handler.
constexpr const char* kSecret = "s3cret+/=";

TEST(ClusterSecretValue, IsVisibleAsciiOrNothing) {
  struct Case {
    std::string value;
    std::optional<std::string> secret;  // std::nullopt: no secret
    // False means parsing fails with an error. True with a null secret is the empty value, which
    // is accepted and means that no secret is configured.
    bool usable;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, true},
      {"aGVsbG8gd29ybGQ+/=~!", "aGVsbG8gd29ybGQ+/=~!", true},
      {"two words", std::nullopt, false},
      {"tab\there", std::nullopt, false},
      {"line\n", std::nullopt, false},
      {"caf\xc3\xa9", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_cluster_secret(c.value);
    // Fatal on a mismatch, so the branch taken below is always the one the case expects.
    ASSERT_EQ(parsed.has_value(), c.usable) << c.value;
    if (parsed) {
      EXPECT_EQ(*parsed, c.secret) << c.value;
    } else {
      EXPECT_EQ(parsed.error(), "must be visible ASCII, without spaces");
    }
  }
}

// One server with all five internal services, made while the process had the secret, so it
// requires it; the test's own calls then carry only what each case gives them.
class ClusterSecretServer : public ::testing::Test {
 protected:
  // The order matters: the secret has to be set while the server is made, and cleared before a
  // test calls, or the cases meant to send nothing would carry it. A fatal failure here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    set_cluster_secret(kSecret);
    server_ = testing::start_server(services_.routes());
    set_cluster_secret(std::nullopt);
    ASSERT_NE(server_.port, 0);
    auto endpoint = configured_endpoint(server_.address());
    ASSERT_TRUE(endpoint.has_value());
    channel_ = std::make_shared<EndpointChannel>(*endpoint);
  }

  // Runs even when a test stops early at a fatal assertion, so a secret set in one test does not
  // leak into the next.
  void TearDown() override { set_cluster_secret(std::nullopt); }

  // Members are destroyed in reverse order, so the server goes before the services and their
  // fakes.
  testing::AllServices services_;
  testing::TestServer server_;
  std::shared_ptr<EndpointChannel> channel_;
};

TEST_F(ClusterSecretServer, EveryInternalServiceRefusesCallsWithoutTheSecret) {
  struct Method {
    std::string path;
    // Both prototypes point to protobuf's static default instances, so nothing here owns or frees
    // them.
    const google::protobuf::Message* request;
    const google::protobuf::Message* response;
    testing::FakeBase* fake;
  };
  const std::vector<Method> methods = {
      {"/zududor.ZududOr/Put", &PutRequest::default_instance(), &PutResponse::default_instance(),
       services_.data_plane.get()},
      {"/zududor.RaftService/AppendEntries", &AppendEntriesRequest::default_instance(),
       &AppendEntriesResponse::default_instance(), services_.raft.get()},
      {"/zududor.MetadataRaftService/RequestVote", &RequestVoteRequest::default_instance(),
       &RequestVoteResponse::default_instance(), services_.metadata_raft.get()},
      {"/zududor.Cartograph/ProposeOp", &ProposeMetadataOpRequest::default_instance(),
       &ProposeMetadataOpResponse::default_instance(), services_.cartograph.get()},
      {"/zududor.AgentStateService/Fork", &AgentForkRequest::default_instance(),
       &AgentForkResponse::default_instance(), services_.agent_state.get()},
  };
  // The two messages separate an absent header from one with a bad value. An empty value counts as
  // present, so it is wrong, not missing.
  const std::string missing = "missing cluster secret: the call carries no x-zududor-cluster-secret header";
  const std::string wrong = "wrong cluster secret in the x-zududor-cluster-secret header";
  struct Attempt {
    Metadata metadata;
    grpc::StatusCode code;
    std::string message;
  };
  // The near misses show that the whole value is compared, case included: the secret has 9
  // characters, the prefix 8 and the longer one 10.
  const std::vector<Attempt> attempts = {
      {{}, grpc::StatusCode::UNAUTHENTICATED, missing},
      {{{"x-zududor-cluster-secret", ""}}, grpc::StatusCode::UNAUTHENTICATED, wrong},
      {{{"x-zududor-cluster-secret", "s3cret+/"}}, grpc::StatusCode::UNAUTHENTICATED, wrong},   // a prefix
      {{{"x-zududor-cluster-secret", "s3cret+/=!"}}, grpc::StatusCode::UNAUTHENTICATED, wrong},  // longer
      {{{"x-zududor-cluster-secret", "S3CRET+/="}}, grpc::StatusCode::UNAUTHENTICATED, wrong},
      {{{"authorization", kSecret}}, grpc::StatusCode::UNAUTHENTICATED, missing},  // under another name
      {{{"x-zududor-cluster-secret", kSecret}}, grpc::StatusCode::OK, ""},
  };
  for (const Method& method : methods) {
    for (const Attempt& attempt : attempts) {
      // The fake is shared by all the attempts on its method, so only the growth of its log tells
      // whether this call got through.
      const std::size_t calls_before = method.fake->log.size();
      std::unique_ptr<google::protobuf::Message> response(method.response->New());
      const grpc::Status status = unary_call(*channel_, method.path, *method.request, *response,
                                             MessageLimits::unlimited(), nullptr, attempt.metadata);
      // Taking the first entry of empty metadata would be undefined behaviour, hence the test
      // before it.
      const std::string sent = attempt.metadata.empty() ? "nothing" : attempt.metadata.begin()->second;
      EXPECT_EQ(status.error_code(), attempt.code) << method.path << " with " << sent;
      EXPECT_EQ(status.error_message(), attempt.message) << method.path << " with " << sent;
      // The handler runs exactly when the call is admitted.
      EXPECT_EQ(method.fake->log.size() - calls_before, status.ok() ? 1u : 0u) << method.path << " with " << sent;
    }
  }
}

TEST_F(ClusterSecretServer, StreamsAndUnknownPathsAreRefusedBeforeAnythingRuns) {
  // A change stream without the secret ends before it opens.
  auto stream = CartographClient(channel_).subscribe_shard_events(SubscribeShardEventsRequest());
  // The refusal has to come from the subscribe call itself, not from a first read of the stream.
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // A caller without the secret does not learn which paths are served.
  PingResponse pong;
  const grpc::Status unknown =
      unary_call(*channel_, "/zududor.Nothing/Here", PingRequest(), pong, MessageLimits::unlimited());
  // An unknown method would normally end in UNIMPLEMENTED, so this code shows that the secret is
  // checked before the path is looked up.
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(services_.calls_everywhere(), 0u);
}

TEST_F(ClusterSecretServer, TheProcessSecretTravelsWithEveryCall) {
  // Both clients are made while no secret is set, so the calls below succeed only if the secret is
  // picked up after construction.
  const ZududOrClient data_plane(channel_);
  const CartographClient catalogue(channel_);

  set_cluster_secret(kSecret);
  EXPECT_TRUE(data_plane.put(PutRequest()).has_value());
  EXPECT_TRUE(catalogue.propose_op(ProposeMetadataOpRequest()).has_value());
  auto stream = catalogue.subscribe_shard_events(SubscribeShardEventsRequest());
  ASSERT_TRUE(stream.has_value()) << stream.error().error_message();
  auto end = stream->next();
  // The outer value says that the read did not fail, and the inner one whether it brought an
  // event.
  ASSERT_TRUE(end.has_value()) << end.error().error_message();
  EXPECT_FALSE(end->has_value());  // the fake's stream ends cleanly at once
  EXPECT_EQ(services_.data_plane->log.calls(), std::vector<std::string>{"put"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(services_.cartograph->log.calls(), (std::vector<std::string>{"propose_op", "subscribe_shard_events"}));

  // The same client and channel now send another value, while the server still requires the one it
  // was made with.
  set_cluster_secret("another");
  const auto refused = data_plane.put(PutRequest());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The refusal never echoes what was sent.
  EXPECT_EQ(refused.error().error_message().find("another"), std::string::npos);
  // The one entry is the put accepted earlier, so the refused one never reached the fake.
  EXPECT_EQ(services_.data_plane->log.size(), 1u);
}

TEST_F(ClusterSecretServer, AServerForAnyoneTakesCallsWithoutTheSecret) {
  // Set on purpose: it shows that Callers::Anyone lifts the requirement, not the lack of a secret
  // in the process.
  set_cluster_secret(kSecret);
  auto server = configured_server(Callers::Anyone);
  ASSERT_TRUE(server.add_service(ZududOrServer(services_.data_plane, MessageLimits::unlimited())).has_value());
  auto running = server.start("127.0.0.1:0");
  ASSERT_TRUE(running.has_value()) << running.error();
  // Cleared before the call, so the put below carries no secret.
  set_cluster_secret(std::nullopt);

  auto endpoint = configured_endpoint("http://127.0.0.1:" + std::to_string((*running)->port()));
  ASSERT_TRUE(endpoint.has_value());
  const auto answer = ZududOrClient(std::make_shared<EndpointChannel>(*endpoint)).put(PutRequest());
  EXPECT_TRUE(answer.has_value()) << answer.error().error_message();
  EXPECT_EQ(services_.data_plane->log.calls(), std::vector<std::string>{"put"});
}

}  // namespace
}  // namespace zududor::network::grpc_service
