// Conversions between the core's Raft requests and answers and their wire messages.
#pragma once

#include <cstdint>

#include "raft/messages.h"
#include "zududor.pb.h"

namespace zududor::network::raft_service {

// The wire message of an AppendEntries, stamped with `shard_id`; the entries' data is copied
// and every RaftEntry has entry_type 0. (A replication stream encodes its messages without
// copying the data: append_stream_encoding.h.)
AppendEntriesRequest ae_req_to_proto(raft::AppendEntriesReq request, std::uint64_t shard_id);
RequestVoteRequest vote_req_to_proto(const raft::RequestVoteReq& request, std::uint64_t shard_id);

// What a receiving member hands its group (shard_id only routes; entry_type is dropped).
raft::AppendEntriesReq ae_req_from_proto(const AppendEntriesRequest& request);
raft::RequestVoteReq vote_req_from_proto(const RequestVoteRequest& request);
raft::InstallSnapshotReq snapshot_req_from_proto(const InstallSnapshotRequest& request);

AppendEntriesResponse ae_resp_to_proto(const raft::AppendEntriesResp& response);
RequestVoteResponse vote_resp_to_proto(const raft::RequestVoteResp& response);
raft::AppendEntriesResp ae_resp_from_proto(const AppendEntriesResponse& response);
raft::RequestVoteResp vote_resp_from_proto(const RequestVoteResponse& response);

ReadIndexRequest read_req_to_proto(const raft::ReadIndexReq& request, std::uint64_t shard_id);
raft::ReadIndexReq read_req_from_proto(const ReadIndexRequest& request);
ReadIndexResponse read_resp_to_proto(const raft::ReadIndexResp& response);
raft::ReadIndexResp read_resp_from_proto(const ReadIndexResponse& response);

}  // namespace zududor::network::raft_service
