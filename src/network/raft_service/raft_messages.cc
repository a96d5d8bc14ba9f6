/*
 * Copies Raft requests and answers field by field between the core's structs and their protobuf
 * messages. A sender converts its request to the wire and the answer back; the receiver does the
 * reverse. Nothing is checked on the way, so odd values reach the core as they came. Several
 * converters fill a struct by position, so a member added or moved in the core's structs must be
 * followed here.
 */
#include "network/raft_service/raft_messages.h"

namespace zududor::network::raft_service {

AppendEntriesRequest ae_req_to_proto(raft::AppendEntriesReq request, std::uint64_t shard_id) {
  AppendEntriesRequest proto;
  proto.set_term(request.term);
  proto.set_leader_id(request.leader_id);
  proto.set_prev_log_index(request.prev_log_index);
  proto.set_prev_log_term(request.prev_log_term);
  proto.set_leader_commit(request.leader_commit);
  proto.set_compaction_floor(request.compaction_floor);
  proto.set_shard_id(shard_id);
  // Only sizes the list once for the entries added below; the count must fit an int, protobuf's
  // size type.
  proto.mutable_entries()->Reserve(static_cast<int>(request.entries.size()));
  for (raft::LogEntry& entry : request.entries) {
    RaftEntry* wire = proto.add_entries();
    wire->set_term(entry.term);
    wire->set_index(entry.index);
    // The protobuf field owns its bytes, while the entry's data is shared, so each entry costs a
    // full copy here.
    wire->set_data(entry.data.copy());
    // Zero is the proto3 default and takes no bytes on the wire, which matches the stream
    // encoding, where the field is left out.
    wire->set_entry_type(0);
  }
  return proto;
}

RequestVoteRequest vote_req_to_proto(const raft::RequestVoteReq& request, std::uint64_t shard_id) {
  RequestVoteRequest proto;
  proto.set_term(request.term);
  proto.set_candidate_id(request.candidate_id);
  proto.set_last_log_index(request.last_log_index);
  proto.set_last_log_term(request.last_log_term);
  proto.set_shard_id(shard_id);
  // If this were not set, the receiver would read false and treat a pre-vote as a real vote
  // request.
  proto.set_pre_vote(request.pre_vote);
  return proto;
}

raft::AppendEntriesReq ae_req_from_proto(const AppendEntriesRequest& request) {
  raft::AppendEntriesReq converted;
  converted.term = request.term();
  converted.leader_id = request.leader_id();
  converted.prev_log_index = request.prev_log_index();
  converted.prev_log_term = request.prev_log_term();
  converted.leader_commit = request.leader_commit();
  converted.compaction_floor = request.compaction_floor();
  converted.entries.reserve(static_cast<std::size_t>(request.entries_size()));
  for (const RaftEntry& entry : request.entries()) {
    // LogEntry takes data, term, index, while the wire has term, index, data. Term and index are
    // both plain integers, so swapping them would still compile.
    converted.entries.push_back(raft::LogEntry{std::string(entry.data()), entry.term(), entry.index()});
  }
  return converted;
}

raft::RequestVoteReq vote_req_from_proto(const RequestVoteRequest& request) {
  return raft::RequestVoteReq{request.term(), request.candidate_id(), request.last_log_index(), request.last_log_term(),
                              request.pre_vote()};
}

raft::InstallSnapshotReq snapshot_req_from_proto(const InstallSnapshotRequest& request) {
  // The snapshot bytes come first in the struct; the numbers after them must keep the order term,
  // leader, last index, last term.
  return raft::InstallSnapshotReq{request.data(), request.term(), request.leader_id(), request.last_included_index(),
                                  request.last_included_term()};
}

AppendEntriesResponse ae_resp_to_proto(const raft::AppendEntriesResp& response) {
  AppendEntriesResponse proto;
  proto.set_term(response.term);
  proto.set_success(response.success);
  // The conflict fields are copied whatever `success` says; it is for the core to decide when they
  // count.
  proto.set_conflict_term(response.conflict_term);
  proto.set_conflict_index(response.conflict_index);
  return proto;
}

RequestVoteResponse vote_resp_to_proto(const raft::RequestVoteResp& response) {
  RequestVoteResponse proto;
  proto.set_term(response.term);
  proto.set_vote_granted(response.vote_granted);
  return proto;
}

raft::AppendEntriesResp ae_resp_from_proto(const AppendEntriesResponse& response) {
  // The order is the struct's, with `success` last, not the order in which ae_resp_to_proto sets
  // the fields. Exchanging the two conflict values would compile and mislead the leader's search
  // for the matching entry.
  return raft::AppendEntriesResp{response.term(), response.conflict_term(), response.conflict_index(),
                                 response.success()};
}

raft::RequestVoteResp vote_resp_from_proto(const RequestVoteResponse& response) {
  return raft::RequestVoteResp{response.term(), response.vote_granted()};
}

ReadIndexRequest read_req_to_proto(const raft::ReadIndexReq& request, std::uint64_t shard_id) {
  ReadIndexRequest proto;
  proto.set_shard_id(shard_id);
  proto.set_from(request.from);
  return proto;
}

raft::ReadIndexReq read_req_from_proto(const ReadIndexRequest& request) { return raft::ReadIndexReq{request.from()}; }

ReadIndexResponse read_resp_to_proto(const raft::ReadIndexResp& response) {
  ReadIndexResponse proto;
  proto.set_read_index(response.read_index);
  proto.set_error(response.error);
  return proto;
}

raft::ReadIndexResp read_resp_from_proto(const ReadIndexResponse& response) {
  // The error is passed on unjudged: a call that succeeded may still carry one, so the core has to
  // check it before it relies on read_index.
  return raft::ReadIndexResp{response.read_index(), response.error()};
}

}  // namespace zududor::network::raft_service
