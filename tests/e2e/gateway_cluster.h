// A gateway in front of real storage nodes, every one a process started from the built
// programs: one `cartograph` member, two `shardnode`s in shard mode registered with it, and the
// `gateway` following the catalogue, its gRPC, REST and Redis endpoints on free loopback ports.
// With it, the python helpers that lay family cf_user out as three shards over the two nodes
// (gateway_kv_client.py, through the catalogue) and log in over REST.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gateway_process.h"
#include "program_env.h"
#include "program_process.h"
#include "python_stubs.h"

namespace zududor::e2e {

class GatewayCluster {
 public:
  // Starts the programs with data and logs under `dir`; `gateway_env` adds settings of the
  // gateway (GATEWAY_JWT_SECRET, GATEWAY_USERS). Check started() before using the cluster.
  explicit GatewayCluster(const std::filesystem::path& dir,
                          std::map<std::string, std::optional<std::string>> gateway_env = {})
      : dir_(dir) {
    namespace fs = std::filesystem;
    const fs::path bin(ZUDUDOR_BINARY_DIR);
    catalogue_port = free_port();
    const std::string meta = fmt::format("http://{}", loopback(catalogue_port));
    catalogue_ = std::make_unique<ProgramProcess>(
        bin / "cartograph",
        clean_env({{"META_ADDR", loopback(catalogue_port)}, {"META_DATA_DIR", (dir / "cartograph").string()}}),
        dir / "cartograph.log");
    for (int i = 0; i < 2; ++i) {
      data_ports[i] = free_port();
      nodes_[i] = std::make_unique<ProgramProcess>(
          bin / "shardnode",
          clean_env({{"META_SERVER", meta},
                     {"DATA_NODE_ID", std::to_string(i + 1)},
                     {"DATA_ADDR", loopback(data_ports[i])},
                     {"RAFT_ADDR", loopback(free_port())}}),
          dir / fmt::format("shardnode-{}.log", i + 1),
          std::vector<std::string>{(dir / fmt::format("shardnode-{}", i + 1)).string()});
    }
    // Both nodes are in the catalogue before a test lays out cf_user's shards, so no later
    // registration hands the family a shard of its own.
    for (auto& node : nodes_) {
      if (!eventually([&] {
            return node->log().find("[ShardEngine] node registration succeeded") != std::string::npos ||
                   !node->running();
          }) ||
          !node->running()) {
        failure_ = "a storage node did not register:\n" + node->log() + "\ncatalogue:\n" + catalogue_->log();
        return;
      }
    }
    const GatewayPorts ports;
    gateway_port = ports.grpc;
    rest_port = ports.rest;
    redis_port = ports.redis;
    gateway_ = start_gateway(meta, ports, dir / "gateway.log", std::move(gateway_env));
    if (!gateway_serves(*gateway_)) {
      failure_ = "the gateway did not start:\n" + gateway_->log();
    }
  }

  GatewayCluster(const GatewayCluster&) = delete;
  GatewayCluster& operator=(const GatewayCluster&) = delete;

  ::testing::AssertionResult started() const {
    if (failure_.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failure_;
  }

  // The python gRPC stubs of proto/zududor.proto, generated once into the data folder; empty
  // with a failure recorded when protoc fails.
  std::string stubs() {
    const std::filesystem::path folder = dir_ / "stubs";
    if (std::filesystem::exists(folder / "zududor_pb2_grpc.py")) return folder.string();
    const auto [output, status] = generate_python_stubs(folder);
    EXPECT_EQ(status, 0) << output;
    return status == 0 ? folder.string() : "";
  }

  // Lays family cf_user out as three shards, ["", "h") and ["q", "") on node 1 and ["h", "q")
  // on node 2, and waits until the gateway writes to each (gateway_kv_client.py layout),
  // calling the gateway with `token` when it requires one.
  ::testing::AssertionResult lay_out_user_shards(const std::string& token = "") {
    const auto [output, status] =
        run(fmt::format("{} {}/tests/e2e/gateway_kv_client.py {} {} {} layout {}", kPython, ZUDUDOR_SOURCE_DIR,
                        stubs(), catalogue_port, gateway_port, token));
    if (status == 0 && output.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << output << "\ngateway:\n" << gateway_->log();
  }

  // A bearer token from the gateway's REST login, or a failure.
  std::string login(const std::string& user, const std::string& password) const {
    const auto [output, status] =
        run(fmt::format("curl -s -X POST -H 'Content-Type: application/json' -d '{{\"username\":\"{}\",\"password\":\"{}\"}}' "
                        "http://{}/api/v1/auth/login",
                        user, password, loopback(rest_port)));
    const std::string head = "{\"token\":\"";
    if (status != 0 || !output.starts_with(head) || !output.ends_with("\"}")) {
      ADD_FAILURE() << "login failed: " << output;
      return "";
    }
    return output.substr(head.size(), output.size() - head.size() - 2);
  }

  ProgramProcess& gateway() { return *gateway_; }
  ProgramProcess& node(int i) { return *nodes_[i]; }

  // Stops every program with SIGTERM, the gateway first, then the nodes, then the catalogue,
  // and expects each to exit with status 0.
  void stop() {
    using namespace std::chrono_literals;
    if (gateway_) {
      gateway_->signal(SIGTERM);
      EXPECT_EQ(gateway_->wait(60s), 0) << gateway_->log();
    }
    for (auto& node : nodes_) node->signal(SIGTERM);
    for (auto& node : nodes_) EXPECT_EQ(node->wait(60s), 0) << node->log();
    catalogue_->signal(SIGTERM);
    EXPECT_EQ(catalogue_->wait(60s), 0) << catalogue_->log();
  }

  int catalogue_port = 0;
  int data_ports[2] = {0, 0};
  int gateway_port = 0;
  int rest_port = 0;
  int redis_port = 0;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ProgramProcess> catalogue_;
  std::unique_ptr<ProgramProcess> nodes_[2];
  std::unique_ptr<ProgramProcess> gateway_;
  std::string failure_;
};

}  // namespace zududor::e2e
