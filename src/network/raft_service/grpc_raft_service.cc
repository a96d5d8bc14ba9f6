/*
 * Turns each incoming Raft RPC into a request to the group's RaftNode, and the node's answer into
 * the reply message. The class's handlers only add their own node_ and pass on to the free serve_
 * functions, which do the conversion both ways. None of them waits for the answer: `done` moves
 * into the continuation given to the node and completes the call when that runs, possibly after
 * the handler has returned.
 */
#include "network/raft_service/grpc_raft_service.h"

#include "network/raft_service/raft_messages.h"

namespace zududor::network::raft_service {

using grpc_service::CallContext;
using grpc_service::UnaryCompletion;

void serve_request_vote(const raft::RaftNode& node, const RequestVoteRequest& request,
                        UnaryCompletion<RequestVoteResponse> done) {
  // The request is converted here and now, so the continuation owns `done` and keeps no reference
  // to `request`.
  node.request_vote_then(vote_req_from_proto(request), [done = std::move(done)](raft::RequestVoteResp answer) mutable {
    done(vote_resp_to_proto(answer));
  });
}

void serve_append_entries(const raft::RaftNode& node, const AppendEntriesRequest& request,
                          UnaryCompletion<AppendEntriesResponse> done) {
  node.append_entries_then(ae_req_from_proto(request), [done = std::move(done)](raft::AppendEntriesResp answer) mutable {
    done(ae_resp_to_proto(answer));
  });
}

void serve_install_snapshot(const raft::RaftNode& node, const InstallSnapshotRequest& request,
                            UnaryCompletion<InstallSnapshotResponse> done) {
  node.install_snapshot_then(snapshot_req_from_proto(request),
                             [done = std::move(done)](raft::InstallSnapshotResp answer) mutable {
                               // The term is the only field filled in: the sender can see a newer
                               // term from it, but nothing here says whether the snapshot was
                               // installed.
                               InstallSnapshotResponse response;
                               response.set_term(answer.term);
                               done(std::move(response));
                             });
}

void serve_read_index(const raft::RaftNode& node, const ReadIndexRequest& request,
                      UnaryCompletion<ReadIndexResponse> done) {
  node.serve_read_index_then(read_req_from_proto(request), [done = std::move(done)](raft::ReadIndexResp answer) mutable {
    // A refused read travels in the response's error field, not as a call status, so the caller
    // must look there before using the index.
    done(read_resp_to_proto(answer));
  });
}

grpc_service::RaftServiceServer GrpcRaftService::into_server(raft::RaftNode node) {
  return grpc_service::RaftServiceServer(std::make_shared<GrpcRaftService>(std::move(node)));
}

void GrpcRaftService::request_vote(CallContext&, const RequestVoteRequest& request,
                                   UnaryCompletion<RequestVoteResponse> done) {
  serve_request_vote(node_, request, std::move(done));
}

void GrpcRaftService::append_entries(CallContext&, const AppendEntriesRequest& request,
                                     UnaryCompletion<AppendEntriesResponse> done) {
  serve_append_entries(node_, request, std::move(done));
}

void GrpcRaftService::install_snapshot(CallContext&, const InstallSnapshotRequest& request,
                                       UnaryCompletion<InstallSnapshotResponse> done) {
  serve_install_snapshot(node_, request, std::move(done));
}

void GrpcRaftService::read_index(CallContext&, const ReadIndexRequest& request,
                                 UnaryCompletion<ReadIndexResponse> done) {
  serve_read_index(node_, request, std::move(done));
}

}  // namespace zududor::network::raft_service
