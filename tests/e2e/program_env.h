// What tests that start the built programs share: where the programs are, the loopback address
// of a port, and an environment cleaned of the settings that would change where a program
// listens, logs or finds its peers.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zududor::e2e {

inline const std::filesystem::path kCartograph = std::filesystem::path(ZUDUDOR_BINARY_DIR) / "cartograph";
inline const std::filesystem::path kShardnode = std::filesystem::path(ZUDUDOR_BINARY_DIR) / "shardnode";
inline const std::filesystem::path kGateway = std::filesystem::path(ZUDUDOR_BINARY_DIR) / "gateway";
inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string loopback(int port) { return fmt::format("127.0.0.1:{}", port); }

// Settings of a program: a value sets a variable, nullopt removes it.
using ProgramEnv = std::map<std::string, std::optional<std::string>>;

// `env` with the settings of the test's own environment that would change where a program
// listens, logs or finds its peers, or which callers it admits, removed; metrics on a port of their own, logs at info.
inline ProgramEnv clean_env(ProgramEnv env) {
  for (const char* name : {"META_SERVER", "DATA_NODE_ID", "DATA_ADDR", "RAFT_ADDR", "DATA_ADVERTISE_ADDR",
                           "RAFT_ADVERTISE_ADDR", "RAFT_NODE_ID", "RAFT_PEERS", "META_NODE_ID", "META_PEERS", "META_ADDR", "META_DATA_DIR", "LOG_DIR", "GATEWAY_META",
                           "META_INITIAL_NODES",
                           "GATEWAY_ADDR", "GATEWAY_MGMT_ADDR", "GATEWAY_REDIS_ADDR", "GATEWAY_JWT_SECRET",
                           "GATEWAY_USERS", "GATEWAY_UI_DIR", "ZUDUDOR_GRPC_MAX_CONNECTIONS",
                           "ZUDUDOR_GRPC_IDLE_TIMEOUT", "ZUDUDOR_GRPC_MAX_REQUEST_BYTES",
                           "ZUDUDOR_GRPC_BUFFER_BYTES", "ZUDUDOR_CLUSTER_SECRET"}) {
    env.emplace(name, std::nullopt);
  }
  env.emplace("METRICS_ADDR", "127.0.0.1:0");
  env.emplace("ZUDUDOR_LOG", "info");
  return env;
}

}  // namespace zududor::e2e
