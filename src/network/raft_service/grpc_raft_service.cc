#include "network/raft_service/grpc_raft_service.h"

#include "network/raft_service/raft_messages.h"

namespace zududor::network::raft_service {

RequestVoteResponse serve_request_vote(const raft::RaftNode& node, const RequestVoteRequest& request) {
  return vote_resp_to_proto(node.request_vote(vote_req_from_proto(request)));
}

AppendEntriesResponse serve_append_entries(const raft::RaftNode& node, const AppendEntriesRequest& request) {
  return ae_resp_to_proto(node.append_entries(ae_req_from_proto(request)));
}

InstallSnapshotResponse serve_install_snapshot(const raft::RaftNode& node, const InstallSnapshotRequest& request) {
  InstallSnapshotResponse response;
  response.set_term(node.install_snapshot(snapshot_req_from_proto(request)).term);
  return response;
}

ReadIndexResponse serve_read_index(const raft::RaftNode& node, const ReadIndexRequest& request) {
  return read_resp_to_proto(node.serve_read_index(read_req_from_proto(request)));
}

grpc_service::RaftServiceServer GrpcRaftService::into_server(raft::RaftNode node) {
  return grpc_service::RaftServiceServer(std::make_shared<GrpcRaftService>(std::move(node)));
}

grpc_service::RpcResult<RequestVoteResponse> GrpcRaftService::request_vote(grpc_service::CallContext&,
                                                                           const RequestVoteRequest& request) {
  return serve_request_vote(node_, request);
}

grpc_service::RpcResult<AppendEntriesResponse> GrpcRaftService::append_entries(grpc_service::CallContext&,
                                                                               const AppendEntriesRequest& request) {
  return serve_append_entries(node_, request);
}

grpc_service::RpcResult<InstallSnapshotResponse> GrpcRaftService::install_snapshot(
    grpc_service::CallContext&, const InstallSnapshotRequest& request) {
  return serve_install_snapshot(node_, request);
}

grpc_service::RpcResult<ReadIndexResponse> GrpcRaftService::read_index(grpc_service::CallContext&,
                                                                       const ReadIndexRequest& request) {
  return serve_read_index(node_, request);
}

}  // namespace zududor::network::raft_service
