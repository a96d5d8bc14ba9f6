// GrpcShardRaftService: the Raft RPCs of every shard group a shard-mode node hosts. It keeps a
// registry from shard id to the group's RaftNode (the shard engine registers a group when it
// opens the shard and removes it when it closes it) and routes each request by its shard_id.
// A shard with no group here fails the call with NOT_FOUND "shard {} not hosted on this node".
//
// The registry's mutex is held only to look up, insert or remove one handle; a group is
// called, and a replaced or removed handle dropped, after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "network/grpc_service/raft_servers.h"
#include "raft/node.h"

namespace zududor::network::shard_raft_service {

class GrpcShardRaftService final : public grpc_service::RaftHandler {
 public:
  // Stores the handle under the shard id, replacing (and dropping) one stored before.
  void register_node(std::uint64_t shard_id, raft::RaftNode node);
  // Removes and drops the shard's handle; nothing when there is none.
  void unregister(std::uint64_t shard_id);
  // A copy of the shard's handle, or NOT_FOUND.
  grpc_service::RpcResult<raft::RaftNode> get_node(std::uint64_t shard_id) const;

  // The RaftService server over a registry shared with whoever registers the groups.
  static grpc_service::RaftServiceServer into_server(std::shared_ptr<GrpcShardRaftService> service);

  void request_vote(grpc_service::CallContext& call, const RequestVoteRequest& request,
                    grpc_service::UnaryCompletion<RequestVoteResponse> done) override;
  void append_entries(grpc_service::CallContext& call, const AppendEntriesRequest& request,
                      grpc_service::UnaryCompletion<AppendEntriesResponse> done) override;
  void install_snapshot(grpc_service::CallContext& call, const InstallSnapshotRequest& request,
                        grpc_service::UnaryCompletion<InstallSnapshotResponse> done) override;
  void read_index(grpc_service::CallContext& call, const ReadIndexRequest& request,
                  grpc_service::UnaryCompletion<ReadIndexResponse> done) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, raft::RaftNode> nodes_;  // guarded by mutex_
};

}  // namespace zududor::network::shard_raft_service
