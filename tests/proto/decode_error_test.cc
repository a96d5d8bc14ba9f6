// The refusal texts of malformed messages: every description, the location path innermost
// first, and the depth budget of skipped groups at each nesting level.
#include <gtest/gtest.h>

#include "network/grpc_service/codec.h"
#include "util/coding.h"
#include "wire_bytes.h"

namespace zududor::network::grpc_service {
namespace {

using testing::bytes_from_hex;
using testing::new_message;

// Turns every outcome into text, so that one string comparison covers them all. An unknown type
// name or an unexpected success shows up as a readable mismatch.
std::string decode_failure(std::string_view type, std::string_view bytes) {
  auto message = new_message(type);
  if (!message) return "no such message type";
  auto decoded = decode_into(bytes, *message);
  return decoded ? "decoded" : decoded.error().to_string();
}

// One row of the table: the message to decode into, its wire bytes in hex, and the expected
// refusal. The text lists Message.field pairs from the innermost outwards, then the reason.
struct ErrorCase {
  const char* type;
  const char* hex;
  const char* text;  // after "failed to decode Protobuf message: "
};

// A key byte is the field number times 8 plus the wire type: 0 varint, 1 64-bit, 2
// length-delimited, 3 and 4 group start and end, 5 32-bit. In "2a 03 0a 01 05", 2a is field 5 with
// 3 bytes of content, and inside it 0a gives field 1, a varint field, as length-delimited. The
// error therefore names RaftEntry.term first and AppendEntriesRequest.entries second. The key "80
// 80 80 80 10" is 16 shifted left by 28 bits, 4294967296, one more than 32 bits hold.
const ErrorCase kCases[] = {
    // Keys: no location pair from the message they are read in.
    {"GetRequest", "00", "invalid tag value: 0"},
    {"PingRequest", "00", "invalid tag value: 0"},
    {"RequestVoteRequest", "0f", "invalid wire type value: 7"},
    {"RequestVoteRequest", "0e", "invalid wire type value: 6"},
    {"GetRequest", "80", "invalid varint"},
    {"GetRequest", "80 80 80 80 10", "invalid key value: 4294967296"},
    {"GetRequest", "ff ff ff ff ff ff ff ff ff 01", "invalid key value: 18446744073709551615"},
    {"GetRequest", "ff ff ff ff ff ff ff ff ff 02", "invalid varint"},
    {"GetRequest", "88 80 80 80 80 80 80 80 80 80 00", "invalid varint"},
    // Wire types of defined fields.
    {"GetRequest", "10 05", "GetRequest.key: invalid wire type: Varint (expected LengthDelimited)"},
    {"GetResponse", "0a 00", "GetResponse.found: invalid wire type: LengthDelimited (expected Varint)"},
    {"GetRequest", "0c", "GetRequest.cf: invalid wire type: EndGroup (expected Varint)"},
    {"GetRequest", "0b", "GetRequest.cf: invalid wire type: StartGroup (expected Varint)"},
    {"AgentWatchPrefixRequest", "12 00",
     "AgentWatchPrefixRequest.cf: invalid wire type: LengthDelimited (expected Varint)"},
    {"AppendEntriesRequest", "2a 03 0a 01 05",
     "RaftEntry.term: AppendEntriesRequest.entries: invalid wire type: LengthDelimited (expected Varint)"},
    {"VectorSearchResponse", "0a 02 10 01",
     "VectorSearchResult.distance: VectorSearchResponse.results: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"GetNodeStatsResponse", "18 01",
     "GetNodeStatsResponse.cpu_usage_percent: invalid wire type: Varint (expected SixtyFourBit)"},
    {"VectorBatchDeleteRequest", "11 01 00 00 00 00 00 00 00",
     "VectorBatchDeleteRequest.vector_ids: invalid wire type: SixtyFourBit (expected Varint)"},
    {"VectorGetResponse", "10 01", "VectorGetResponse.vector: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"GetShardsResponse", "08 01", "GetShardsResponse.shards: invalid wire type: Varint (expected LengthDelimited)"},
    // Values cut short.
    {"GetRequest", "08 80", "GetRequest.cf: invalid varint"},
    {"GetRequest", "08 ff ff ff ff ff ff ff ff ff 02", "GetRequest.cf: invalid varint"},
    {"GetRequest", "12 05 61", "GetRequest.key: buffer underflow"},
    {"GetRequest", "12 80", "GetRequest.key: invalid varint"},
    {"ScanResponse", "0a 05 0a", "ScanResponse.entries: buffer underflow"},
    {"BatchWriteRequest", "0a 04 1a 10 61 62", "WriteEntry.key: BatchWriteRequest.entries: buffer underflow"},
    {"GetNodeStatsResponse", "19 00 00", "GetNodeStatsResponse.cpu_usage_percent: buffer underflow"},
    {"VectorSearchResponse", "0a 03 15 00 00", "VectorSearchResult.distance: VectorSearchResponse.results: buffer underflow"},
    {"VectorGetResponse", "12 05 00 00 80 3f 00", "VectorGetResponse.vector: buffer underflow"},
    {"VectorGetResponse", "15 00 00", "VectorGetResponse.vector: buffer underflow"},
    // Nested messages and packed runs that end past their own length.
    {"AppendEntriesRequest", "2a 02 1a 03 61 62 63", "AppendEntriesRequest.entries: delimited length exceeded"},
    {"VectorGetResponse", "12 05 00 00 80 3f 00 00 00 00", "VectorGetResponse.vector: delimited length exceeded"},
    {"VectorBatchDeleteRequest", "12 01 80 01", "VectorBatchDeleteRequest.vector_ids: delimited length exceeded"},
    {"VectorBatchDeleteRequest", "12 01 80", "VectorBatchDeleteRequest.vector_ids: invalid varint"},
    {"GetNodeStatsResponse", "12 04 12 01 08 05 00",
     "ShardStatsProto.cf_stats: GetNodeStatsResponse.shard_stats: delimited length exceeded"},
    // Strings.
    {"GetShardForKeyRequest", "0a 01 ff", "GetShardForKeyRequest.cf: invalid string value: data is not UTF-8 encoded"},
    {"ReportNodeStatsRequest", "12 05 12 03 12 01 ff",
     "CfStatsProto.cf_name: ShardStatsProto.cf_stats: ReportNodeStatsRequest.shard_stats: invalid string value: data "
     "is not UTF-8 encoded"},
    {"GetNodeStatsResponse", "7a 03 0a 01 ff",
     "VectorIndexStatsProto.index_name: GetNodeStatsResponse.vector_index_stats: invalid string value: data is not "
     "UTF-8 encoded"},
    {"AgentGetEdgesResponse", "0a 03 12 01 ff",
     "AgentEdgeProto.edge_type: AgentGetEdgesResponse.edges: invalid string value: data is not UTF-8 encoded"},
    {"AgentWatchPrefixRequest", "0a 01 ff",
     "AgentWatchPrefixRequest.agent_id: invalid string value: data is not UTF-8 encoded"},
    {"AgentTraverseRequest", "12 01 ff",
     "AgentTraverseRequest.direction: invalid string value: data is not UTF-8 encoded"},
    {"PingResponse", "0a 03 ed a0 80", "PingResponse.message: invalid string value: data is not UTF-8 encoded"},
    {"PingResponse", "0a 02 c0 80", "PingResponse.message: invalid string value: data is not UTF-8 encoded"},
    // Skipping unknown fields: no pair of their own, only the enclosing fields'.
    {"PingRequest", "0a 05", "buffer underflow"},
    {"PingRequest", "49 00 00", "buffer underflow"},
    {"PingRequest", "4d 00", "buffer underflow"},
    {"PingRequest", "48 80", "invalid varint"},
    {"PingRequest", "0c", "unexpected end group tag"},
    {"PingRequest", "0b 14", "unexpected end group tag"},
    {"PingRequest", "0b", "invalid varint"},
    {"PingRequest", "0b 0f", "invalid wire type value: 7"},
    {"ScanResponse", "0a 02 4a 05", "ScanResponse.entries: buffer underflow"},
    {"GetNodeStatsResponse", "12 04 12 02 4c 00",
     "ShardStatsProto.cf_stats: GetNodeStatsResponse.shard_stats: unexpected end group tag"},
};

// The rows separate two kinds of overrun. Where the input itself ends too early, the error is an
// underflow or an invalid varint. Where bytes remain but a value runs past its enclosing length,
// it is "delimited length exceeded": "12 01 80 01" declares one byte, yet its varint takes two.
// With the last byte gone, "12 01 80" is an invalid varint instead.
TEST(DecodeErrors, TextsMatchTable) {
  for (const auto& c : kCases) {
    // Names the row in a failure message, since all rows share the one check below.
    SCOPED_TRACE(std::string(c.type) + " " + c.hex);
    EXPECT_EQ(decode_failure(c.type, bytes_from_hex(c.hex)),
              std::string("failed to decode Protobuf message: ") + c.text);
  }
}

// `levels` groups of field 9, one inside the other, around `inner`.
std::string nested_groups(int levels, std::string_view inner) {
  // 0x4b is 9 * 8 + 3, the start of group 9, and 0x4c its end. Two levels around "\x48\x01", which
  // is field 9 as a varint of 1, give 4b 4b 48 01 4c 4c.
  return std::string(levels, '\x4b') + std::string(inner) + std::string(levels, '\x4c');
}

// Makes a length-delimited field: the key byte, the payload's length, then the payload. The key
// must fit in one byte, which limits it to fields 1 to 15. wrapped_in(0x0a, "ab") gives 0a 02 61
// 62.
std::string wrapped_in(std::uint8_t key, const std::string& payload) {
  std::string out(1, static_cast<char>(key));
  coding::put_length_prefixed(out, payload);
  return out;
}

TEST(DecodeErrors, GroupDepthBudgetAtTheTopLevel) {
  // The top level skips with a budget of 100; each group level passes one less inward.
  EXPECT_EQ(decode_failure("PingRequest", nested_groups(99, "\x48\x01")), "decoded");
  // The outermost group is skipped with 100 and the hundredth with 1, which is enough while that
  // group is empty. Its end tag costs nothing.
  EXPECT_EQ(decode_failure("PingRequest", nested_groups(100, "")), "decoded");
  // The same 100 groups, but the field in the innermost one would be skipped with 0 left, so it is
  // refused. With 99 groups, as in the first check, it still had 1.
  EXPECT_EQ(decode_failure("PingRequest", nested_groups(100, "\x48\x01")),
            "failed to decode Protobuf message: recursion limit reached");
  // Here the 101st group itself meets a budget of 0, so it fails even without content.
  EXPECT_EQ(decode_failure("PingRequest", nested_groups(101, "")),
            "failed to decode Protobuf message: recursion limit reached");
}

TEST(DecodeErrors, GroupDepthBudgetInsideNestedMessages) {
  // Inside a nested message the budget starts at 99, one level further down at 98.
  EXPECT_EQ(decode_failure("ScanResponse", wrapped_in(0x0a, nested_groups(98, "\x48\x01"))), "decoded");
  // Starting from 99, the field inside 98 groups has 1 left and passes, while inside 99 it has 0.
  // The error names the enclosing entries field, but nothing for the skipped field 9.
  EXPECT_EQ(decode_failure("ScanResponse", wrapped_in(0x0a, nested_groups(99, "\x48\x01"))),
            "failed to decode Protobuf message: ScanResponse.entries: recursion limit reached");
  // Two nested messages, each in field 2 (0x12): shard_stats outside and cf_stats inside. The
  // groups sit in the inner one.
  const auto cf_stats = [](int levels) {
    return wrapped_in(0x12, wrapped_in(0x12, nested_groups(levels, "\x48\x01")));
  };
  // The budget is 98 at this depth, so 97 groups leave 1 for the field and 98 leave 0.
  EXPECT_EQ(decode_failure("GetNodeStatsResponse", cf_stats(97)), "decoded");
  EXPECT_EQ(decode_failure("GetNodeStatsResponse", cf_stats(98)),
            "failed to decode Protobuf message: ShardStatsProto.cf_stats: GetNodeStatsResponse.shard_stats: "
            "recursion limit reached");
}

TEST(DecodeErrors, ErrorCarriesPathInnermostFirst) {
  // The bytes are three nested length-delimited fields, each with number 2, of 5, 3 and 1 bytes;
  // the last holds the lone byte ff, which is not UTF-8. The table has the same input, but here
  // the parts of the error are checked one by one.
  const auto decoded = decode<ReportNodeStatsRequest>(bytes_from_hex("12 05 12 03 12 01 ff"));
  ASSERT_FALSE(decoded);
  // The description is the bare reason, without the common prefix or the location pairs that
  // to_string() adds.
  EXPECT_EQ(decoded.error().description(), "invalid string value: data is not UTF-8 encoded");
  // The field that failed comes first and the outermost message last, the same order as in the
  // text.
  const std::vector<std::pair<std::string, std::string>> path{
      {"CfStatsProto", "cf_name"}, {"ShardStatsProto", "cf_stats"}, {"ReportNodeStatsRequest", "shard_stats"}};
  EXPECT_EQ(decoded.error().path(), path);
}

}  // namespace
}  // namespace zududor::network::grpc_service
