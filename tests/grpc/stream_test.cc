// Server-streaming calls end to end: order, the final status, back-pressure from a slow
// client, and a client or server that goes away while the handler waits.
#include <atomic>

#include <gtest/gtest.h>

#include "grpc_test_support.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/zududor_client.h"
#include "util/broadcast.h"

namespace zududor::network::grpc_service {
namespace {

// One byte of key keeps an event small where only its number matters;
// ASlowClientHoldsTheProducerBack passes 256 KiB to fill the buffers.
AgentWriteEventProto event(std::uint64_t seq, std::size_t key_bytes = 1) {
  AgentWriteEventProto e;
  e.set_seq(seq);
  e.set_key(std::string(key_bytes, 'k'));
  e.set_op("put");
  return e;
}

// Runs a real server over a fake data plane. A test sets subscribe_script, which plays the handler
// on the server's side, then calls subscribe() and reads with next(). The script has to be in
// place before subscribe(), since the call runs it.
class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<testing::FakeDataPlane>();
    service_ = std::make_unique<ZududOrServer>(fake_, MessageLimits::unlimited());
    server_ = testing::start_server({service_.get()});
    // A fatal failure in SetUp keeps the test body from running, so no test uses client_ while it
    // is still empty.
    ASSERT_NE(server_.port, 0);
    auto endpoint = configured_endpoint(server_.address());
    ASSERT_TRUE(endpoint.has_value());
    client_.emplace(std::make_shared<EndpointChannel>(*endpoint), MessageLimits::unlimited());
  }

  RpcResult<ClientStream<AgentWriteEventProto>> subscribe() { return client_->agent_subscribe_writes({}); }

  // Members are destroyed in reverse order: the client goes first, then the server, and only then
  // the service, which the server was given as a bare pointer.
  std::shared_ptr<testing::FakeDataPlane> fake_;
  std::unique_ptr<ZududOrServer> service_;
  testing::TestServer server_;
  std::optional<ZududOrClient> client_;
};

TEST_F(Streams, EventsArriveInOrderThenTheStatus) {
  fake_->subscribe_script = [](CallContext&, ServerWriter<AgentWriteEventProto>& out) {
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      if (!out.write(event(seq))) return grpc::Status::CANCELLED;
    }
    return grpc::Status(grpc::StatusCode::DATA_LOSS, "lagged 3 events, please reconnect");
  };
  auto stream = subscribe();
  ASSERT_TRUE(stream.has_value()) << stream.error().error_message();
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    // The result has two layers: an error carries a failing status, a value holding an event is an
    // item, and a value holding nothing is a stream that ended with OK.
    auto item = stream->next();
    ASSERT_TRUE(item.has_value()) << item.error().error_message();
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->seq(), seq);
  }
  auto end = stream->next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(end.error().error_message(), "lagged 3 events, please reconnect");
  // The end repeats.
  EXPECT_EQ(stream->next().error().error_code(), grpc::StatusCode::DATA_LOSS);
}

// A handler that refuses before opening its stream fails the opening itself; once the stream
// is open, a status before any event is the stream's first item.
TEST_F(Streams, EndsBeforeAnyEvent) {
  // Returning OK without writing or opening is not a refusal: the opening succeeds and the first
  // next() reports a clean end.
  fake_->subscribe_script = [](CallContext&, ServerWriter<AgentWriteEventProto>&) { return grpc::Status::OK; };
  auto empty = subscribe();
  ASSERT_TRUE(empty.has_value());
  auto end = empty->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  fake_->subscribe_script = [](CallContext&, ServerWriter<AgentWriteEventProto>&) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such shard");
  };
  auto refused = subscribe();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(refused.error().error_message(), "no such shard");

  fake_->subscribe_script = [](CallContext&, ServerWriter<AgentWriteEventProto>& out) {
    if (!out.open()) return grpc::Status::CANCELLED;
    return grpc::Status(grpc::StatusCode::DATA_LOSS, "lagged 1 events, please reconnect");
  };
  auto opened = subscribe();
  ASSERT_TRUE(opened.has_value()) << opened.error().error_message();
  auto failure = opened->next();
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(failure.error().error_message(), "lagged 1 events, please reconnect");
}

// A call that fails before any handler runs (on the client, or in the server's dispatch)
// fails the opening itself.
TEST_F(Streams, FailuresBeforeTheHandlerFailTheOpening) {
  auto endpoint = configured_endpoint(server_.address());
  EndpointChannel channel(*endpoint);
  AgentSubscribeWritesRequest request;
  // Sixteen characters of prefix, with their tag and length, encode to at least 18 bytes, well
  // over the limit of 4 set below, so the request fails while it is being encoded.
  request.set_prefix(std::string(16, 'p'));
  auto limited = open_stream<AgentWriteEventProto>(channel, "/zududor.ZududOr/AgentSubscribeWrites", request,
                                                   MessageLimits{.max_decoding = {}, .max_encoding = 4});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
  // Only the case of the method's first letter differs from the real path, which shows that paths
  // are matched with case.
  auto unknown = open_stream<AgentWriteEventProto>(channel, "/zududor.ZududOr/agentSubscribeWrites", request, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(fake_->log.size(), 0u);
}

// A subscription the handler holds while it waits for events; counts its releases.
struct Subscription {
  util::Broadcast<int>::Receiver receiver;
  // Points at a counter in the test body, because the count is read after the handler's frame is
  // gone.
  std::atomic<int>* released;
  ~Subscription() { released->fetch_add(1); }
};

TEST_F(Streams, AClientThatGoesAwayFreesTheStreamAndItsSubscription) {
  // Nothing is ever sent on this feed, so after its first event the handler stays in recv() until
  // the stop token ends the wait.
  auto feed = util::Broadcast<int>::channel(16);
  std::atomic<int> released{0};
  std::atomic<bool> cancelled_seen{false};
  fake_->subscribe_script = [&](CallContext& call, ServerWriter<AgentWriteEventProto>& out) {
    Subscription subscription{feed.subscribe(), &released};
    if (!out.write(event(1))) return grpc::Status::CANCELLED;
    for (;;) {
      auto next = subscription.receiver.recv(out.stop_token());
      if (!next) {
        // Stored before the return destroys the subscription, so a test that has seen released
        // reach 1 can read this flag without waiting again.
        cancelled_seen = next.error().is(util::BroadcastRecvError::Kind::Cancelled) && call.cancelled();
        return grpc::Status::CANCELLED;
      }
      if (!out.write(event(static_cast<std::uint64_t>(*next)))) return grpc::Status::CANCELLED;
    }
  };
  {
    auto stream = subscribe();
    ASSERT_TRUE(stream.has_value());
    auto first = stream->next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    // The handler subscribes before it writes event 1, so having read that event proves the
    // receiver exists.
    ASSERT_EQ(feed.receiver_count(), 1u);
  }  // the client drops the stream without reading further
  EXPECT_TRUE(testing::eventually([&] { return released.load() == 1; }));
  EXPECT_TRUE(cancelled_seen.load());
  EXPECT_EQ(feed.receiver_count(), 0u);
}

// The handler opens its stream and waits for an event that never comes: the client's
// opening returns at once all the same.
TEST_F(Streams, ACallerStopsReadingWithItsStopToken) {
  fake_->subscribe_script = [](CallContext& call, ServerWriter<AgentWriteEventProto>& out) {
    if (!out.open()) return grpc::Status::CANCELLED;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true and nothing notifies, so only a stop request ends this wait. The
    // stop_token overload exists on condition_variable_any, not on std::condition_variable.
    cv.wait(lock, call.stop_token(), [] { return false; });
    return grpc::Status::CANCELLED;
  };
  auto stream = subscribe();
  ASSERT_TRUE(stream.has_value());
  std::stop_source stop;
  // The stop may come before next() starts waiting or during the wait; both orders must give
  // CANCELLED.
  std::thread stopper([&] { stop.request_stop(); });
  auto item = stream->next(stop.get_token());
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // thread would terminate the program.
  stopper.join();
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(Streams, ASlowClientHoldsTheProducerBack) {
  constexpr std::uint64_t kEvents = 200;
  constexpr std::size_t kEventBytes = 256 * 1024;  // 50 MiB in all: far more than queue and windows hold
  std::atomic<std::uint64_t> queued_before_full{0};
  std::atomic<bool> full{false};
  fake_->subscribe_script = [&](CallContext&, ServerWriter<AgentWriteEventProto>& out) {
    std::uint64_t seq = 1;
    for (; seq <= kEvents; ++seq) {
      const WriteOutcome outcome = out.try_write(event(seq, kEventBytes));
      if (outcome == WriteOutcome::Closed) return grpc::Status::CANCELLED;
      // The refused event was not queued, so seq is kept and the second loop sends that same event
      // again. Without this the client would find a gap in the sequence.
      if (outcome == WriteOutcome::Full) break;
    }
    // If event 41 is the one refused, seq is 41 and 40 events were queued. If none is refused, seq
    // ends at 201 and the count is 200, which fails the EXPECT_LT below.
    queued_before_full = seq - 1;
    // Set after the count, so a test that sees full also sees the final queued_before_full.
    full = true;
    for (; seq <= kEvents; ++seq) {
      // Unlike try_write(), this has no Full outcome: it has to wait for room as the client reads,
      // since every one of the 200 events is expected to arrive.
      if (!out.write(event(seq, kEventBytes))) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  };
  auto stream = subscribe();
  ASSERT_TRUE(stream.has_value());
  // Nothing is read until the producer has been told to wait.
  ASSERT_TRUE(testing::eventually([&] { return full.load(); }));
  EXPECT_LT(queued_before_full.load(), kEvents);
  // The queue alone takes this many before it refuses; whatever the transport has already drained
  // from it comes on top, so the exact number is not fixed.
  EXPECT_GE(queued_before_full.load(), kStreamQueueCapacity);
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
    auto item = stream->next();
    ASSERT_TRUE(item.has_value() && item->has_value()) << seq;
    ASSERT_EQ((*item)->seq(), seq);
  }
  auto end = stream->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_F(Streams, ShutdownCancelsOpenStreams) {
  std::atomic<bool> handler_returned{false};
  fake_->subscribe_script = [&](CallContext& call, ServerWriter<AgentWriteEventProto>& out) {
    if (!out.open()) return grpc::Status::CANCELLED;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, call.stop_token(), [] { return false; });
    handler_returned = true;
    return grpc::Status::CANCELLED;
  };
  auto stream = subscribe();
  ASSERT_TRUE(stream.has_value());
  server_.running->shutdown();
  // Checked without polling: shutdown() must not return before the handler has been cancelled and
  // has left its wait. The handler also refers to this local flag, so it must not outlive the
  // test.
  EXPECT_TRUE(handler_returned.load());
  // No value at all means an error: a stream cut by shutdown must not look like one that ended
  // cleanly, which would give a value holding nothing.
  EXPECT_FALSE(stream->next().has_value());
}

}  // namespace
}  // namespace zududor::network::grpc_service
