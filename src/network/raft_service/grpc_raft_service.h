// GrpcRaftService: the Raft RPCs of one group (a storage node's data group in cluster mode)
// served over its RaftNode handle. Each call hands the request to the group's core, whose
// answer completes the call from the core's thread; a group whose core has ended answers with
// the default replies (term 0, refused), never with an error status.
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

  void request_vote(grpc_service::CallContext& call, const RequestVoteRequest& request,
                    grpc_service::UnaryCompletion<RequestVoteResponse> done) override;
  void append_entries(grpc_service::CallContext& call, const AppendEntriesRequest& request,
                      grpc_service::UnaryCompletion<AppendEntriesResponse> done) override;
  void install_snapshot(grpc_service::CallContext& call, const InstallSnapshotRequest& request,
                        grpc_service::UnaryCompletion<InstallSnapshotResponse> done) override;
  void read_index(grpc_service::CallContext& call, const ReadIndexRequest& request,
                  grpc_service::UnaryCompletion<ReadIndexResponse> done) override;

 private:
  raft::RaftNode node_;
};

// The operations on a group's handle, shared by the Raft services: each hands the request to
// the group and completes `done` with its answer.
void serve_request_vote(const raft::RaftNode& node, const RequestVoteRequest& request,
                        grpc_service::UnaryCompletion<RequestVoteResponse> done);
void serve_append_entries(const raft::RaftNode& node, const AppendEntriesRequest& request,
                          grpc_service::UnaryCompletion<AppendEntriesResponse> done);
void serve_install_snapshot(const raft::RaftNode& node, const InstallSnapshotRequest& request,
                            grpc_service::UnaryCompletion<InstallSnapshotResponse> done);
void serve_read_index(const raft::RaftNode& node, const ReadIndexRequest& request,
                      grpc_service::UnaryCompletion<ReadIndexResponse> done);

}  // namespace zududor::network::raft_service
