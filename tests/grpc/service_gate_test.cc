// A server with several listeners and a gated service: every listener serves every service,
// and closing the gate drains and then refuses its service alone.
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
    const std::vector<std::string> addresses{"127.0.0.1:0", "127.0.0.1:0"};
    auto running = server.start(addresses);
    ASSERT_TRUE(running.has_value()) << running.error();
    running_ = std::move(*running);
  }

  std::string target(std::size_t listener) const { return "127.0.0.1:" + std::to_string(running_->port(listener)); }

  std::future<RawOutcome> call_later(const std::string& target, const char* path) {
    return std::async(std::launch::async, [target, path] { return raw_call(target, path, {""}); });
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

}  // namespace
}  // namespace zududor::network::grpc_service
