/*
 * Incoming Raft calls are routed to one of several groups by shard id. Each RPC method fetches its
 * own handle through get_node, which locks the registry briefly, and then passes the request and
 * its completion to the shared serve functions with no lock held. Registration can therefore
 * change while calls are running.
 */
#include "network/shard_raft_service/grpc_shard_raft_service.h"

#include <fmt/format.h>

#include <optional>

#include "network/raft_service/grpc_raft_service.h"

namespace zududor::network::shard_raft_service {

void GrpcShardRaftService::register_node(std::uint64_t shard_id, raft::RaftNode node) {
  std::optional<raft::RaftNode> replaced;
  std::lock_guard lock(mutex_);
  if (auto it = nodes_.find(shard_id); it != nodes_.end()) {
    replaced = std::move(it->second);
    it->second = std::move(node);
  } else {
    nodes_.emplace(shard_id, std::move(node));
  }
  // `replaced` goes after the lock (declared before it): the last handle of a group closes it.
}

void GrpcShardRaftService::unregister(std::uint64_t shard_id) {
  // As in register_node, this is declared before the lock so that it is destroyed after it.
  // Closing a group may take time and must not hold up lookups for other shards.
  std::optional<raft::RaftNode> removed;
  std::lock_guard lock(mutex_);
  if (auto it = nodes_.find(shard_id); it != nodes_.end()) {
    removed = std::move(it->second);
    nodes_.erase(it);
  }
}

// The clone is made under the lock, so the caller's handle stays usable even if the shard is
// unregistered or replaced straight afterwards.
grpc_service::RpcResult<raft::RaftNode> GrpcShardRaftService::get_node(std::uint64_t shard_id) const {
  std::lock_guard lock(mutex_);
  if (const auto it = nodes_.find(shard_id); it != nodes_.end()) return it->second.clone();
  return grpc_service::rpc_error(grpc::StatusCode::NOT_FOUND, fmt::format("shard {} not hosted on this node", shard_id));
}

grpc_service::RaftServiceServer GrpcShardRaftService::into_server(std::shared_ptr<GrpcShardRaftService> service) {
  return grpc_service::RaftServiceServer(std::move(service));
}

void GrpcShardRaftService::request_vote(grpc_service::CallContext&, const RequestVoteRequest& request,
                                 grpc_service::UnaryCompletion<RequestVoteResponse> done) {
  auto node = get_node(request.shard_id());
  // The completion is called here with the error and the method returns, so it is not also handed
  // to the serve function. The other three RPCs follow the same pattern.
  if (!node) return done(std::unexpected(node.error()));
  raft_service::serve_request_vote(*node, request, std::move(done));
}

void GrpcShardRaftService::append_entries(grpc_service::CallContext&, const AppendEntriesRequest& request,
                                 grpc_service::UnaryCompletion<AppendEntriesResponse> done) {
  auto node = get_node(request.shard_id());
  if (!node) return done(std::unexpected(node.error()));
  raft_service::serve_append_entries(*node, request, std::move(done));
}

void GrpcShardRaftService::install_snapshot(grpc_service::CallContext&, const InstallSnapshotRequest& request,
                                 grpc_service::UnaryCompletion<InstallSnapshotResponse> done) {
  auto node = get_node(request.shard_id());
  if (!node) return done(std::unexpected(node.error()));
  raft_service::serve_install_snapshot(*node, request, std::move(done));
}

void GrpcShardRaftService::read_index(grpc_service::CallContext&, const ReadIndexRequest& request,
                                 grpc_service::UnaryCompletion<ReadIndexResponse> done) {
  auto node = get_node(request.shard_id());
  if (!node) return done(std::unexpected(node.error()));
  raft_service::serve_read_index(*node, request, std::move(done));
}

}  // namespace zududor::network::shard_raft_service
