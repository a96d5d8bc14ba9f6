// What the modes of `shardnode` share: the data directory and binding a server.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "network/grpc_service/configured_server.h"
#include "util/program_error.h"
#include "util/socket_addr.h"

namespace zududor::network::shardnode {

// Creates the directory with its parents: "cannot create the data directory {}: {}".
std::expected<void, util::ProgramError> create_data_dir(const std::filesystem::path& dir);

// Binds `address` and starts serving under `limits`; the error names the server, the address
// and gRPC's text: "cannot bind the {what} on {address}".
std::expected<std::unique_ptr<grpc_service::RunningServer>, util::ProgramError> bind_server(
    grpc_service::ConfiguredServer& server, const util::SocketAddr& address, std::string_view what,
    const grpc_service::ServerLimits& limits);

}  // namespace zududor::network::shardnode
