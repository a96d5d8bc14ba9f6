// A storage node in shard mode, in-process, for tests: its shard engine, its own catalogue
// client following a catalogue member, and one server on a loopback port for the shard Raft
// registry and the data-plane service. The node registers itself with the catalogue, opens its
// node state (vector indexes and agent state) and opens the shards the catalogue assigns to it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cartograph/catalogue_fixture.h"
#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "network/grpc_service/call_stream_server.h"
#include "network/grpc_service/configured_server.h"
#include "network/metadata_client/metadata_client.h"
#include "network/service/grpc_shard_kv_service.h"

namespace zududor::e2e_testing {

// The family "cf_user" with a merge operator that joins operands with ",".
inline engine::version::MergeOperatorMap appending_user_family() {
  return {{"cf_user", std::make_shared<db::testing::AppendOperator>()}};
}

struct ShardNode {
  ShardNode(std::uint64_t id, const std::filesystem::path& dir, cartograph_testing::CatalogueMember& catalogue) {
    auto connected = network::metadata_client::MetadataClient::connect(catalogue.address());
    EXPECT_TRUE(connected) << connected.error();
    client = connected->client;
    subscription = std::move(connected->subscription);
    subscription->start();
    engine::shard::ShardEngineOptions options;
    options.merge_operators = appending_user_family();
    engine = engine::shard::ShardEngine::create(id, dir, client, options);
    auto events = client->subscribe();
    auto server = network::grpc_service::configured_server();
    EXPECT_TRUE(server.add_service(network::shard_raft_service::GrpcShardRaftService::into_server(engine->raft_service())));
    EXPECT_TRUE(server.add_service(network::service::GrpcShardKvService::into_server(engine)));
    EXPECT_TRUE(server.add_service(network::grpc_service::call_streams_service()));
    engine->load_vector_indexes();
    running = std::move(server.start("127.0.0.1:0").value());
    const std::string address = fmt::format("127.0.0.1:{}", running->port());
    EXPECT_TRUE(catalogue.manager().propose(metadata::ops::RegisterNode{{id, address, address}}));
    engine->recover_spfresh_lsm_indexes();
    engine->start(std::move(events));
  }
  ~ShardNode() {
    running->shutdown();
    engine->shutdown();
  }

  // Whether this node has `shards` open and its catalogue copy shows every one of
  // `all_shards` shards Normal at `epoch`.
  bool ready(const std::vector<std::uint64_t>& shards, std::uint64_t epoch, std::size_t all_shards = 3) const {
    const auto all = client->get_all_shards();
    return all.size() == all_shards && std::all_of(all.begin(), all.end(), [&](const auto& s) {
             return s.status == metadata::ShardStatus::Normal && s.epoch == epoch;
           }) && engine->open_shard_ids() == shards;
  }

  std::shared_ptr<network::metadata_client::MetadataClient> client;
  std::unique_ptr<network::metadata_client::Subscription> subscription;
  std::shared_ptr<engine::shard::ShardEngine> engine;
  std::unique_ptr<network::grpc_service::RunningServer> running;
};

}  // namespace zududor::e2e_testing
