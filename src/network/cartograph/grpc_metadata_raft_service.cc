#include "network/cartograph/grpc_metadata_raft_service.h"

#include "network/raft_service/grpc_raft_service.h"

namespace zududor::network::cartograph {

grpc_service::MetadataRaftServiceServer GrpcMetadataRaftService::into_server(raft::RaftNode node) {
  return grpc_service::MetadataRaftServiceServer(std::make_shared<GrpcMetadataRaftService>(std::move(node)));
}

grpc_service::RpcResult<RequestVoteResponse> GrpcMetadataRaftService::request_vote(grpc_service::CallContext&,
                                                                                   const RequestVoteRequest& request) {
  return raft_service::serve_request_vote(node_, request);
}

grpc_service::RpcResult<AppendEntriesResponse> GrpcMetadataRaftService::append_entries(
    grpc_service::CallContext&, const AppendEntriesRequest& request) {
  return raft_service::serve_append_entries(node_, request);
}

grpc_service::RpcResult<InstallSnapshotResponse> GrpcMetadataRaftService::install_snapshot(
    grpc_service::CallContext&, const InstallSnapshotRequest& request) {
  return raft_service::serve_install_snapshot(node_, request);
}

}  // namespace zududor::network::cartograph
