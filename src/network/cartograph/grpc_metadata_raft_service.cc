#include "network/cartograph/grpc_metadata_raft_service.h"

namespace zududor::network::cartograph {

grpc_service::MetadataRaftServiceServer GrpcMetadataRaftService::into_server(raft::RaftNode node) {
  return grpc_service::MetadataRaftServiceServer(std::make_shared<GrpcMetadataRaftService>(std::move(node)));
}

grpc_service::RpcResult<RequestVoteResponse> GrpcMetadataRaftService::request_vote(grpc_service::CallContext&,
                                                                                   const RequestVoteRequest& request) {
  const raft::RequestVoteResp answer = node_.request_vote(
      raft::RequestVoteReq{request.term(), request.candidate_id(), request.last_log_index(), request.last_log_term()});
  RequestVoteResponse response;
  response.set_term(answer.term);
  response.set_vote_granted(answer.vote_granted);
  return response;
}

grpc_service::RpcResult<AppendEntriesResponse> GrpcMetadataRaftService::append_entries(
    grpc_service::CallContext&, const AppendEntriesRequest& request) {
  raft::AppendEntriesReq append;
  append.term = request.term();
  append.leader_id = request.leader_id();
  append.prev_log_index = request.prev_log_index();
  append.prev_log_term = request.prev_log_term();
  append.leader_commit = request.leader_commit();
  append.entries.reserve(request.entries_size());
  for (const RaftEntry& entry : request.entries()) append.entries.push_back({entry.data(), entry.term(), entry.index()});
  const raft::AppendEntriesResp answer = node_.append_entries(std::move(append));
  AppendEntriesResponse response;
  response.set_term(answer.term);
  response.set_success(answer.success);
  response.set_conflict_term(answer.conflict_term);
  response.set_conflict_index(answer.conflict_index);
  return response;
}

grpc_service::RpcResult<InstallSnapshotResponse> GrpcMetadataRaftService::install_snapshot(
    grpc_service::CallContext&, const InstallSnapshotRequest& request) {
  const raft::InstallSnapshotResp answer = node_.install_snapshot(raft::InstallSnapshotReq{
      request.data(), request.term(), request.leader_id(), request.last_included_index(), request.last_included_term()});
  InstallSnapshotResponse response;
  response.set_term(answer.term);
  return response;
}

}  // namespace zududor::network::cartograph
