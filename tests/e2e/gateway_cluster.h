// A gateway in front of real storage nodes, every one a process started from the built
// programs: `cartograph` members (one by default, or a group of three), `shardnode`s in shard
// mode registered with them (two by default), and the `gateway` following the catalogue, its
// gRPC, REST and Redis endpoints on loopback ports. Every program keeps its ports and its data
// folder across restarts: a storage node can be killed and started again, and the whole
// cluster stopped and started again. With it, the python helpers that lay family cf_user out
// as three shards over two nodes (gateway_kv_client.py, through the catalogue) and log in
// over REST.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalogue_member.h"
#include "gateway_process.h"
#include "program_env.h"
#include "program_process.h"
#include "python_stubs.h"
#include "storage_node.h"

namespace zududor::e2e {

struct ClusterShape {
  int members = 1;         // catalogue members
  int nodes = 2;           // storage nodes, registered as 1, 2, ...
  int held_back = 0;       // the last nodes, left for the test to start (start_node)
  ProgramEnv catalogue;    // settings added to every catalogue member
  ProgramEnv gateway;      // settings added to the gateway (GATEWAY_JWT_SECRET, GATEWAY_USERS)
  ProgramEnv everyone;     // settings added to every program (ZUDUDOR_CLUSTER_SECRET)
};

class GatewayCluster {
 public:
  // Starts the programs with data and logs under `dir`; `gateway_env` adds settings of the
  // gateway. Check started() before using the cluster.
  explicit GatewayCluster(const std::filesystem::path& dir, ProgramEnv gateway_env = {})
      : GatewayCluster(dir, ClusterShape{.gateway = std::move(gateway_env)}) {}

  GatewayCluster(const std::filesystem::path& dir, ClusterShape shape) : dir_(dir), gateway_env_(shape.gateway) {
    shape.catalogue.insert(shape.everyone.begin(), shape.everyone.end());
    gateway_env_.insert(shape.everyone.begin(), shape.everyone.end());
    std::vector<int> ports;
    std::string peers;
    for (int i = 0; i < shape.members; ++i) {
      ports.push_back(free_port());
      peers += fmt::format("{}{}@{}", i == 0 ? "" : ",", i + 1, loopback(ports.back()));
      meta_ += fmt::format("{}http://{}", i == 0 ? "" : ",", loopback(ports.back()));
    }
    for (int i = 0; i < shape.members; ++i) {
      members_.push_back(std::make_unique<CatalogueMember>(dir, i + 1, ports[i], peers, shape.catalogue));
    }
    for (int i = 0; i < shape.nodes; ++i) {
      nodes_.push_back(std::make_unique<StorageNode>(dir, i + 1, meta_, shape.everyone));
    }
    catalogue_port = ports.front();
    gateway_port = gateway_ports_.grpc;
    rest_port = gateway_ports_.rest;
    redis_port = gateway_ports_.redis;
    start(shape.nodes - shape.held_back);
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
  // calling the gateway with `token` when it requires one. For one catalogue member.
  ::testing::AssertionResult lay_out_user_shards(const std::string& token = "") {
    const auto [output, status] =
        run_command(fmt::format("{} {}/tests/e2e/gateway_kv_client.py {} {} {} layout {}", kPython, ZUDUDOR_SOURCE_DIR,
                                stubs(), catalogue_port, gateway_port, token));
    if (status == 0 && output.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << output << "\ngateway:\n" << gateway_->log();
  }

  // A bearer token from the gateway's REST login, or a failure.
  std::string login(const std::string& user, const std::string& password) const {
    const auto [output, status] = run_command(fmt::format(
        "curl -s -X POST -H 'Content-Type: application/json' -d '{{\"username\":\"{}\",\"password\":\"{}\"}}' "
        "http://{}/api/v1/auth/login",
        user, password, loopback(rest_port)));
    const std::string head = "{\"token\":\"";
    if (status != 0 || !output.starts_with(head) || !output.ends_with("\"}")) {
      ADD_FAILURE() << "login failed: " << output;
      return "";
    }
    return output.substr(head.size(), output.size() - head.size() - 2);
  }

  // A REST call to the gateway with `token` as bearer and `body` as JSON: the HTTP status and
  // the answer's body (status 0 when curl fails).
  std::pair<int, std::string> rest(const std::string& method, const std::string& path, const std::string& token,
                                   const std::string& body = "") const {
    const std::string data = body.empty() ? "" : fmt::format("-H 'Content-Type: application/json' -d '{}' ", body);
    auto [output, status] =
        run_command(fmt::format("curl -s -X {} -H 'Authorization: Bearer {}' {}-w '\\n%{{http_code}}' {}", method,
                                token, data, "http://" + loopback(rest_port) + path));
    const std::size_t last = output.rfind('\n');
    if (status != 0 || last == std::string::npos) return {0, output};
    return {std::atoi(output.c_str() + last + 1), output.substr(0, last)};
  }

  ProgramProcess& gateway() { return *gateway_; }
  // Node `i`, counted from 0 (its node id is i + 1).
  ProgramProcess& node(int i) { return nodes_[i]->process(); }
  int data_port(int i) const { return nodes_[i]->data_port(); }
  int raft_port(int i) const { return nodes_[i]->raft_port(); }
  int node_count() const { return static_cast<int>(nodes_.size()); }

  // Node `i` started (again, after it stopped or was held back) over its folder on its ports;
  // false (with the reason in started()) when it does not register.
  ::testing::AssertionResult start_node(int i) {
    auto registered = nodes_[i]->start();
    if (!registered) failure_ = fmt::format("storage node {} did not register:\n{}", i + 1, registered.message());
    return registered;
  }

  // kill -9 of storage node `i` (0-based), and its start again, as start_node.
  ::testing::AssertionResult kill_and_restart_node(int i) {
    nodes_[i]->process().kill();
    return start_node(i);
  }

  // Stops every program with SIGTERM, the gateway first, then the nodes, then the catalogue,
  // and expects each to exit with status 0.
  void stop() {
    using namespace std::chrono_literals;
    if (gateway_) {
      gateway_->signal(SIGTERM);
      EXPECT_EQ(gateway_->wait(60s), 0) << gateway_->log();
    }
    for (auto& node : nodes_) {
      if (node->has_started()) node->process().signal(SIGTERM);
    }
    for (auto& node : nodes_) {
      if (node->has_started()) EXPECT_EQ(node->process().wait(60s), 0) << node->process().log();
    }
    for (auto& member : members_) member->process().signal(SIGTERM);
    for (auto& member : members_) EXPECT_EQ(member->process().wait(60s), 0) << member->process().log();
  }

  // stop(), then every program (held-back nodes too) started again as start() does.
  ::testing::AssertionResult restart() {
    stop();
    return start(node_count());
  }

  // Starts every program (again, after stop()) over its folder on its ports: the catalogue,
  // then the first `nodes` nodes (all by default), each waited for until it has registered (so
  // every node is in the catalogue before a test lays out cf_user's shards, and no later
  // registration hands the family a shard of its own), then the gateway, waited for until it
  // serves.
  ::testing::AssertionResult start(int nodes = -1) {
    failure_.clear();
    for (auto& member : members_) member->start();
    const std::size_t count = nodes < 0 ? nodes_.size() : static_cast<std::size_t>(nodes);
    for (std::size_t i = 0; i < count; ++i) {
      if (auto registered = nodes_[i]->start(); !registered) {
        failure_ = fmt::format("storage node {} did not register:\n{}\ncatalogue:\n{}", i + 1, registered.message(),
                               members_.front()->process().log());
        return started();
      }
    }
    ++gateway_starts_;
    gateway_ = start_gateway(meta_, gateway_ports_, dir_ / fmt::format("gateway-{}.log", gateway_starts_), gateway_env_);
    if (!gateway_serves(*gateway_)) failure_ = "the gateway did not start:\n" + gateway_->log();
    return started();
  }

  int catalogue_port = 0;  // the first member's
  int gateway_port = 0;
  int rest_port = 0;
  int redis_port = 0;

 private:
  std::filesystem::path dir_;
  std::string meta_;
  ProgramEnv gateway_env_;
  GatewayPorts gateway_ports_;
  int gateway_starts_ = 0;
  std::vector<std::unique_ptr<CatalogueMember>> members_;
  std::vector<std::unique_ptr<StorageNode>> nodes_;
  std::unique_ptr<ProgramProcess> gateway_;
  std::string failure_;
};

}  // namespace zududor::e2e
