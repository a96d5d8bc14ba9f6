// A server with several listeners and a gated service: every listener serves every service,
// and closing the gate drains and then refuses its service alone, whether its calls come on
// their own or carried on a call stream.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_test_support.h"
#include "network/grpc_service/codec.h"
#include "network/grpc_service/service_gate.h"

namespace zududor::network::grpc_service {
namespace {

using namespace std::chrono_literals;
using testing::pong;
using testing::raw_call;
using testing::RawOutcome;

constexpr const char* kGatedPath = "/test.Gated/Ping";
constexpr const char* kOpenPath = "/test.Open/Ping";
constexpr const char* kStreamPath = "/zududor.CallStreams/Open";

// Holds the completions of the calls it receives until the test takes them.
class Parking {
 public:
  struct Parked {
    UnaryCompletion<PingResponse> done;
    std::stop_token stop;
  };

  void ping(CallContext& call, const PingRequest&, UnaryCompletion<PingResponse> done) {
    std::lock_guard lock(mu_);
    parked_.push_back(Parked{std::move(done), call.stop_token()});
    changed_.notify_all();
  }

  // Waits for the next parked call and takes it.
  Parked take() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, testing::kPatience, [&] { return !parked_.empty(); }));
    Parked parked = std::move(parked_.front());
    parked_.erase(parked_.begin());
    return parked;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Parked> parked_;
};

struct Answering {
  void ping(CallContext&, const PingRequest&, UnaryCompletion<PingResponse> done) { done(pong("open")); }
};

class ServiceGates : public ::testing::Test {
 protected:
  void SetUp() override {
    gated_routes_.async_unary<&Parking::ping>("Ping", parking_);
    open_routes_.async_unary<&Answering::ping>("Ping", std::make_shared<Answering>());
    auto server = configured_server();
    ASSERT_TRUE(server.add_service(gated_routes_, gate_).has_value());
    ASSERT_TRUE(server.add_service(open_routes_).has_value());
    ASSERT_TRUE(server.add_service(call_streams_service()).has_value());
    const std::vector<std::string> addresses{"127.0.0.1:0", "127.0.0.1:0"};
    auto running = server.start(addresses);
    ASSERT_TRUE(running.has_value()) << running.error();
    running_ = std::move(*running);
  }

  std::string target(std::size_t listener) const { return "127.0.0.1:" + std::to_string(running_->port(listener)); }

  std::future<RawOutcome> call_later(const std::string& target, const char* path,
                                     std::vector<std::string> messages = {""}) {
    return std::async(std::launch::async, [target, path, messages] { return raw_call(target, path, messages); });
  }

  std::shared_ptr<Parking> parking_ = std::make_shared<Parking>();
  std::shared_ptr<ServiceGate> gate_ = std::make_shared<ServiceGate>();
  ServiceRoutes gated_routes_{"test.Gated", MessageLimits{}};
  ServiceRoutes open_routes_{"test.Open", MessageLimits{}};
  std::unique_ptr<RunningServer> running_;
};

void expect_answer(const RawOutcome& outcome, const std::string& text) {
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(decode<PingResponse>(outcome.messages[0])->message(), text);
}

TEST_F(ServiceGates, EveryListenerServesEveryServiceAndAClosedGateRefusesOnlyItsOwn) {
  ASSERT_NE(running_->port(0), running_->port(1));
  for (std::size_t listener : {0u, 1u}) {
    SCOPED_TRACE(listener);
    expect_answer(raw_call(target(listener), kOpenPath, {""}), "open");
    auto gated = call_later(target(listener), kGatedPath);
    parking_->take().done(pong("gated"));
    expect_answer(gated.get(), "gated");
  }

  gate_->close(0ms);  // nothing in progress: returns at once
  for (std::size_t listener : {0u, 1u}) {
    SCOPED_TRACE(listener);
    const RawOutcome refused = raw_call(target(listener), kGatedPath, {""});
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(refused.status.error_message(), "the service is shutting down");
    expect_answer(raw_call(target(listener), kOpenPath, {""}), "open");
  }

  // A listener that stops accepting leaves the other serving.
  running_->stop_accepting(1);
  expect_answer(raw_call(target(0), kOpenPath, {""}), "open");
}

TEST_F(ServiceGates, ClosingWaitsForTheCallsInProgressToBeAnswered) {
  auto gated = call_later(target(1), kGatedPath);
  Parking::Parked parked = parking_->take();
  auto closing = std::async(std::launch::async, [&] { gate_->close(testing::kPatience); });
  // The call is parked, so the close cannot have ended; the other service still answers.
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  expect_answer(raw_call(target(1), kOpenPath, {""}), "open");
  EXPECT_FALSE(parked.stop.stop_requested());
  parked.done(pong("drained"));
  closing.get();
  expect_answer(gated.get(), "drained");
}

TEST_F(ServiceGates, CallsStillRunningAfterTheGraceAreCancelled) {
  auto gated = call_later(target(0), kGatedPath);
  Parking::Parked parked = parking_->take();
  auto closing = std::async(std::launch::async, [&] { gate_->close(1ms); });
  ASSERT_TRUE(testing::eventually([&] { return parked.stop.stop_requested(); }));
  EXPECT_EQ(gated.get().status.error_code(), grpc::StatusCode::CANCELLED);
  // The call ends once its completion is dropped; only then does the close return.
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  { auto dropped = std::move(parked.done); }
  closing.get();
  expect_answer(raw_call(target(0), kOpenPath, {""}), "open");
}

void expect_carried_answer(const StreamedAnswer& answer, const std::string& text) {
  ASSERT_EQ(answer.code(), 0) << answer.message();
  EXPECT_EQ(decode<PingResponse>(answer.response())->message(), text);
}

TEST_F(ServiceGates, CarriedCallsPassTheGateOfTheirRoute) {
  using testing::carried_answers;
  using testing::carried_call;
  auto stream = call_later(target(0), kStreamPath, {carried_call(1, kGatedPath), carried_call(2, kOpenPath)});
  Parking::Parked parked = parking_->take();
  auto closing = std::async(std::launch::async, [&] { gate_->close(testing::kPatience); });
  // The carried call is parked inside the gate, so the close waits for it.
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  parked.done(pong("drained"));
  closing.get();
  auto answers = carried_answers(stream.get());
  ASSERT_EQ(answers.size(), 2u);
  expect_carried_answer(answers[1], "drained");
  expect_carried_answer(answers[2], "open");

  // Once closed, the gate refuses the calls a stream carries to its service, unrun; the
  // stream and the other service go on.
  answers =
      carried_answers(raw_call(target(1), kStreamPath, {carried_call(3, kGatedPath), carried_call(4, kOpenPath)}));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[3].code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(answers[3].message(), "the service is shutting down");
  expect_carried_answer(answers[4], "open");
}

TEST_F(ServiceGates, CarriedCallsStillRunningAfterTheGraceAreCancelled) {
  auto stream = call_later(target(0), kStreamPath, {testing::carried_call(1, kGatedPath)});
  Parking::Parked parked = parking_->take();
  auto closing = std::async(std::launch::async, [&] { gate_->close(1ms); });
  ASSERT_TRUE(testing::eventually([&] { return parked.stop.stop_requested(); }));
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  { auto dropped = std::move(parked.done); }
  closing.get();
  auto answers = testing::carried_answers(stream.get());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[1].code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answers[1].message(), "handler dropped the call");
}

TEST_F(ServiceGates, AServerStoppingLetsTheCallsItsStreamsCarryFinish) {
  // The open route has no gate of its own: its carried calls pass the server's.
  ServiceRoutes parked_routes{"test.Parked", MessageLimits{}};
  parked_routes.async_unary<&Parking::ping>("Ping", parking_);
  auto server = configured_server();
  ASSERT_TRUE(server.add_service(parked_routes).has_value());
  ASSERT_TRUE(server.add_service(call_streams_service()).has_value());
  auto running = server.start("127.0.0.1:0");
  ASSERT_TRUE(running.has_value()) << running.error();
  const std::string address = "127.0.0.1:" + std::to_string((*running)->port());
  // The client keeps its side of the stream open: the server ends it.
  auto stream = std::async(std::launch::async, [&] {
    return raw_call(address, kStreamPath, {testing::carried_call(1, "/test.Parked/Ping")}, std::nullopt, {},
                    /*end_request=*/false);
  });
  Parking::Parked parked = parking_->take();
  auto stopping = std::async(std::launch::async, [&] { (*running)->shutdown(testing::kPatience); });
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(parked.stop.stop_requested());
  parked.done(pong("finished"));
  stopping.get();
  // The answer went out before the stream ended, and the stream says why it ended: whatever
  // else its client sent was not run.
  const RawOutcome outcome = stream.get();
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(outcome.status.error_message(), "the service is shutting down");
  auto answers = testing::carried_answers(outcome);
  ASSERT_EQ(answers.size(), 1u);
  expect_carried_answer(answers[1], "finished");
}

}  // namespace
}  // namespace zududor::network::grpc_service
