#include "network/gateway_service/node_client_pool.h"

#include <mutex>

#include <fmt/format.h>

#include "network/grpc_service/channel_pool.h"

namespace zududor::network::gateway_service {

std::string normalize_addr(std::string_view address) {
  if (address.starts_with("http://") || address.starts_with("https://")) return std::string(address);
  return fmt::format("http://{}", address);
}

grpc_service::RpcResult<grpc_service::ZududOrClient> NodeClientPool::client_for(const std::string& address) {
  {
    // This scope ends the shared lock before the exclusive one below: a shared_mutex cannot be
    // upgraded, and locking it again on the same thread could deadlock.
    std::shared_lock lock(mutex_);
    if (const auto it = clients_.find(address); it != clients_.end()) return it->second;
  }
  auto channel = grpc_service::channel_pool(address);
  if (!channel) {
    return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE,
                                   fmt::format("cannot connect to {}: {}", address, channel.error()));
  }
  grpc_service::ZududOrClient client =
      grpc_service::ZududOrClient(std::move(*channel), grpc_service::MessageLimits::unlimited()).with_call_streams();
  std::unique_lock lock(mutex_);
  // Stores a copy, so the client returned below stays usable even if another thread evicts the
  // entry at once.
  clients_.insert_or_assign(address, client);
  return client;
}

void NodeClientPool::evict(const std::string& address) {
  std::unique_lock lock(mutex_);
  clients_.erase(address);
}

bool NodeClientPool::contains(const std::string& address) const {
  std::shared_lock lock(mutex_);
  return clients_.contains(address);
}

std::size_t NodeClientPool::size() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

}  // namespace zududor::network::gateway_service
