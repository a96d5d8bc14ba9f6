// GrpcMetadataRaftService: the Raft RPCs of the catalogue group ("zududor.MetadataRaftService")
// served over the group's RaftNode. Each call hands the request to the group's core, whose
// answer completes the call; shard_id is not looked at (one catalogue group per process) and
// entry_type is dropped. A group whose core has ended answers with the default replies
// (term 0, refused), never with an error status.
#pragma once

#include "network/grpc_service/raft_servers.h"
#include "raft/node.h"

namespace zududor::network::cartograph {

class GrpcMetadataRaftService final : public grpc_service::RaftHandler {
 public:
  explicit GrpcMetadataRaftService(raft::RaftNode node) : node_(std::move(node)) {}

  // The MetadataRaftService server over a new service, with the Raft servers' limits.
  static grpc_service::MetadataRaftServiceServer into_server(raft::RaftNode node);

  void request_vote(grpc_service::CallContext& call, const RequestVoteRequest& request,
                    grpc_service::UnaryCompletion<RequestVoteResponse> done) override;
  void append_entries(grpc_service::CallContext& call, const AppendEntriesRequest& request,
                      grpc_service::UnaryCompletion<AppendEntriesResponse> done) override;
  void install_snapshot(grpc_service::CallContext& call, const InstallSnapshotRequest& request,
                        grpc_service::UnaryCompletion<InstallSnapshotResponse> done) override;

 private:
  raft::RaftNode node_;
};

}  // namespace zududor::network::cartograph
