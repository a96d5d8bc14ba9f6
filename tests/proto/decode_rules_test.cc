// What a decoder accepts and how it reads it: defaults, truncated 32-bit values, last value
// wins, nested merges, packed and unpacked repeated numbers, unknown fields (skipped and
// dropped) and keys or lengths written longer than needed.
#include <gtest/gtest.h>

#include "network/grpc_service/codec.h"
#include "wire_bytes.h"

namespace zududor::network::grpc_service {
namespace {

using testing::bytes_from_hex;
using testing::hex_of;

template <class M>
M decoded(std::string_view hex) {
  auto message = decode<M>(bytes_from_hex(hex));
  EXPECT_TRUE(message.has_value()) << hex << ": " << (message ? "" : message.error().to_string());
  return message.value_or(M{});
}

TEST(DecodeRules, EmptyBodyGivesDefaults) {
  const auto get = decoded<GetRequest>("");
  EXPECT_EQ(get.cf(), 0u);
  EXPECT_EQ(get.key(), "");
  EXPECT_EQ(get.shard_id(), 0u);
  EXPECT_EQ(get.shard_epoch(), 0u);
  EXPECT_EQ(decoded<RequestVoteRequest>("").shard_id(), 0u);
  EXPECT_FALSE(decoded<CreateVectorIndexRequest>("").has_config());
  decoded<PingRequest>("");
}

TEST(DecodeRules, ThirtyTwoBitFieldsKeepTheLowBits) {
  // 2^32 + 5 as a varint.
  EXPECT_EQ(decoded<GetRequest>("08 85 80 80 80 10").cf(), 5u);
  EXPECT_EQ(decoded<TrainCoarseRoutingRequest>("10 85 80 80 80 10").nlist_coarse(), 5u);
  EXPECT_EQ(decoded<AgentTraverseRequest>("18 85 80 80 80 10").max_depth(), 5u);
  EXPECT_EQ(decoded<WriteEntry>("10 ff ff ff ff ff ff ff ff ff 01").op(), -1);
  // A tenth varint byte of 1 is the top bit of a 64-bit value.
  EXPECT_EQ(decoded<GetRequest>("18 80 80 80 80 80 80 80 80 80 01").shard_id(), 1ull << 63);
}

TEST(DecodeRules, AnyNonZeroBoolIsTrue) {
  EXPECT_TRUE(decoded<GetResponse>("08 02").found());
  EXPECT_TRUE(decoded<RequestVoteResponse>("10 02").vote_granted());
  EXPECT_TRUE(decoded<GetResponse>("08 80 80 80 80 80 80 80 80 80 01").found());
}

TEST(DecodeRules, LastValueWinsAndNestedMessagesMerge) {
  EXPECT_EQ(decoded<RequestVoteRequest>("08 03 08 04").term(), 4u);
  EXPECT_EQ(decoded<GetRequest>("12 01 61 12 02 62 63").key(), "bc");
  // Two `node` fields: node_id 1 with data_addr "a", then node_id 2 alone.
  const auto request = decoded<RegisterNodeRequest>("0a 05 08 01 12 01 61 0a 02 08 02");
  EXPECT_EQ(request.node().node_id(), 2u);
  EXPECT_EQ(request.node().data_addr(), "a");
}

TEST(DecodeRules, RepeatedFieldsAppendInArrivalOrder) {
  const auto scan = decoded<ScanResponse>("0a 03 0a 01 61 0a 03 0a 01 62 0a 03 0a 01 63");
  ASSERT_EQ(scan.entries_size(), 3);
  EXPECT_EQ(scan.entries(0).key(), "a");
  EXPECT_EQ(scan.entries(2).key(), "c");
  // Two packed runs around one single float: 1, 2, 3, 4.
  const auto vector = decoded<VectorGetResponse>("12 04 00 00 80 3f 15 00 00 00 40 12 08 00 00 40 40 00 00 80 40");
  EXPECT_EQ(std::vector<float>(vector.vector().begin(), vector.vector().end()), (std::vector<float>{1, 2, 3, 4}));
  const auto query = decoded<AgentFindSimilarChainsRequest>("0a 04 00 00 80 3f 0d 00 00 00 40 0d 00 00 40 40");
  EXPECT_EQ(std::vector<float>(query.query_embedding().begin(), query.query_embedding().end()),
            (std::vector<float>{1, 2, 3}));
  // Unpacked ids read like the packed form.
  const auto packed = decoded<VectorBatchDeleteRequest>("12 03 01 ac 02");
  const auto unpacked = decoded<VectorBatchDeleteRequest>("10 01 10 ac 02");
  EXPECT_EQ(packed.vector_ids_size(), 2);
  EXPECT_EQ(hex_of(*encode(unpacked)), hex_of(*encode(packed)));
}

TEST(DecodeRules, BytesFieldsTakeAnyContent) {
  EXPECT_EQ(decoded<ProposeMetadataOpRequest>("0a 01 ff").op_json(), "\xff");
  EXPECT_EQ(decoded<AgentLocalTraverseResponse>("0a 01 ff 0a 00").step_jsons_size(), 2);
}

TEST(DecodeRules, EntryTypeIsReadButNeverWritten) {
  const auto request = decoded<AppendEntriesRequest>("2a 04 08 01 20 07");
  ASSERT_EQ(request.entries_size(), 1);
  EXPECT_EQ(request.entries(0).term(), 1u);
}

// Field 99 of every wire type, added after field 1 of a PutRequest (cf 7).
TEST(DecodeRules, UnknownFieldsAreSkippedAndDropped) {
  const char* const kUnknown[] = {
      "98 06 2a",                                       // varint
      "99 06 01 02 03 04 05 06 07 08",                  // 8 bytes
      "9a 06 03 61 62 63",                              // length-delimited
      "9d 06 01 02 03 04",                              // 4 bytes
      "9b 06 08 01 9b 06 12 00 9c 06 4b 4c 9c 06",      // group holding a nested group
      "fa ff ff ff 0f 00",                              // the largest field number
  };
  for (const char* unknown : kUnknown) {
    SCOPED_TRACE(unknown);
    const auto put = decoded<PutRequest>(std::string("08 07 ") + unknown + " 12 01 6b");
    EXPECT_EQ(put.cf(), 7u);
    EXPECT_EQ(put.key(), "k");
    EXPECT_EQ(hex_of(*encode(put)), "08 07 12 01 6b");
  }
  // Inside nested messages too; a field-less message reads any well-formed body.
  const auto append = decoded<AppendEntriesRequest>("2a 06 08 01 48 05 20 03");
  EXPECT_EQ(hex_of(*encode(append)), "2a 04 08 01 20 03");
  EXPECT_EQ(encode(decoded<GetShardsRequest>("08 01 12 00 4b 4c"))->size(), 0u);
}

TEST(DecodeRules, OverlongKeysAndLengthsAreRead) {
  // Field 1 written with a six-byte key, field 2 with a seven-byte length.
  const auto get = decoded<GetRequest>("88 80 80 80 80 00 05 12 81 80 80 80 80 80 00 61");
  EXPECT_EQ(get.cf(), 5u);
  EXPECT_EQ(get.key(), "a");
  // The same inside a nested message, whose own length is then rewritten.
  const auto scan = decoded<ScanResponse>("0a 07 8a 80 80 80 80 00 00 18 01");
  ASSERT_EQ(scan.entries_size(), 1);
  EXPECT_TRUE(scan.has_more());
  EXPECT_EQ(hex_of(*encode(scan)), "0a 00 18 01");
}

}  // namespace
}  // namespace zududor::network::grpc_service
