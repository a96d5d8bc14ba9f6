// A unary handler that waits learns through its stop token that its call was abandoned: the
// client gave up (its deadline passed) or the server is shutting down.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "grpc_test_support.h"
#include "network/grpc_service/client_call.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::network::grpc_service {
namespace {

// Upper limit for the waits on a callback or on the stop token. Each of them ends as soon as its
// event arrives, so only a failing run takes this long.
constexpr auto kPatience = std::chrono::seconds(30);

class UnaryCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<testing::FakeDataPlane>();
    // Get waits for its stop token, reports that it fired, and answers CANCELLED.
    fake_->hook = [this](std::string_view, CallContext& call, const google::protobuf::Message&,
                         google::protobuf::Message&) -> std::optional<grpc::Status> {
      // A promise accepts one value and throws on a second, so the fixture serves one handled call
      // per test.
      started_.set_value();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      const bool stopped = cv.wait_for(lock, call.stop_token(), kPatience, [] { return false; });
      // With a predicate that is constantly false, wait_for returns false after a stop and after a
      // timeout alike, so call.cancelled() settles the reported value.
      stopped_.set_value(stopped || call.cancelled());
      return grpc::Status::CANCELLED;
    };
    service_ = std::make_unique<ZududOrServer>(fake_, MessageLimits::unlimited());
    server_ = testing::start_server({service_.get()});
    ASSERT_NE(server_.port, 0);
    auto endpoint = configured_endpoint(server_.address());
    ASSERT_TRUE(endpoint.has_value());
    channel_ = std::make_shared<EndpointChannel>(*endpoint);
  }

  std::shared_ptr<testing::FakeDataPlane> fake_;
  std::unique_ptr<ZududOrServer> service_;
  // Declared after service_ and so destroyed before it: start_server was handed a raw pointer to
  // that service.
  testing::TestServer server_;
  std::shared_ptr<EndpointChannel> channel_;
  std::promise<void> started_;
  std::promise<bool> stopped_;
};

TEST_F(UnaryCancel, AClientThatGivesUpStopsTheHandler) {
  std::promise<grpc::Status> answered;
  start_unary_call(*channel_, "/zududor.ZududOr/Get", GetRequest(), std::make_unique<GetResponse>(),
                   MessageLimits::unlimited(), std::chrono::milliseconds(200),
                   [&](grpc::Status status, std::unique_ptr<google::protobuf::Message>) { answered.set_value(status); });
  auto client_side = answered.get_future();
  ASSERT_EQ(client_side.wait_for(kPatience), std::future_status::ready);
  // The client reports its own expired 200 ms deadline, not the CANCELLED that the handler
  // returns.
  EXPECT_EQ(client_side.get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto handler_side = stopped_.get_future();
  ASSERT_EQ(handler_side.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(handler_side.get());
}

TEST_F(UnaryCancel, ShutdownStopsTheHandlersOfCallsInProgress) {
  ZududOrClient client(channel_, MessageLimits::unlimited());
  // get() blocks until the handler answers, and the handler waits for the shutdown, so the call
  // needs a thread of its own.
  std::thread caller([&] {
    auto answer = client.get(GetRequest());
    EXPECT_FALSE(answer.has_value());
  });
  // Without this wait the shutdown could come before the call reached the handler, and stopped_
  // would never be set.
  started_.get_future().wait();
  server_.running->shutdown();  // returns once the handler has returned
  auto handler_side = stopped_.get_future();
  // A zero wait suffices because the handler sets stopped_ before it returns.
  ASSERT_EQ(handler_side.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(handler_side.get());
  caller.join();
}

}  // namespace
}  // namespace zududor::network::grpc_service
