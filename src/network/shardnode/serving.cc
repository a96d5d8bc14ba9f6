/*
 * Prepares the data directory and binds listeners, turning filesystem and gRPC failures into
 * errors that name the directory or address concerned.
 */
#include "network/shardnode/serving.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "util/text.h"

namespace zududor::network::shardnode {

std::expected<void, util::ProgramError> create_data_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  // A directory that already exists leaves `error` clear, so restarts pass.
  if (error) {
    return std::unexpected(util::ProgramError{
        fmt::format("cannot create the data directory {}: {}", text::debug_path(dir), error.message()), {}});
  }
  return {};
}

std::expected<std::unique_ptr<grpc_service::RunningServer>, util::ProgramError> bind_server(
    grpc_service::ConfiguredServer& server, std::span<const ListenAddress> listens,
    const grpc_service::ServerLimits& limits) {
  std::vector<std::string> addresses;
  for (const ListenAddress& listen : listens) addresses.push_back(listen.address.to_string());
  auto running = server.start(addresses, limits);
  if (running) return std::move(*running);
  // The server names the address it could not bind.
  std::size_t failed = 0;
  // Finds the failed address by comparing texts, so this wording must equal the server's. With two
  // addresses and an error naming the second, index 0 does not match and `failed` ends at 1; the
  // last address is also the fallback when none matches.
  while (failed + 1 < addresses.size() && running.error() != fmt::format("cannot serve on {}", addresses[failed])) {
    ++failed;
  }
  return std::unexpected(util::ProgramError{
      fmt::format("cannot bind the {} on {}", listens[failed].what, addresses[failed]), {running.error()}});
}

}  // namespace zududor::network::shardnode
