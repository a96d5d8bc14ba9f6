// Asynchronous unary routes through real gRPC: the operation returns at once and the call is
// answered later, from any thread, through its completion.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "grpc_test_support.h"
#include "network/grpc_service/codec.h"

namespace zududor::network::grpc_service {
namespace {

using testing::pong;
using testing::raw_call;
using testing::RawOutcome;

constexpr const char* kPath = "/test.Async/Ping";

// The operation of the test service: runs the script set last with the call's completion.
// The script is set and read under a lock: the test sets it between calls, ordered with the
// server's reads only through the sockets, which ThreadSanitizer cannot see.
struct AsyncPing {
  using Script = std::function<void(CallContext&, UnaryCompletion<PingResponse>)>;
  void set(Script next) {
    std::lock_guard lock(mu);
    script = std::move(next);
  }
  void ping(CallContext& call, const PingRequest&, UnaryCompletion<PingResponse> done) {
    Script run;
    {
      std::lock_guard lock(mu);
      run = script;
    }
    run(call, std::move(done));
  }

 private:
  std::mutex mu;
  Script script;
};

// Completions an operation parked for the test to answer from its own thread.
class Parking {
 public:
  struct Parked {
    UnaryCompletion<PingResponse> done;
    std::stop_token stop;
  };

  AsyncPing::Script script() {
    return [this](CallContext& call, UnaryCompletion<PingResponse> done) {
      call.add_response_metadata("x-parked", "yes");
      std::lock_guard lock(mu_);
      parked_.push_back(Parked{std::move(done), call.stop_token()});
      changed_.notify_all();
    };
  }

  // Waits until `count` calls are parked, and takes them.
  std::vector<Parked> take(std::size_t count) {
    std::unique_lock lock(mu_);
    const bool arrived = changed_.wait_for(lock, testing::kPatience, [&] { return parked_.size() >= count; });
    EXPECT_TRUE(arrived) << parked_.size() << " of " << count << " calls parked";
    return std::exchange(parked_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Parked> parked_;
};

class AsyncRoutes : public ::testing::Test {
 protected:
  void start(MessageLimits limits = {}) {
    handler_ = std::make_shared<AsyncPing>();
    routes_ = std::make_unique<ServiceRoutes>("test.Async", limits);
    routes_->async_unary<&AsyncPing::ping>("Ping", handler_);
    server_ = testing::start_server({routes_.get()});
    ASSERT_NE(server_.port, 0);
  }

  std::future<RawOutcome> call_later(std::vector<std::string> messages = {""}) {
    return std::async(std::launch::async, [this, messages] { return raw_call(server_.target(), kPath, messages); });
  }

  std::shared_ptr<AsyncPing> handler_;
  std::unique_ptr<ServiceRoutes> routes_;
  testing::TestServer server_;
  // Destroyed before the server, so that no call waits on a parked completion at shutdown.
  Parking parking_;
};

TEST_F(AsyncRoutes, CompletionsCalledFromAnotherThreadAnswerTheirOwnCalls) {
  start();
  handler_->set(parking_.script());
  constexpr std::size_t kCalls = 16;
  std::vector<std::future<RawOutcome>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(call_later());
  std::vector<Parking::Parked> parked = parking_.take(kCalls);
  ASSERT_EQ(parked.size(), kCalls);
  // Every call stays open while its completion is held; they are answered in reverse order,
  // from a thread that is neither gRPC's nor the caller's.
  std::thread answerer([&] {
    for (std::size_t i = kCalls; i-- > 0;) parked[i].done(pong("answer " + std::to_string(i)));
  });
  answerer.join();
  std::multiset<std::string> answers;
  for (auto& call : calls) {
    const RawOutcome outcome = call.get();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    ASSERT_EQ(outcome.messages.size(), 1u);
    answers.insert(decode<PingResponse>(outcome.messages[0])->message());
    EXPECT_EQ(outcome.metadata.count("x-parked"), 1u);
  }
  for (std::size_t i = 0; i < kCalls; ++i) EXPECT_EQ(answers.count("answer " + std::to_string(i)), 1u);
}

// Every failure answered before anything was sent is Trailers-Only: the status and the
// operation's metadata, no message; only the first answer counts.
TEST_F(AsyncRoutes, FailuresAreAnsweredWithTheirStatusAndNothingElse) {
  start();
  struct Case {
    const char* name;
    AsyncPing::Script script;
    grpc::StatusCode code;
    std::string text;
  };
  const grpc::Status not_found(grpc::StatusCode::NOT_FOUND, "shard 7 not hosted on this node");
  const std::vector<Case> cases = {
      {"answered at once",
       [&](CallContext& call, UnaryCompletion<PingResponse> done) {
         call.add_response_metadata("x-answered-by", "fake");
         done(std::unexpected(not_found));
       },
       grpc::StatusCode::NOT_FOUND, "shard 7 not hosted on this node"},
      {"answered from another thread",
       [&](CallContext& call, UnaryCompletion<PingResponse> done) {
         call.add_response_metadata("x-answered-by", "fake");
         std::thread([&, done = std::move(done)]() mutable { done(std::unexpected(not_found)); }).detach();
       },
       grpc::StatusCode::NOT_FOUND, "shard 7 not hosted on this node"},
      {"thrown", [](CallContext&, UnaryCompletion<PingResponse>) { throw std::runtime_error("boom"); },
       grpc::StatusCode::INTERNAL, "handler failed: boom"},
      {"completion dropped", [](CallContext&, UnaryCompletion<PingResponse>) {}, grpc::StatusCode::INTERNAL,
       "handler dropped the call"},
      {"completion dropped on another thread",
       [](CallContext&, UnaryCompletion<PingResponse> done) {
         std::thread([done = std::move(done)] {}).detach();
       },
       grpc::StatusCode::INTERNAL, "handler dropped the call"},
      {"answered twice",
       [&](CallContext& call, UnaryCompletion<PingResponse> done) {
         call.add_response_metadata("x-answered-by", "fake");
         done(std::unexpected(not_found));
         done(pong("too late"));
       },
       grpc::StatusCode::NOT_FOUND, "shard 7 not hosted on this node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->set(c.script);
    const RawOutcome outcome = raw_call(server_.target(), kPath, {""});
    EXPECT_EQ(outcome.status.error_code(), c.code);
    EXPECT_EQ(outcome.status.error_message(), c.text);
    EXPECT_TRUE(outcome.messages.empty());
    if (c.code == grpc::StatusCode::NOT_FOUND) EXPECT_EQ(outcome.metadata.count("x-answered-by"), 1u);
  }

  // An operation that answered before it threw has answered.
  handler_->set([](CallContext&, UnaryCompletion<PingResponse> done) {
    done(pong("answered"));
    throw std::runtime_error("boom");
  });
  const RawOutcome answered = raw_call(server_.target(), kPath, {""});
  ASSERT_TRUE(answered.status.ok()) << answered.status.error_message();
  ASSERT_EQ(answered.messages.size(), 1u);
  EXPECT_EQ(decode<PingResponse>(answered.messages[0])->message(), "answered");
}

// A cancelled call fires its stop token while the operation holds the completion; the call
// ends once the completion is called, and the answer goes nowhere.
TEST_F(AsyncRoutes, ACancelledCallEndsWhenItsCompletionIsCalled) {
  start();
  handler_->set(parking_.script());
  auto channel = grpc::CreateChannel(server_.target(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  grpc::Slice empty("");
  const grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> finished;
  stub.UnaryCall(&context, kPath, grpc::StubOptions(), &request, &response,
                 [&](grpc::Status status) { finished.set_value(std::move(status)); });
  std::vector<Parking::Parked> parked = parking_.take(1);
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_FALSE(parked[0].stop.stop_requested());
  context.TryCancel();
  EXPECT_EQ(finished.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(testing::eventually([&] { return parked[0].stop.stop_requested(); }));
  parked[0].done(pong("nobody listens"));
  // The server still serves, and shuts down (waiting for every call) when the test ends.
  handler_->set([](CallContext&, UnaryCompletion<PingResponse> done) { done(pong("next")); });
  EXPECT_TRUE(raw_call(server_.target(), kPath, {""}).status.ok());
}

TEST_F(AsyncRoutes, TheRouteLimitsApply) {
  start(MessageLimits{.max_decoding = 16, .max_encoding = 10});
  handler_->set(parking_.script());
  // A request over the decoding limit never reaches the operation.
  const RawOutcome too_long = raw_call(server_.target(), kPath, {testing::padding_message(17)});
  EXPECT_EQ(too_long.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_long.status.error_message(),
            "Error, decoded message length too large: found 17 bytes, the limit is: 16 bytes");
  // An answer over the encoding limit, given from another thread, ends the call with that
  // status, after the operation's metadata; one under it goes out.
  auto over = call_later({testing::padding_message(16)});
  std::vector<Parking::Parked> parked = parking_.take(1);
  ASSERT_EQ(parked.size(), 1u);
  std::thread([&] { parked[0].done(pong("PONG (gateway)")); }).join();  // 16 bytes encoded
  const RawOutcome outcome = over.get();
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(outcome.status.error_message(),
            "Error, encoded message length too large: found 16 bytes, the limit is: 10 bytes");
  EXPECT_TRUE(outcome.messages.empty());
  EXPECT_EQ(outcome.metadata.count("x-parked"), 1u);
  handler_->set([](CallContext&, UnaryCompletion<PingResponse> done) { done(pong("ok")); });  // 4 bytes
  const RawOutcome small = raw_call(server_.target(), kPath, {""});
  ASSERT_TRUE(small.status.ok()) << small.status.error_message();
  EXPECT_EQ(decode<PingResponse>(small.messages[0])->message(), "ok");
}

}  // namespace
}  // namespace zududor::network::grpc_service
