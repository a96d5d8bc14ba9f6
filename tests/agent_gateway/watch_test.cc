// WatchPrefix through a served AgentStateService: the relay of the node's write stream, its
// ends, and the end of the node subscription when the client goes away.
#include <gtest/gtest.h>

#include "agent_gateway/agent_fixture.h"

namespace zududor::network::agent_gateway_service::testing {
namespace {

using grpc::StatusCode;
using WatchStream = grpc_service::ClientStream<AgentWatchEventProto>;

const std::string kWatchPath = "/zududor.AgentStateService/WatchPrefix";

AgentWriteEventProto written(std::string key, std::string op, std::uint64_t seq) {
  AgentWriteEventProto event;
  event.set_cf(2);
  event.set_key(std::move(key));
  event.set_op(std::move(op));
  event.set_seq(seq);
  return event;
}

class WatchPrefix : public AgentGatewayFixture {
 protected:
  grpc_service::RpcResult<WatchStream> watch(std::string agent_id, std::uint32_t cf, std::string prefix) {
    AgentWatchPrefixRequest request;
    request.set_agent_id(std::move(agent_id));
    request.set_cf(cf);
    request.set_prefix(std::move(prefix));
    return grpc_service::open_stream<AgentWatchEventProto>(*channel_, kWatchPath, request, {});
  }
  // The next `n` events of `stream` as "op cf key seq value-size".
  static std::vector<std::string> read(WatchStream& stream, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto item = stream.next();
      if (!item || !item->has_value()) break;
      const auto& e = **item;
      out.push_back(fmt::format("{} {} {} {} {}", e.op(), e.cf(), e.key(), e.seq(), e.value().size()));
    }
    return out;
  }

  std::shared_ptr<grpc_service::CallChannel> channel_;
};

TEST_F(WatchPrefix, RelaysEveryEventInOrderAndEndsWithTheNodesStream) {
  FakeAgentNode& node = add_node(4);
  add_node(9);
  channel_ = serve();
  auto first = watch("agent-a", 2, "w/");
  auto second = watch("", 2, "w/");
  ASSERT_TRUE(first.has_value()) << first.error().error_message();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(node.wait_for_subscriptions(2));

  std::vector<std::string> want;
  for (std::uint64_t i = 0; i < 300; ++i) {
    node.push_event(written(fmt::format("w/{:03}", i), i % 3 == 0 ? "delete" : "put", i));
    want.push_back(fmt::format("{} 2 w/{:03} {} 0", i % 3 == 0 ? "delete" : "put", i, i));
  }
  EXPECT_EQ(read(*first, 300), want);
  EXPECT_EQ(read(*second, 300), want);

  node.end_streams(grpc::Status::OK);
  auto end = first->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  // The node was asked with shard 0, the watch's family and prefix, and none of its metadata;
  // the agent id went nowhere.
  for (const auto& call : log_->calls()) {
    ASSERT_EQ(call.node, "n4");
    ASSERT_EQ(call.method, "AgentSubscribeWrites");
    AgentSubscribeWritesRequest sent;
    ASSERT_TRUE(sent.ParseFromString(call.request));
    EXPECT_EQ(sent.shard_id(), 0u);
    EXPECT_EQ(sent.cf(), 2u);
    EXPECT_EQ(sent.prefix(), "w/");
    EXPECT_EQ(call.metadata.count("authorization"), 0u);
  }
}

TEST_F(WatchPrefix, ANodeFailureFollowsTheQueuedEventsAndARefusalOpensNoStream) {
  FakeAgentNode& node = add_node(1);
  channel_ = serve();
  auto stream = watch("a", 2, "");
  ASSERT_TRUE(stream.has_value());
  node.push_event(written("k1", "put", 1));
  node.end_streams(grpc::Status(StatusCode::DATA_LOSS, "subscriber lagged behind"));
  EXPECT_EQ(read(*stream, 1), (std::vector<std::string>{"put 2 k1 1 0"}));
  auto end = stream->next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().error_code(), StatusCode::DATA_LOSS);
  EXPECT_EQ(end.error().error_message(), "subscriber lagged behind");

  node.refuse_subscriptions(grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many watches"));
  auto refused = watch("a", 2, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error().error_message(), "too many watches");
}

TEST_F(WatchPrefix, AnEmptyCatalogueRefusesTheWatch) {
  channel_ = serve();
  auto refused = watch("a", 2, "p");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error().error_message(), "no data nodes registered");
}

// A client that leaves while nothing is written ends its relay and its node subscription at
// once, not at the next matching write; the other watch runs on.
TEST_F(WatchPrefix, AClientThatLeavesDuringAQuietPeriodFreesItsNodeSubscription) {
  FakeAgentNode& node = add_node(1);
  channel_ = serve();
  auto staying = watch("a", 2, "q/");
  ASSERT_TRUE(staying.has_value());
  {
    auto leaving = watch("b", 2, "q/");
    ASSERT_TRUE(leaving.has_value());
    ASSERT_TRUE(node.wait_for_subscriptions(2));
  }  // the client cancels its call
  EXPECT_TRUE(node.wait_for_subscriptions(1));
  node.push_event(written("q/1", "put", 0));
  EXPECT_EQ(read(*staying, 1), (std::vector<std::string>{"put 2 q/1 0 0"}));
}

}  // namespace
}  // namespace zududor::network::agent_gateway_service::testing
