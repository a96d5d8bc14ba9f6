// A stream message encoded from the core's request, without copying entry data, is the
// message protobuf itself would write: the followers parse it with the generated code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "network/raft_service/append_stream_encoding.h"
#include "network/raft_service/raft_messages.h"

namespace zududor::raft {
namespace {

using network::raft_service::ae_req_to_proto;
using network::raft_service::encode_append_stream_request;

// Flattens an encoded gRPC buffer so that it can be compared with, or parsed by, protobuf. Both
// tests send a core request through encode_append_stream_request and bytes_of; one sets the result
// against protobuf's own serialization, the other reads it after the request is gone. The slices
// are joined in order, so how the encoder divides the message among them does not matter.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string bytes;
  for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

TEST(AppendStreamEncodingTest, MatchesWhatProtobufWrites) {
  // 3 << 20 is 3145728 bytes, a length that takes four bytes as a varint.
  const std::string large(3 << 20, 'v');
  struct Case {
    const char* name;
    std::uint64_t sequence;
    AppendEntriesReq request;
    std::uint64_t shard_id;
  };
  // The numbers around 1 << 33 do not fit in 32 bits, and UINT64_MAX needs a full ten-byte varint,
  // so a value narrowed on the way would show.
  const std::vector<Case> cases = {
      {"every field zero", 0, AppendEntriesReq{}, 0},
      {"one small entry", 1, AppendEntriesReq{{LogEntry{"a", 1, 1}}, 1, 2, 0, 0, 0}, 7},
      {"an empty entry among others, large numbers", 1ull << 40,
       AppendEntriesReq{{LogEntry{"x", 300, 1ull << 33}, LogEntry{"", 300, (1ull << 33) + 1}, LogEntry{"yz", 301, 5}},
                        301,
                        3,
                        (1ull << 33) - 1,
                        299,
                        1ull << 32,
                        1ull << 31},
       UINT64_MAX},
      {"an entry of megabytes", 9,
       AppendEntriesReq{{LogEntry{large, 2, 10}, LogEntry{"tail", 2, 11}}, 2, 1, 9, 2, 9, 4}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppendEntriesStreamRequest expected;
    expected.set_sequence(c.sequence);
    *expected.mutable_request() = ae_req_to_proto(c.request, c.shard_id);
    const std::string encoded = bytes_of(encode_append_stream_request(c.sequence, c.request, c.shard_id));
    // Stricter than comparing parsed messages: field order and the treatment of zero fields must
    // match as well.
    EXPECT_EQ(encoded, expected.SerializeAsString());
    AppendEntriesStreamRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(encoded));
    EXPECT_EQ(network::raft_service::ae_req_from_proto(parsed.request()).entries, c.request.entries);
  }
}

// The buffer holds the entries' data, not a copy: it outlives the request it was made from.
TEST(AppendStreamEncodingTest, TheBufferKeepsTheEntriesDataAlive) {
  // Declared outside the block so that the request and its strings are destroyed before the buffer
  // is read.
  grpc::ByteBuffer buffer;
  {
    // Too long for the inline storage of a string or a slice, so the data lies on the heap and
    // something must keep it alive.
    AppendEntriesReq request{{LogEntry{std::string(100000, 'q'), 1, 1}}, 1, 1, 0, 0, 0};
    buffer = encode_append_stream_request(5, request, 2);
  }
  AppendEntriesStreamRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes_of(buffer)));
  ASSERT_EQ(parsed.request().entries_size(), 1);
  EXPECT_EQ(parsed.request().entries(0).data(), std::string(100000, 'q'));
}

}  // namespace
}  // namespace zududor::raft
