// An AgentGatewayService over a catalogue replica that the test writes directly, fake agent
// nodes on loopback, and the service itself served as AgentStateService on loopback for the
// tests that need a real client call (streams, cancellation, tokens).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_gateway/fake_agent_node.h"
#include "metadata/state.h"
#include "network/agent_gateway_service/agent_gateway_service.h"
#include "network/grpc_service/client_call.h"
#include "network/metadata_client/metadata_client.h"

namespace zududor::network::agent_gateway_service::testing {

class AgentGatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client never subscribes: the test is its catalogue.
    auto connected = metadata_client::MetadataClient::connect("http://127.0.0.1:1");
    ASSERT_TRUE(connected.has_value());
    metadata_ = connected->client;
    publish();
    service_ = std::make_shared<AgentGatewayService>(metadata_);
  }
  void TearDown() override {
    if (served_) served_->shutdown();
  }

  // Serves a new fake node named "n{node_id}" and registers it under `node_id`.
  FakeAgentNode& add_node(std::uint64_t node_id) {
    auto& served = nodes_.emplace_back(std::make_unique<ServedAgentNode>(fmt::format("n{}", node_id), log_));
    register_node(node_id, served->address());
    return *served->node;
  }
  void register_node(std::uint64_t node_id, std::string data_addr) {
    state_.nodes[node_id] = metadata::NodeInfo{node_id, std::move(data_addr), "unused"};
    publish();
  }
  void publish() {
    state_.rebuild_shard_index();
    metadata_->replica()->replace(state_, ++position_);
  }

  // Serves `service_` as AgentStateService; returns a channel to it.
  std::shared_ptr<grpc_service::CallChannel> serve() {
    auto configured = grpc_service::configured_server();
    EXPECT_TRUE(configured.add_service(AgentGatewayService::into_server(service_)).has_value());
    auto running = configured.start("127.0.0.1:0");
    EXPECT_TRUE(running.has_value());
    served_ = std::move(*running);
    auto endpoint = grpc_service::configured_endpoint(fmt::format("http://127.0.0.1:{}", served_->port()));
    return std::make_shared<grpc_service::EndpointChannel>(*endpoint);
  }

  static grpc_service::CallContext context(grpc_service::Metadata metadata = {}) {
    return grpc_service::CallContext(std::move(metadata), "test", {});
  }

  metadata::MetadataState state_;
  std::uint64_t position_ = 0;
  std::shared_ptr<metadata_client::MetadataClient> metadata_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::vector<std::unique_ptr<ServedAgentNode>> nodes_;
  std::shared_ptr<AgentGatewayService> service_;
  std::unique_ptr<grpc_service::RunningServer> served_;
};

}  // namespace zududor::network::agent_gateway_service::testing
