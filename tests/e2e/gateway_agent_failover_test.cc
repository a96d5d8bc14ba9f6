// Agent state through the gateway survives the loss of any one storage node: three `cartograph`
// members told to wait for three nodes (META_INITIAL_NODES=3), so that cf_system's first shard,
// and with it the agent group, is replicated on all three `shardnode`s, and the gateway. A stock
// gRPC client (gateway_agent_failover_client.py) writes agent state through the gateway; the
// node whose member leads the agent group is killed with SIGKILL; every acknowledged write reads
// back through the gateway from the survivors and new writes succeed; the node starts again and
// catches up (it answers every write from its own member), and then the group holds without
// another of the first survivors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "db/db_test_util.h"
#include "gateway_cluster.h"

namespace zududor::e2e {
namespace {

class AgentFailover {
 public:
  AgentFailover(GatewayCluster& cluster, std::string state) : cluster_(cluster), state_(std::move(state)) {}

  // Runs one phase of the client; its output, and its status.
  std::pair<std::string, int> phase(const std::string& name, const std::string& node_ports = "") {
    return run_command(fmt::format("{} {}/tests/e2e/gateway_agent_failover_client.py {} {} {} {} {}", kPython,
                                   ZUDUDOR_SOURCE_DIR, cluster_.stubs(), cluster_.gateway_port, state_, name,
                                   node_ports));
  }
  ::testing::AssertionResult passes(const std::string& name, const std::string& node_ports = "") {
    const auto [output, status] = phase(name, node_ports);
    if (status == 0 && output.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << ": " << output << "\ngateway:\n" << cluster_.gateway().log();
  }
  // The 0-based index of the node whose member leads the agent group, or -1.
  int leader() {
    std::string ports;
    for (int i = 0; i < cluster_.node_count(); ++i) ports += fmt::format(" {}", cluster_.data_port(i));
    const auto [output, status] = phase("leader", ports);
    EXPECT_EQ(status, 0) << output;
    return status == 0 ? std::stoi(output) : -1;
  }

 private:
  GatewayCluster& cluster_;
  std::string state_;
};

TEST(GatewayAgentFailover, AgentStateSurvivesTheLossOfTheAgentGroupsLeader) {
  if (run_command(std::string(kPython) + " -c 'import grpc'").second != 0)
    GTEST_SKIP() << "python3-grpcio is not installed";
  db::testing::TempDir dir;
  GatewayCluster cluster(dir.path(), ClusterShape{.members = 3, .nodes = 3, .held_back = 0,
                                                  .catalogue = {{"META_INITIAL_NODES", "3"}}, .gateway = {}});
  ASSERT_TRUE(cluster.started());
  AgentFailover client(cluster, (dir.path() / "acknowledged.json").string());
  ASSERT_TRUE(client.passes("write"));

  const int lost = client.leader();
  ASSERT_GE(lost, 0);
  cluster.node(lost).kill();
  EXPECT_TRUE(client.passes("check"));

  ASSERT_TRUE(cluster.start_node(lost));
  EXPECT_TRUE(client.passes("direct", std::to_string(cluster.data_port(lost))))
      << "restarted node:\n" << cluster.node(lost).log();

  // The restarted member is needed for a majority once another node goes.
  const int next = client.leader();
  ASSERT_GE(next, 0);
  const int other = next != lost ? next : (lost + 1) % cluster.node_count();
  cluster.node(other).kill();
  EXPECT_TRUE(client.passes("check"));
  ASSERT_TRUE(cluster.start_node(other));
  cluster.stop();
}

}  // namespace
}  // namespace zududor::e2e
