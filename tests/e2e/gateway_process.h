// A `gateway` program started from the built binary for end-to-end tests: it follows the
// catalogue at `meta`, with its gRPC, management and Redis endpoints on loopback ports.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "program_env.h"
#include "program_process.h"

namespace zududor::e2e {

struct GatewayPorts {
  int grpc = free_port();
  int rest = free_port();
  int redis = free_port();
};

// The environment of a gateway following the catalogue at `meta` on `ports`; `env` adds
// settings (GATEWAY_JWT_SECRET, GATEWAY_USERS).
inline std::map<std::string, std::optional<std::string>> gateway_env(
    const std::string& meta, const GatewayPorts& ports, std::map<std::string, std::optional<std::string>> env = {}) {
  env.merge(std::map<std::string, std::optional<std::string>>{{"GATEWAY_META", meta},
                                                              {"GATEWAY_ADDR", loopback(ports.grpc)},
                                                              {"GATEWAY_MGMT_ADDR", loopback(ports.rest)},
                                                              {"GATEWAY_REDIS_ADDR", loopback(ports.redis)}});
  return clean_env(std::move(env));
}

// Starts the gateway, logging to `log`; `env` adds settings (GATEWAY_JWT_SECRET, GATEWAY_USERS).
inline std::unique_ptr<ProgramProcess> start_gateway(const std::string& meta, const GatewayPorts& ports,
                                                     const std::filesystem::path& log,
                                                     std::map<std::string, std::optional<std::string>> env = {}) {
  return std::make_unique<ProgramProcess>(kGateway, gateway_env(meta, ports, std::move(env)), log);
}

// Whether the gateway came to serve gRPC; false as soon as it ends without.
inline bool gateway_serves(ProgramProcess& gateway) {
  return eventually([&] {
           return gateway.log().find("Gateway gRPC server listening on") != std::string::npos || !gateway.running();
         }) &&
         gateway.running();
}

}  // namespace zududor::e2e
