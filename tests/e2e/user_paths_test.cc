// Every path a user of the cluster can walk, over the real programs and driven only by stock
// clients: three `cartograph` members, three `shardnode`s in shard mode and the `gateway`
// (gateway_cluster.h), the gateway checking bearer tokens. The python driver (user_paths.py,
// python3-grpcio, http.client and python3-redis under /usr/bin/python3) calls every method of
// the gateway's data-plane and agent-state services, every REST route and the Redis command
// table, each once with an answer it checks and once with its main refusal, and keeps what it
// wrote in a state file. It runs three times:
//   - on the fresh cluster;
//   - after storage node 1 was killed with SIGKILL and started again: everything written
//     before reads back, and new families, indexes and branches work;
//   - after the whole cluster was stopped and started again: everything reads back once more.
// A phase that fails does not stop the next: each prints every failed case with what came
// back and what should have.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "db/db_test_util.h"
#include "gateway_cluster.h"
#include "program_env.h"
#include "program_process.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAdmin = "root";
constexpr const char* kAdminPassword = "root-pw";
constexpr const char* kUser = "reader";
constexpr const char* kUserPassword = "reader-pw";

// The endpoints and accounts the driver uses, as JSON.
std::string endpoints(GatewayCluster& cluster) {
  std::string nodes;
  for (int i = 0; i < cluster.node_count(); ++i) nodes += fmt::format("{}{}", i == 0 ? "" : ",", cluster.data_port(i));
  return fmt::format(
      R"({{"gateway": {}, "rest": {}, "redis": {}, "nodes": [{}], "admin": ["{}", "{}"], "user": ["{}", "{}"]}})",
      cluster.gateway_port, cluster.rest_port, cluster.redis_port, nodes, kAdmin, kAdminPassword, kUser,
      kUserPassword);
}

class UserPaths : public ::testing::Test {
 protected:
  // Runs the driver's `phase`; its output is the failure message.
  void run_phase(const std::string& phase) {
    const auto [output, status] = run_command(fmt::format("{} {}/tests/e2e/user_paths.py {} {} {}", kPython,
                                                          ZUDUDOR_SOURCE_DIR, stubs_, phase, dir_.path().string()));
    EXPECT_EQ(status, 0) << "phase " << phase << " failed:\n" << output;
    if (status == 0) std::cout << "phase " << phase << ": " << output << std::flush;
  }

  db::testing::TempDir dir_;
  std::string stubs_;
};

TEST_F(UserPaths, EveryMethodRouteAndCommandBeforeAndAfterRestarts) {
  for (const char* module : {"grpc", "redis"}) {
    if (run_command(fmt::format("{} -c 'import {}'", kPython, module)).second != 0) {
      GTEST_SKIP() << "python3-" << module << " is not installed";
    }
  }
  GatewayCluster cluster(
      dir_.path(),
      ClusterShape{.members = 3,
                   .nodes = 3,
                   .catalogue = {{"META_INITIAL_NODES", "3"}},
                   .gateway = {{"GATEWAY_JWT_SECRET", "user-paths-secret-0123456789"},
                               {"GATEWAY_USERS", fmt::format("{}:{}:admin,{}:{}:user", kAdmin, kAdminPassword, kUser,
                                                             kUserPassword)}}});
  ASSERT_TRUE(cluster.started());
  stubs_ = cluster.stubs();
  ASSERT_FALSE(stubs_.empty());
  std::ofstream(dir_.path() / "endpoints.json") << endpoints(cluster);

  run_phase("fresh");
  ASSERT_TRUE(cluster.kill_and_restart_node(0));
  run_phase("node-restarted");
  cluster.stop();
  ASSERT_TRUE(cluster.start());
  run_phase("cluster-restarted");
  cluster.stop();
}

}  // namespace
}  // namespace zududor::e2e
