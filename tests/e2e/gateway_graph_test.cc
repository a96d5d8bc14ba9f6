// Graphs through the `gateway` program in front of real storage nodes, every one a process
// started from the built programs: one `cartograph` member, two `shardnode`s in shard mode and
// the gateway. A stock gRPC client (python3-grpcio, gateway_graph_client.py) creates a graph
// through the gateway, writes its nodes and edges, and reads them back through the gateway and
// from each node; then one node is killed and started again over its data directory, and the
// client reads everything back once more.
#include <fmt/format.h>
#include <gtest/gtest.h>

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

TEST(GatewayGraph, GraphWrittenThroughTheGatewaySurvivesANodeRestart) {
  if (run_command(std::string(kPython) + " -c 'import grpc'").second != 0)
    GTEST_SKIP() << "python3-grpcio is not installed";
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
  StorageNode nodes[] = {{dir.path(), 1, meta}, {dir.path(), 2, meta}};
  for (StorageNode& node : nodes) ASSERT_TRUE(node.start()) << "catalogue:\n" << catalogue.log();

  const GatewayPorts gateway_ports;
  const int gateway_port = gateway_ports.grpc;
  const auto gateway = start_gateway(meta, gateway_ports, dir.path() / "gateway.log");
  ASSERT_TRUE(gateway_serves(*gateway)) << gateway->log();

  const auto client = [&](const char* phase) {
    return run_command(fmt::format("{} {}/tests/e2e/gateway_graph_client.py {} {} {} {} {}", kPython,
                                   ZUDUDOR_SOURCE_DIR, stubs.string(), phase, gateway_port, nodes[0].data_port(),
                                   nodes[1].data_port()));
  };
  const auto [written, write_status] = client("write");
  ASSERT_EQ(write_status, 0) << written << "\ngateway:\n" << gateway->log();
  EXPECT_EQ(written, "");

  // Killed without a chance to flush: what it acknowledged comes back from its logs.
  nodes[1].process().kill();
  ASSERT_TRUE(nodes[1].start());
  const auto [read, read_status] = client("read");
  EXPECT_EQ(read_status, 0) << read << "\ngateway:\n" << gateway->log() << "\nnode 2:\n" << nodes[1].process().log();
  EXPECT_EQ(read, "");

  gateway->signal(SIGTERM);
  EXPECT_EQ(gateway->wait(60s), 0) << gateway->log();
  for (StorageNode& node : nodes) node.process().signal(SIGTERM);
  for (StorageNode& node : nodes) EXPECT_EQ(node.process().wait(60s), 0) << node.process().log();
  catalogue.signal(SIGTERM);
  EXPECT_EQ(catalogue.wait(60s), 0) << catalogue.log();
}

}  // namespace
}  // namespace zududor::e2e
