#include "network/raft_service/append_stream_encoding.h"

#include <string>
#include <vector>

#include <grpcpp/support/slice.h>

#include "util/coding.h"

namespace zududor::network::raft_service {
namespace {

// Protobuf wire types.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kLengthDelimited = 2;

constexpr std::uint32_t tag(std::uint32_t field, std::uint32_t wire_type) { return field << 3 | wire_type; }

// The bytes of a varint field; proto3 leaves a zero out.
std::size_t varint_field_size(std::uint64_t value) {
  return value == 0 ? 0 : 1 + static_cast<std::size_t>(coding::varint_length(value));
}
void put_varint_field(std::string& out, std::uint32_t field, std::uint64_t value) {
  if (value == 0) return;
  coding::put_varint32(out, tag(field, kVarint));
  coding::put_varint64(out, value);
}

// A length-delimited field's bytes around a body of `length`.
std::size_t delimited_field_size(std::size_t length) {
  return 1 + static_cast<std::size_t>(coding::varint_length(length)) + length;
}
void put_delimited_header(std::string& out, std::uint32_t field, std::size_t length) {
  coding::put_varint32(out, tag(field, kLengthDelimited));
  coding::put_varint64(out, length);
}

// RaftEntry: term 1, index 2, data 3 (entry_type 4 is always 0).
std::size_t entry_size(const raft::LogEntry& entry) {
  return varint_field_size(entry.term) + varint_field_size(entry.index) +
         (entry.data.empty() ? 0 : delimited_field_size(entry.data.size()));
}

// A slice of the entry's data that keeps the data alive until gRPC lets it go.
grpc::Slice shared_slice(const raft::EntryData& data) {
  auto* holder = new raft::EntryData(data);
  return grpc::Slice(
      const_cast<char*>(holder->view().data()), holder->size(),
      [](void* held) { delete static_cast<raft::EntryData*>(held); }, holder);
}

}  // namespace

grpc::ByteBuffer encode_append_stream_request(std::uint64_t sequence, const raft::AppendEntriesReq& request,
                                              std::uint64_t shard_id) {
  // AppendEntriesRequest: term 1, leader_id 2, prev_log_index 3, prev_log_term 4, entries 5,
  // leader_commit 6, shard_id 7, compaction_floor 8.
  std::size_t body = varint_field_size(request.term) + varint_field_size(request.leader_id) +
                     varint_field_size(request.prev_log_index) + varint_field_size(request.prev_log_term) +
                     varint_field_size(request.leader_commit) + varint_field_size(shard_id) +
                     varint_field_size(request.compaction_floor);
  for (const raft::LogEntry& entry : request.entries) body += delimited_field_size(entry_size(entry));

  std::vector<grpc::Slice> slices;
  slices.reserve(2 * request.entries.size() + 2);
  std::string head;  // the bytes since the last entry's data
  // AppendEntriesStreamRequest: sequence 1, request 2.
  put_varint_field(head, 1, sequence);
  put_delimited_header(head, 2, body);
  put_varint_field(head, 1, request.term);
  put_varint_field(head, 2, request.leader_id);
  put_varint_field(head, 3, request.prev_log_index);
  put_varint_field(head, 4, request.prev_log_term);
  for (const raft::LogEntry& entry : request.entries) {
    put_delimited_header(head, 5, entry_size(entry));
    put_varint_field(head, 1, entry.term);
    put_varint_field(head, 2, entry.index);
    if (entry.data.empty()) continue;
    put_delimited_header(head, 3, entry.data.size());
    slices.emplace_back(head.data(), head.size());
    head.clear();
    slices.push_back(shared_slice(entry.data));
  }
  put_varint_field(head, 6, request.leader_commit);
  put_varint_field(head, 7, shard_id);
  put_varint_field(head, 8, request.compaction_floor);
  if (!head.empty()) slices.emplace_back(head.data(), head.size());
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace zududor::network::raft_service
