#include "network/shardnode/serving.h"

#include <fmt/format.h>

#include <system_error>

#include "util/text.h"

namespace zududor::network::shardnode {

std::expected<void, util::ProgramError> create_data_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return std::unexpected(util::ProgramError{
        fmt::format("cannot create the data directory {}: {}", text::debug_path(dir), error.message()), {}});
  }
  return {};
}

std::expected<std::unique_ptr<grpc_service::RunningServer>, util::ProgramError> bind_server(
    grpc_service::ConfiguredServer& server, const util::SocketAddr& address, std::string_view what,
    const grpc_service::ServerLimits& limits) {
  auto running = server.start(address.to_string(), limits);
  if (!running) {
    return std::unexpected(
        util::ProgramError{fmt::format("cannot bind the {} on {}", what, address.to_string()), {running.error()}});
  }
  return std::move(*running);
}

}  // namespace zududor::network::shardnode
