// The encoding of one AppendEntriesStreamRequest straight from the core's request, as the bytes
// of the protobuf message would be, but without copying any entry's data: the buffer's slices
// point into the entries' shared data and hold it until gRPC has sent them. A leader sends the
// same entries of megabytes to every follower, from its group's core thread.
#pragma once

#include <cstdint>

#include <grpcpp/support/byte_buffer.h>

#include "raft/messages.h"

namespace zududor::network::raft_service {

// `request` as the AppendEntriesRequest of a stream message numbered `sequence`, stamped with
// `shard_id` (the fields ae_req_to_proto sets, in the order protobuf writes them).
grpc::ByteBuffer encode_append_stream_request(std::uint64_t sequence, const raft::AppendEntriesReq& request,
                                              std::uint64_t shard_id);

}  // namespace zududor::network::raft_service
