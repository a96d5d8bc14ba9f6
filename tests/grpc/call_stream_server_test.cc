// Unary calls carried on a call stream: each reaches its route as a call of its own would, with
// the stream's headers and its own, and its answer comes back under its number with the status,
// the metadata and the response the route gave.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_test_support.h"
#include "network/grpc_service/codec.h"

namespace zududor::network::grpc_service {
namespace {

using testing::carried_answers;
using testing::carried_call;
using testing::raw_call;

constexpr const char* kStreamPath = "/zududor.CallStreams/Open";

class CallStreamServer : public ::testing::Test {
 protected:
  void start(const std::vector<const ServiceRoutes*>& extra = {}) {
    std::vector<const ServiceRoutes*> routes = services_.routes();
    routes.push_back(&streams_);
    routes.insert(routes.end(), extra.begin(), extra.end());
    server_ = testing::start_server(routes);
    ASSERT_NE(server_.port, 0);
  }

  testing::AllServices services_;
  ServiceRoutes streams_ = call_streams_service();
  testing::TestServer server_;
};

TEST_F(CallStreamServer, CarriesCallsOfEveryUnaryKindAndAnswersEachUnderItsNumber) {
  services_.data_plane->hook = [](std::string_view, CallContext& call, const google::protobuf::Message&,
                                  google::protobuf::Message& response) -> std::optional<grpc::Status> {
    const auto find = [&](const std::string& name) {
      const auto it = call.metadata().find(name);
      return it == call.metadata().end() ? std::string("none") : it->second;
    };
    call.add_response_metadata("x-echo", find("x-call") + "/" + find("x-stream"));
    if (find("x-call") == "refuse") return grpc::Status(grpc::StatusCode::NOT_FOUND, "nothing here");
    static_cast<PingResponse&>(response).set_message("pong");
    return std::nullopt;
  };
  start();
  const testing::RawOutcome outcome =
      raw_call(server_.target(), kStreamPath,
               {carried_call(7, "/zududor.ZududOr/Ping", "", {{"x-call", "one"}}),
                carried_call(8, "/zududor.ZududOr/Ping", "", {{"x-call", "refuse"}}),
                carried_call(9, "/zududor.RaftService/RequestVote"),  // an asynchronous route
                carried_call(10, "/zududor.ZududOr/NoSuchMethod"),
                carried_call(11, "/zududor.ZududOr/AgentSubscribeWrites"),  // streams are not carried
                carried_call(12, kStreamPath), carried_call(13, "/zududor.ZududOr/Ping", "\xff")},
               std::nullopt, {{"x-stream", "s"}});
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  auto answers = carried_answers(outcome);
  ASSERT_EQ(answers.size(), 7u);

  EXPECT_EQ(answers[7].code(), 0);
  EXPECT_EQ(decode<PingResponse>(answers[7].response())->message(), "pong");
  ASSERT_EQ(answers[7].metadata_size(), 1);
  EXPECT_EQ(answers[7].metadata(0).name(), "x-echo");
  EXPECT_EQ(answers[7].metadata(0).value(), "one/s");

  EXPECT_EQ(answers[8].code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(answers[8].message(), "nothing here");
  EXPECT_TRUE(answers[8].response().empty());
  ASSERT_EQ(answers[8].metadata_size(), 1);
  EXPECT_EQ(answers[8].metadata(0).value(), "refuse/s");

  EXPECT_EQ(answers[9].code(), 0);
  EXPECT_EQ(services_.raft->log.calls(), std::vector<std::string>{"request_vote"});

  for (const std::uint64_t id : {10, 11, 12}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answers[id].code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(answers[id].message(), "");
  }
  EXPECT_EQ(answers[13].code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(answers[13].message().starts_with("failed to decode")) << answers[13].message();
  EXPECT_EQ(services_.data_plane->log.size(), 2u);  // the two Pings that decoded
}

// Answers a Get with its key as the message of a Ping's answer: as long as the request.
struct Echo {
  void get(CallContext&, const GetRequest& request, UnaryCompletion<PingResponse> done) {
    done(testing::pong(request.key()));
  }
};

TEST_F(CallStreamServer, TheLimitsOfTheCarriedCallsRouteApply) {
  ServiceRoutes limited("test.Limited", MessageLimits{64, 40});
  limited.async_unary<&Echo::get>("Get", std::make_shared<Echo>());
  start({&limited});
  const std::string path = "/test.Limited/Get";
  // A request of `size` bytes, whose answer is as long.
  const auto sized = [](std::size_t size) {
    GetRequest request;
    request.set_key(std::string(size - 2, 'k'));
    return request.SerializeAsString();
  };
  auto answers = carried_answers(raw_call(server_.target(), kStreamPath,
                                          {carried_call(1, path, sized(64)), carried_call(2, path, sized(65)),
                                           carried_call(3, path, sized(40)), carried_call(4, path, sized(41))}));
  ASSERT_EQ(answers.size(), 4u);
  // A request of exactly the decoding limit is run (its answer is then too long to go out); one
  // byte more is refused unrun. An answer of exactly the encoding limit goes out, one byte more
  // does not.
  EXPECT_EQ(answers[1].code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(answers[1].message(), "Error, encoded message length too large: found 64 bytes, the limit is: 40 bytes");
  EXPECT_EQ(answers[2].code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(answers[2].message(), "Error, decoded message length too large: found 65 bytes, the limit is: 64 bytes");
  EXPECT_EQ(answers[3].code(), 0);
  EXPECT_EQ(decode<PingResponse>(answers[3].response())->message(), std::string(38, 'k'));
  EXPECT_EQ(answers[4].code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(answers[4].message(), "Error, encoded message length too large: found 41 bytes, the limit is: 40 bytes");
}

}  // namespace
}  // namespace zududor::network::grpc_service
