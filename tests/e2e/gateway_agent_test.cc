// The gateway's agent-state service in front of real storage nodes, every one a process started
// from the built programs: one `cartograph` member, two `shardnode`s in shard mode that register
// themselves with it as nodes 1 and 2 (gateway_cluster.h), and the gateway with a token secret.
// A stock gRPC client (python3-grpcio, gateway_agent_client.py) checks that calls without a valid
// token are refused, then forks, writes, reads through, merges and discards branches, adds and
// reads steps and edges, races compare-and-set from several clients, and watches a prefix, all
// through the gateway; it reads the nodes directly to see that node 1 (cf_system's one replica,
// so the agent group's one member) holds the agent state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent_gateway/fake_agent_node.h"
#include "db/db_test_util.h"
#include "gateway_cluster.h"
#include "gateway_process.h"
#include "network/auth/jwt_auth.h"
#include "network/metadata_client/metadata_client.h"
#include "program_env.h"
#include "program_process.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "agent-e2e-secret";

TEST(GatewayAgents, AgentStateThroughTheGatewayWithTokens) {
  if (run_command(std::string(kPython) + " -c 'import grpc'").second != 0)
    GTEST_SKIP() << "python3-grpcio is not installed";
  db::testing::TempDir dir;
  GatewayCluster cluster(dir.path(), {{"GATEWAY_JWT_SECRET", kSecret}});
  ASSERT_TRUE(cluster.started());
  const std::string stubs = cluster.stubs();
  ASSERT_FALSE(stubs.empty());

  const std::string token = network::auth::JwtAuth(kSecret).create_token("agent", "user").value();
  const auto [output, status] =
      run_command(fmt::format("{} {}/tests/e2e/gateway_agent_client.py {} {} {} {} {}", kPython, ZUDUDOR_SOURCE_DIR,
                              stubs, cluster.gateway_port, cluster.data_port(0), cluster.data_port(1), token));
  EXPECT_EQ(status, 0) << output << "\ngateway:\n" << cluster.gateway().log();
  EXPECT_EQ(output, "");

  cluster.stop();
}

// A client that vanishes (killed, its connection gone) while its watch is quiet: the gateway
// ends the relay and the node's subscription at once, without waiting for a write. The node is
// a fake served in this process, so its open subscriptions can be counted.
TEST(GatewayAgents, AVanishedWatcherFreesItsNodeSubscription) {
  if (run_command(std::string(kPython) + " -c 'import grpc'").second != 0)
    GTEST_SKIP() << "python3-grpcio is not installed";
  db::testing::TempDir dir;
  const fs::path stubs = dir.path() / "stubs";
  const auto [protoc_output, protoc_status] = generate_python_stubs(stubs);
  ASSERT_EQ(protoc_status, 0) << protoc_output;
  // Keeps gRPC's shared machinery up while the fake node starts and stops.
  auto idle = network::grpc_service::configured_server().start("127.0.0.1:0").value();

  const int catalogue_port = free_port();
  const std::string meta = fmt::format("http://{}", loopback(catalogue_port));
  ProgramProcess catalogue(kCartograph,
                           clean_env({{"META_ADDR", loopback(catalogue_port)},
                                      {"META_DATA_DIR", (dir.path() / "cartograph").string()}}),
                           dir.path() / "cartograph.log");
  auto log = std::make_shared<network::agent_gateway_service::testing::CallLog>();
  network::agent_gateway_service::testing::ServedAgentNode node("n1", log);
  ASSERT_TRUE(eventually([&] {
    auto registrar = network::metadata_client::MetadataClient::connect(meta);
    return registrar && registrar->client->register_node({1, node.address(), "127.0.0.1:1"}).has_value();
  })) << catalogue.log();

  const GatewayPorts gateway_ports;
  const int gateway_port = gateway_ports.grpc;
  const auto gateway = start_gateway(meta, gateway_ports, dir.path() / "gateway.log");
  ASSERT_TRUE(gateway_serves(*gateway)) << gateway->log();

  // The watcher retries until the gateway's replica knows the node.
  std::unique_ptr<ProgramProcess> watcher;
  ASSERT_TRUE(eventually([&] {
    watcher = std::make_unique<ProgramProcess>(
        kPython, std::map<std::string, std::optional<std::string>>{}, dir.path() / "watcher.log",
        std::vector<std::string>{fmt::format("{}/tests/e2e/gateway_watch_client.py", ZUDUDOR_SOURCE_DIR),
                                 stubs.string(), std::to_string(gateway_port)});
    while (watcher->running() && watcher->log().find("watching") == std::string::npos) {
      std::this_thread::sleep_for(20ms);  // polling the client's output, not a synchronisation
    }
    return watcher->running();
  })) << watcher->log() << "\ngateway:\n" << gateway->log();
  ASSERT_TRUE(node.node->wait_for_subscriptions(1));

  watcher->signal(SIGKILL);
  EXPECT_TRUE(node.node->wait_for_subscriptions(0)) << "the node's subscription outlived its watcher";

  gateway->signal(SIGTERM);
  EXPECT_EQ(gateway->wait(60s), 0) << gateway->log();
  catalogue.signal(SIGTERM);
  EXPECT_EQ(catalogue.wait(60s), 0) << catalogue.log();
}

}  // namespace
}  // namespace zududor::e2e
