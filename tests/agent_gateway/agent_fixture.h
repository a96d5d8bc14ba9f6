// An AgentGatewayService over a catalogue replica that the test writes directly, fake agent
// nodes on loopback, and the service itself served as AgentStateService on loopback for the
// tests that need a real client call (streams, cancellation, tokens). Nodes join the agent
// group as they are added: the catalogue's cf_system first shard lists them as its replicas,
// led by the lowest id unless the test names another leader.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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
    service_->set_sleep_for_testing([this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
  }
  void TearDown() override {
    if (served_) served_->shutdown();
  }

  // Serves a new fake node named "n{node_id}", registers it under `node_id` and makes it a
  // member of the agent group.
  FakeAgentNode& add_node(std::uint64_t node_id) {
    auto& served = nodes_.emplace_back(std::make_unique<ServedAgentNode>(fmt::format("n{}", node_id), log_));
    register_node(node_id, served->address());
    return *served->node;
  }
  // Registers a node at `data_addr` (its Raft address raft_addr(node_id)) as a member of the
  // agent group.
  void register_node(std::uint64_t node_id, std::string data_addr, bool member = true) {
    state_.nodes[node_id] = metadata::NodeInfo{node_id, std::move(data_addr), raft_addr(node_id)};
    if (member) {
      metadata::ShardInfo& host = state_.shards[kHostShard];
      host.id = kHostShard;
      host.cf = "cf_system";
      host.replicas.push_back(node_id);
      if (!leader_) host.leader_node = *std::min_element(host.replicas.begin(), host.replicas.end());
    }
    publish();
  }
  // The catalogue records `node_id` as the leader of the agent group's host shard.
  void set_leader(std::uint64_t node_id) {
    leader_ = node_id;
    state_.shards[kHostShard].leader_node = node_id;
    publish();
  }
  static std::string raft_addr(std::uint64_t node_id) { return fmt::format("raft-{}:1", node_id); }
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

  static constexpr std::uint64_t kHostShard = 1;
  metadata::MetadataState state_;
  std::optional<std::uint64_t> leader_;
  std::uint64_t position_ = 0;
  std::shared_ptr<metadata_client::MetadataClient> metadata_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::vector<std::unique_ptr<ServedAgentNode>> nodes_;
  std::shared_ptr<AgentGatewayService> service_;
  // The pauses between failover rounds, which the service does not sleep.
  std::vector<std::chrono::milliseconds> pauses_;
  std::unique_ptr<grpc_service::RunningServer> served_;
};

}  // namespace zududor::network::agent_gateway_service::testing
