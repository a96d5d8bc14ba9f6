/*
 * Serves the catalogue group's Raft calls by passing each request, together with the RaftNode held
 * since construction, to the matching raft_service helper.
 */
#include "network/cartograph/grpc_metadata_raft_service.h"

#include "network/raft_service/grpc_raft_service.h"

namespace zududor::network::cartograph {

grpc_service::MetadataRaftServiceServer GrpcMetadataRaftService::into_server(raft::RaftNode node) {
  // The node is taken by value and moved on, so the service keeps it for its whole life.
  return grpc_service::MetadataRaftServiceServer(std::make_shared<GrpcMetadataRaftService>(std::move(node)));
}

// Ownership of `done` goes to the helper, and the answer travels only through it: this method
// returns nothing and must not touch `done` after the move. The two methods below keep the same
// rule.
void GrpcMetadataRaftService::request_vote(grpc_service::CallContext&, const RequestVoteRequest& request,
                                    grpc_service::UnaryCompletion<RequestVoteResponse> done) {
  raft_service::serve_request_vote(node_, request, std::move(done));
}

void GrpcMetadataRaftService::append_entries(grpc_service::CallContext&, const AppendEntriesRequest& request,
                                    grpc_service::UnaryCompletion<AppendEntriesResponse> done) {
  raft_service::serve_append_entries(node_, request, std::move(done));
}

void GrpcMetadataRaftService::install_snapshot(grpc_service::CallContext&, const InstallSnapshotRequest& request,
                                    grpc_service::UnaryCompletion<InstallSnapshotResponse> done) {
  raft_service::serve_install_snapshot(node_, request, std::move(done));
}

}  // namespace zududor::network::cartograph
