// What the modes of `shardnode` share: the data directory and binding a server.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "network/grpc_service/configured_server.h"
#include "util/program_error.h"
#include "util/socket_addr.h"

namespace zududor::network::shardnode {

// Creates the directory with its parents: "cannot create the data directory {}: {}".
std::expected<void, util::ProgramError> create_data_dir(const std::filesystem::path& dir);

// An address to serve on, and what it is called in an error.
struct ListenAddress {
  util::SocketAddr address;
  std::string_view what;
};

// Binds every address (the server's listeners, in this order) and starts serving under
// `limits`; the error names the first address that cannot be bound and gRPC's text: "cannot
// bind the {what} on {address}".
std::expected<std::unique_ptr<grpc_service::RunningServer>, util::ProgramError> bind_server(
    grpc_service::ConfiguredServer& server, std::span<const ListenAddress> listens,
    const grpc_service::ServerLimits& limits);
inline std::expected<std::unique_ptr<grpc_service::RunningServer>, util::ProgramError> bind_server(
    grpc_service::ConfiguredServer& server, const util::SocketAddr& address, std::string_view what,
    const grpc_service::ServerLimits& limits) {
  const ListenAddress listen{address, what};
  return bind_server(server, std::span(&listen, 1), limits);
}

}  // namespace zududor::network::shardnode
