// GrpcRaftService: the Raft RPCs of one group (a storage node's data group in cluster mode)
// served over its RaftNode handle. Each call hands the request to the group's core and waits
// for the answer; a group whose core has ended answers with the default replies (term 0,
// refused), never with an error status.
#pragma once

#include <memory>

#include "network/grpc_service/raft_servers.h"
#include "raft/node.h"

namespace zududor::network::raft_service {

class GrpcRaftService final : public grpc_service::RaftHandler {
 public:
  explicit GrpcRaftService(raft::RaftNode node) : node_(std::move(node)) {}

  // The RaftService server over this service, with the Raft servers' limits.
  static grpc_service::RaftServiceServer into_server(raft::RaftNode node);

  grpc_service::RpcResult<RequestVoteResponse> request_vote(grpc_service::CallContext& call,
                                                            const RequestVoteRequest& request) override;
  grpc_service::RpcResult<AppendEntriesResponse> append_entries(grpc_service::CallContext& call,
                                                                const AppendEntriesRequest& request) override;
  grpc_service::RpcResult<InstallSnapshotResponse> install_snapshot(grpc_service::CallContext& call,
                                                                    const InstallSnapshotRequest& request) override;
  grpc_service::RpcResult<ReadIndexResponse> read_index(grpc_service::CallContext& call,
                                                        const ReadIndexRequest& request) override;

 private:
  raft::RaftNode node_;
};

// The operations on a group's handle, shared by the Raft services.
RequestVoteResponse serve_request_vote(const raft::RaftNode& node, const RequestVoteRequest& request);
AppendEntriesResponse serve_append_entries(const raft::RaftNode& node, const AppendEntriesRequest& request);
InstallSnapshotResponse serve_install_snapshot(const raft::RaftNode& node, const InstallSnapshotRequest& request);
ReadIndexResponse serve_read_index(const raft::RaftNode& node, const ReadIndexRequest& request);

}  // namespace zududor::network::raft_service
