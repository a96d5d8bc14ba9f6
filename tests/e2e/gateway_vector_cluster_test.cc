// Vector indexes through the `gateway` program in front of real storage nodes, every one a
// process started from the built programs: one `cartograph` member, three `shardnode`s in
// shard mode, and the gateway. A stock gRPC client (python3-grpcio, gateway_vector_client.py)
// creates an index of every kind through the gateway, fills it in batches, has the catalogue
// train it, and checks recall@10 against brute force; one node is then restarted and the
// searches are checked again. The main index holds 5000 vectors, 100000 with ZUDUDOR_STRESS.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "db/db_test_util.h"
#include "gateway_process.h"
#include "program_env.h"
#include "program_process.h"
#include "python_stubs.h"
#include "storage_node.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GatewayVectorCluster, EveryKindThroughTheGatewayAndANodeRestart) {
  if (run_command(std::string(kPython) + " -c 'import grpc'").second != 0)
    GTEST_SKIP() << "python3-grpcio is not installed";
  const int main_count = std::getenv("ZUDUDOR_STRESS") != nullptr ? 100000 : 5000;
  db::testing::TempDir dir;
  const fs::path stubs = dir.path() / "stubs";
  const auto [protoc_output, protoc_status] = generate_python_stubs(stubs);
  ASSERT_EQ(protoc_status, 0) << protoc_output;

  const int catalogue_port = free_port();
  const std::string meta = fmt::format("http://{}", loopback(catalogue_port));
  ProgramProcess catalogue(kCartograph,
                           clean_env({{"META_ADDR", loopback(catalogue_port)},
                                      {"META_DATA_DIR", (dir.path() / "cartograph").string()}}),
                           dir.path() / "cartograph.log");

  StorageNode nodes[] = {{dir.path(), 1, meta}, {dir.path(), 2, meta}, {dir.path(), 3, meta}};
  for (StorageNode& node : nodes) ASSERT_TRUE(node.start()) << "catalogue:\n" << catalogue.log();

  const GatewayPorts gateway_ports;
  const int gateway_port = gateway_ports.grpc;
  const auto gateway = start_gateway(meta, gateway_ports, dir.path() / "gateway.log");
  ASSERT_TRUE(gateway_serves(*gateway)) << gateway->log();

  const std::string client = fmt::format("{} {}/tests/e2e/gateway_vector_client.py {} {}", kPython, ZUDUDOR_SOURCE_DIR,
                                         stubs.string(), gateway_port);
  const auto [filled, fill_status] = run_command(fmt::format("{} fill {}", client, main_count));
  std::cout << filled;
  ASSERT_EQ(fill_status, 0) << filled << "\ngateway:\n" << gateway->log() << "\ncatalogue:\n" << catalogue.log();

  // Node 2 stops and comes back on the same folder and ports; its indexes are still there.
  nodes[1].process().signal(SIGTERM);
  ASSERT_EQ(nodes[1].process().wait(60s), 0) << nodes[1].process().log();
  ASSERT_TRUE(nodes[1].start()) << "catalogue:\n" << catalogue.log();
  const auto [searched, search_status] = run_command(fmt::format("{} search {}", client, main_count));
  std::cout << searched;
  EXPECT_EQ(search_status, 0) << searched << "\ngateway:\n" << gateway->log();

  gateway->signal(SIGTERM);
  EXPECT_EQ(gateway->wait(60s), 0) << gateway->log();
  for (StorageNode& node : nodes) node.process().signal(SIGTERM);
  for (StorageNode& node : nodes) EXPECT_EQ(node.process().wait(60s), 0) << node.process().log();
  catalogue.signal(SIGTERM);
  EXPECT_EQ(catalogue.wait(60s), 0) << catalogue.log();
}

}  // namespace
}  // namespace zududor::e2e
