// A gateway in front of real storage nodes, every one a process started from the built
// programs: one `cartograph` member, `shardnode`s in shard mode registered with it (two unless
// the options ask for more), and the `gateway` following the catalogue, its gRPC, REST and
// Redis endpoints on free loopback ports. A node, or the whole cluster, can be stopped and
// started again on the same data and ports; each run of a program logs to a file of its own.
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
#include <utility>
#include <vector>

#include "gateway_process.h"
#include "program_env.h"
#include "program_process.h"
#include "python_stubs.h"

namespace zududor::e2e {

struct GatewayClusterOptions {
  int nodes = 2;
  int held_back = 0;  // the last nodes, left for the test to start (start_node)
  std::map<std::string, std::optional<std::string>> catalogue_env;  // settings added to cartograph's
  std::map<std::string, std::optional<std::string>> gateway_env;    // to the gateway's
};

class GatewayCluster {
 public:
  // Starts the programs with data and logs under `dir`; `gateway_env` adds settings of the
  // gateway (GATEWAY_JWT_SECRET, GATEWAY_USERS). Check started() before using the cluster.
  explicit GatewayCluster(const std::filesystem::path& dir,
                          std::map<std::string, std::optional<std::string>> gateway_env = {})
      : GatewayCluster(dir, GatewayClusterOptions{.nodes = 2, .held_back = 0, .catalogue_env = {},
                                                  .gateway_env = std::move(gateway_env)}) {}

  GatewayCluster(const std::filesystem::path& dir, GatewayClusterOptions options) : dir_(dir) {
    namespace fs = std::filesystem;
    const fs::path bin(ZUDUDOR_BINARY_DIR);
    catalogue_port = free_port();
    const std::string meta = fmt::format("http://{}", loopback(catalogue_port));
    options.catalogue_env.merge(std::map<std::string, std::optional<std::string>>{
        {"META_ADDR", loopback(catalogue_port)}, {"META_DATA_DIR", (dir / "cartograph").string()}});
    catalogue_ = Program("cartograph", bin / "cartograph", clean_env(std::move(options.catalogue_env)));
    for (int i = 0; i < options.nodes; ++i) {
      data_ports.push_back(free_port());
      nodes_.emplace_back(fmt::format("shardnode-{}", i + 1), bin / "shardnode",
                          clean_env({{"META_SERVER", meta},
                                     {"DATA_NODE_ID", std::to_string(i + 1)},
                                     {"DATA_ADDR", loopback(data_ports[i])},
                                     {"RAFT_ADDR", loopback(free_port())}}),
                          std::vector<std::string>{(dir / fmt::format("shardnode-{}", i + 1)).string()});
    }
    const GatewayPorts ports;
    gateway_port = ports.grpc;
    rest_port = ports.rest;
    redis_port = ports.redis;
    gateway_ = Program("gateway", kGateway, gateway_env(meta, ports, std::move(options.gateway_env)));
    start_all(options.nodes - options.held_back);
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
    return ::testing::AssertionFailure() << output << "\ngateway:\n" << gateway().log();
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

  // A REST call to the gateway with `token` as bearer and `body` as JSON: the HTTP status and
  // the answer's body (status 0 when curl fails).
  std::pair<int, std::string> rest(const std::string& method, const std::string& path, const std::string& token,
                                   const std::string& body = "") const {
    const std::string data = body.empty() ? "" : fmt::format("-H 'Content-Type: application/json' -d '{}' ", body);
    auto [output, status] = run(fmt::format("curl -s -X {} -H 'Authorization: Bearer {}' {}-w '\\n%{{http_code}}' {}",
                                            method, token, data, "http://" + loopback(rest_port) + path));
    const std::size_t last = output.rfind('\n');
    if (status != 0 || last == std::string::npos) return {0, output};
    return {std::atoi(output.c_str() + last + 1), output.substr(0, last)};
  }

  ProgramProcess& gateway() { return *gateway_.process; }
  // Node `i`, counted from 0 (its node id is i + 1).
  ProgramProcess& node(int i) { return *nodes_[i].process; }

  // Node `i` started (again, on its data and ports, after it stopped); a failure when it does
  // not register with the catalogue.
  ::testing::AssertionResult start_node(int i) {
    nodes_[i].start(dir_);
    failure_.clear();
    await_registration(nodes_[i]);
    return started();
  }

  // Stops every program with SIGTERM, the gateway first, then the nodes, then the catalogue,
  // and expects each to exit with status 0.
  void stop() {
    using namespace std::chrono_literals;
    gateway().signal(SIGTERM);
    EXPECT_EQ(gateway().wait(60s), 0) << gateway().log();
    for (auto& node : nodes_) {
      if (node.process) node.process->signal(SIGTERM);
    }
    for (auto& node : nodes_) {
      if (node.process) {
        EXPECT_EQ(node.process->wait(60s), 0) << node.process->log();
      }
    }
    catalogue_.process->signal(SIGTERM);
    EXPECT_EQ(catalogue_.process->wait(60s), 0) << catalogue_.process->log();
  }

  // stop(), then every program started again as at first.
  ::testing::AssertionResult restart() {
    stop();
    start_all(static_cast<int>(nodes_.size()));
    return started();
  }

  int catalogue_port = 0;
  std::vector<int> data_ports;
  int gateway_port = 0;
  int rest_port = 0;
  int redis_port = 0;

 private:
  // A program and how to start it; each start logs to "<name>.log", then "<name>.2.log", ...
  struct Program {
    Program() = default;
    Program(std::string name, std::filesystem::path binary, std::map<std::string, std::optional<std::string>> env,
            std::vector<std::string> args = {})
        : name(std::move(name)), binary(std::move(binary)), env(std::move(env)), args(std::move(args)) {}

    std::string name;
    std::filesystem::path binary;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    int runs = 0;
    std::unique_ptr<ProgramProcess> process;

    void start(const std::filesystem::path& dir) {
      ++runs;
      const std::string log = runs == 1 ? name + ".log" : fmt::format("{}.{}.log", name, runs);
      process = std::make_unique<ProgramProcess>(binary, env, dir / log, args);
    }
  };

  // The catalogue, then the first `nodes` nodes, then (once they have registered, so that no
  // later registration hands a family a shard of its own) the gateway.
  void start_all(int nodes) {
    failure_.clear();
    catalogue_.start(dir_);
    for (int i = 0; i < nodes; ++i) nodes_[i].start(dir_);
    for (int i = 0; i < nodes; ++i) {
      if (!await_registration(nodes_[i])) return;
    }
    gateway_.start(dir_);
    if (!gateway_serves(gateway())) failure_ = "the gateway did not start:\n" + gateway().log();
  }

  bool await_registration(Program& node) {
    ProgramProcess& process = *node.process;
    if (eventually([&] {
          return process.log().find("[ShardEngine] node registration succeeded") != std::string::npos ||
                 !process.running();
        }) &&
        process.running()) {
      return true;
    }
    failure_ = node.name + " did not register:\n" + process.log() + "\ncatalogue:\n" + catalogue_.process->log();
    return false;
  }

  std::filesystem::path dir_;
  Program catalogue_;
  std::vector<Program> nodes_;
  Program gateway_;
  std::string failure_;
};

}  // namespace zududor::e2e
