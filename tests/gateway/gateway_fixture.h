// A GatewayService over a catalogue replica that the test writes directly, and fake storage
// nodes on loopback. The retry pauses are recorded instead of slept.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/fake_node.h"
#include "metadata/state.h"
#include "network/gateway_service/gateway_service.h"
#include "network/metadata_client/metadata_client.h"

namespace zududor::network::gateway_service::testing {

inline constexpr std::uint32_t kUsersCf = 5;  // "users"

class GatewayFixture : public ::testing::Test {
 protected:
  // publish() comes before the gateway is made, so the gateway starts with a catalogue that
  // already holds the "users" family and does not wait for a first one.
  void SetUp() override {
    // The client never subscribes: the test is its catalogue.
    auto connected = metadata_client::MetadataClient::connect(catalogue_address());
    ASSERT_TRUE(connected.has_value());
    metadata_ = connected->client;
    state_.column_families["users"] = metadata::CfMetadata{};
    state_.cf_names[kUsersCf] = "users";
    publish();
    gateway_ = make_gateway();
  }

  // Where the gateway sends its proposals: by default nowhere (they fail).
  virtual std::string catalogue_address() { return "http://127.0.0.1:1"; }

  std::shared_ptr<GatewayService> make_gateway() {
    auto gateway = std::make_shared<GatewayService>(metadata_);
    // The hook captures this fixture and can be called from whichever thread runs the request,
    // hence the lock. A gateway that still pauses must not outlive the fixture.
    gateway->set_sleep_for_testing([this](std::chrono::milliseconds pause) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(pause.count());
    });
    return gateway;
  }

  // Serves a new fake node and registers it under `node_id`.
  FakeNode& add_node(std::uint64_t node_id) {
    // Nodes are held by pointer, so the returned reference stays valid when later calls grow the
    // vector. node(index) counts in the order of these calls from 0 and does not take a node id.
    auto& served = nodes_.emplace_back(std::make_unique<ServedNode>());
    state_.nodes[node_id] = metadata::NodeInfo{node_id, served->address(), "unused"};
    publish();
    return *served->node;
  }
  FakeNode& node(std::size_t index) { return *nodes_.at(index)->node; }

  void add_shard(std::uint64_t id, std::string start, std::string end, std::uint64_t leader, std::uint64_t epoch = 1,
                 metadata::ShardStatus status = metadata::ShardStatus::Normal, std::string cf = "users") {
    // The leader is the sole replica until set_replicas says otherwise. The epoch goes into the
    // catalogue only; a fake node checks one after its own set_epoch.
    state_.shards[id] = metadata::ShardInfo{id, std::move(cf), std::move(start), std::move(end), leader, {leader}, status, epoch};
    publish();
  }
  void set_shard(std::uint64_t id, std::uint64_t leader, std::uint64_t epoch, metadata::ShardStatus status) {
    // at() throws for a shard that was not added. The replicas stay as they were, even if the new
    // leader is not among them.
    auto& shard = state_.shards.at(id);
    shard.leader_node = leader;
    shard.epoch = epoch;
    shard.status = status;
    publish();
  }
  void set_replicas(std::uint64_t shard_id, std::vector<std::uint64_t> replicas) {
    state_.shards.at(shard_id).replicas = std::move(replicas);
    publish();
  }
  void publish() {
    // The index is rebuilt from the shards before the state is handed over, so the replica does
    // not get new shards with an old index. Positions rise by one with each publish, starting at
    // 1.
    state_.rebuild_shard_index();
    metadata_->replica()->replace(state_, ++position_);
  }

  std::vector<long> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  static CallContext context(Metadata metadata = {}) { return CallContext(std::move(metadata), "test", {}); }

  metadata::MetadataState state_;
  std::uint64_t position_ = 0;
  std::shared_ptr<metadata_client::MetadataClient> metadata_;
  std::vector<std::unique_ptr<ServedNode>> nodes_;
  std::shared_ptr<GatewayService> gateway_;
  // Guards sleeps_, and derived fixtures use it for what their node scripts record.
  std::mutex mu_;
  std::vector<long> sleeps_;
};

}  // namespace zududor::network::gateway_service::testing
