// Exact bytes of encoded messages: field order, left-out defaults, packing, sign extension,
// nested and repeated messages, two-byte keys and the -0.0 rule.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "network/grpc_service/codec.h"
#include "wire_bytes.h"

namespace zududor::network::grpc_service {
namespace {

using google::protobuf::Message;
using testing::bytes_from_hex;
using testing::hex_of;

// One row of the table below. The builder hands out a base Message pointer, so a single loop can
// encode rows of unrelated message types, and it runs only inside the test, so each row gets a
// fresh message. In the expected hex, a key byte is the field number shifted left by three plus
// the wire type: 08 is field 1 as a varint, 12 is field 2 with a length.
struct GoldenCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  const char* hex;
};

// Turns a filler for one message type into a builder that allocates the message, fills it and
// returns it as the base type. Rows must name M themselves, because it cannot be deduced from a
// lambda that takes auto&.
template <class M>
std::function<std::unique_ptr<Message>()> make(std::function<void(M&)> fill) {
  // The filler is captured by copy: it is a parameter of make and is gone by the time the table
  // calls the builder.
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return message;
  };
}

const GoldenCase kCases[] = {
    {"RequestVote term 5, candidate 2, shard 7",
     make<RequestVoteRequest>([](auto& m) {
       // Fields 1, 2 and 5 follow each other with keys 08, 10 and 28; the fields in between are
       // unset and leave no bytes.
       m.set_term(5);
       m.set_candidate_id(2);
       m.set_shard_id(7);
     }),
     "08 05 10 02 28 07"},
    {"replicas 1, 2, 300 packed",
     make<ShardInfoProto>([](auto& m) {
       // 300 needs two varint bytes: its low seven bits are 2c, sent as ac with the continuation
       // bit, then 02. With 1 and 2 that makes four bytes, hence the length 04.
       for (auto r : {1, 2, 300}) m.add_replicas(r);
     }),
     "32 04 01 02 ac 02"},
    {"replicas 1, 300 packed", make<ShardInfoProto>([](auto& m) {
       m.add_replicas(1);
       m.add_replicas(300);
     }),
     "32 03 01 ac 02"},
    {"shard status Recovering", make<ShardInfoProto>([](auto& m) { m.set_status(4); }), "38 04"},
    {"shard status Normal and epoch 0 leave fields 7 and 8 out", make<ShardInfoProto>([](auto& m) { m.set_id(3); }),
     "08 03"},
    {"fields in ascending number whatever the order they were set in",
     make<ShardInfoProto>([](auto& m) {
       m.set_epoch(9);
       m.set_cf("u");
       m.set_id(1);
     }),
     "08 01 12 01 75 40 09"},
    {"field-less success response", make<PutResponse>([](auto&) {}), ""},
    {"GetResponse for a missing key", make<GetResponse>([](auto& m) { m.set_found(false); }), ""},
    {"heartbeat carries no field 5", make<AppendEntriesRequest>([](auto& m) { m.set_term(1); }), "08 01"},
    {"default entry is still sent", make<AppendEntriesRequest>([](auto& m) { m.add_entries(); }), "2a 00"},
    {"entry_type 0 is not written",
     make<RaftEntry>([](auto& m) {
       m.set_term(2);
       m.set_data("x");
       m.set_entry_type(0);
     }),
     "08 02 1a 01 78"},
    {"GetShardForKeyResponse without shard", make<GetShardForKeyResponse>([](auto&) {}), ""},
    {"GetShardForKeyResponse with a shard begins 08 01 12",
     make<GetShardForKeyResponse>([](auto& m) {
       m.set_found(true);
       // The nested shard is 08 04, two bytes long, so key 12 is followed by length 02.
       m.mutable_shard()->set_id(4);
     }),
     "08 01 12 02 08 04"},
    {"set all-zero shard is written with length 0", make<GetShardForKeyResponse>([](auto& m) { m.mutable_shard(); }),
     "12 00"},
    {"set all-zero node is written with length 0", make<RegisterNodeRequest>([](auto& m) { m.mutable_node(); }),
     "0a 00"},
    {"config present with every field default", make<CreateVectorIndexRequest>([](auto& m) { m.mutable_config(); }),
     "12 00"},
    {"config absent", make<CreateVectorIndexRequest>([](auto& m) { m.set_index_name("v"); }), "0a 01 76"},
    {"negative int32 takes ten bytes", make<WriteEntry>([](auto& m) { m.set_op(-1); }),
     "10 ff ff ff ff ff ff ff ff ff 01"},
    {"metric -1 takes ten bytes", make<VectorIndexConfig>([](auto& m) { m.set_metric(-1); }),
     "10 ff ff ff ff ff ff ff ff ff 01"},
    {"uint32 is never sign-extended", make<GetRequest>([](auto& m) { m.set_cf(0xFFFFFFFFu); }), "08 ff ff ff ff 0f"},
    {"fields 16, 17 and 18 take two-byte keys",
     make<VectorIndexConfig>([](auto& m) {
       // Keys from field 16 up no longer fit in seven bits: 16 * 8 + 5 is 133, sent as 85 01. The
       // ratio 1.0f is 3f800000, written lowest byte first.
       m.set_compact_delete_ratio(1.0f);
       m.set_nlist_coarse(2);
       m.set_nprobe_coarse(3);
     }),
     "85 01 00 00 80 3f 88 01 02 90 01 03"},
    {"vector ids 1 and 300 packed", make<VectorBatchDeleteRequest>([](auto& m) {
       m.add_vector_ids(1);
       m.add_vector_ids(300);
     }),
     "12 03 01 ac 02"},
    {"floats packed little-endian", make<VectorPutRequest>([](auto& m) {
       // Two floats of four bytes give the length 08; 1.0f is 3f800000 and -2.0f is c0000000, each
       // lowest byte first.
       m.add_vector(1.0f);
       m.add_vector(-2.0f);
     }),
     "1a 08 00 00 80 3f 00 00 00 c0"},
    {"watch event of a deletion of key a",
     make<AgentWatchEventProto>([](auto& m) {
       m.set_op("delete");
       m.set_key("a");
     }),
     "0a 06 64 65 6c 65 74 65 1a 01 61"},
    {"empty element of repeated bytes is written",
     make<AgentTraverseResponse>([](auto& m) {
       // The empty middle element must stay as 0a 00. Dropping it like an unset single field would
       // leave two elements and move "y" to index 1.
       m.add_step_jsons("x");
       m.add_step_jsons("");
       m.add_step_jsons("y");
     }),
     "0a 01 78 0a 00 0a 01 79"},
    {"shard stats element with shard 0 and no cf stats",
     make<GetNodeStatsResponse>([](auto& m) { m.add_shard_stats(); }), "12 00"},
    {"shard stats with no cf stats writes field 1 only", make<ShardStatsProto>([](auto& m) { m.set_shard_id(5); }),
     "08 05"},
    {"no chains is an empty message", make<AgentFindSimilarChainsResponse>([](auto&) {}), ""},
    {"no branches is an empty message", make<AgentListBranchesResponse>([](auto&) {}), ""},
    {"distance 0.0 is left out", make<AgentCausalChainProto>([](auto& m) { m.set_distance(0.0f); }), ""},
    {"distance -0.0 is left out like 0.0", make<AgentCausalChainProto>([](auto& m) { m.set_distance(-0.0f); }), ""},
    {"cpu -0.0 is left out", make<GetNodeStatsResponse>([](auto& m) { m.set_cpu_usage_percent(-0.0); }), ""},
    {"cpu NaN is written",
     make<GetNodeStatsResponse>([](auto& m) { m.set_cpu_usage_percent(std::numeric_limits<double>::quiet_NaN()); }),
     "19 00 00 00 00 00 00 f8 7f"},
    {"-0.0 inside a repeated nested message is left out",
     make<VectorSearchResponse>([](auto& m) {
       // The nested length has to be counted after the distance is left out: 02 for the id alone,
       // not 07 with a key and four float bytes added.
       auto* hit = m.add_results();
       hit->set_id(1);
       hit->set_distance(-0.0f);
     }),
     "0a 02 08 01"},
    {"-0.0 inside a singular nested message is left out",
     make<CreateVectorIndexRequest>([](auto& m) { m.mutable_config()->set_compact_delete_ratio(-0.0f); }), "12 00"},
    {"-0.0 in a packed run is kept", make<VectorGetResponse>([](auto& m) { m.add_vector(-0.0f); }),
     "12 04 00 00 00 80"},
    {"bool true is one byte 1", make<AppendEntriesResponse>([](auto& m) { m.set_success(true); }), "10 01"},
};

// Checks each row twice: the exact bytes, and the length computed without looking at those bytes.
// A new encoding rule needs only a new row.
TEST(GoldenEncoding, ProducesExactBytes) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto message = c.build();
    const auto bytes = encode(*message);
    // Stops before the result is dereferenced; a failed encode has no bytes to compare.
    ASSERT_TRUE(bytes.has_value());
    // The expected text is parsed and printed again, so both sides share hex_of's format and a
    // mismatch shows up as readable hex.
    EXPECT_EQ(hex_of(*bytes), hex_of(bytes_from_hex(c.hex)));
    // The announced length must match the bytes really written, also in the rows where a -0.0 is
    // left out at the top or in a nested message.
    EXPECT_EQ(encoded_length(*message), bytes->size());
  }
}

// The message is passed on as the caller built it: encoding skips the -0.0 in its output but must
// not overwrite the field with 0.0 to get there.
TEST(GoldenEncoding, NegativeZeroIsLeftOutWithoutChangingTheMessage) {
  GetNodeStatsResponse stats;
  stats.set_cpu_usage_percent(-0.0);
  stats.set_node_id(1);
  EXPECT_EQ(hex_of(*encode(stats)), "08 01");
  // Looks at the sign bit because -0.0 == 0.0 holds, so a plain comparison would pass even if the
  // sign had been lost.
  EXPECT_TRUE(std::signbit(stats.cpu_usage_percent()));
}

// Takes the response types from the service descriptor instead of a list, so a newly added method
// is covered without touching the loop.
TEST(GoldenEncoding, EveryFieldlessResponseEncodesToZeroBytes) {
  const auto& service = *testing::proto_file().FindServiceByName("ZududOr");
  int fieldless = 0;
  for (int i = 0; i < service.method_count(); ++i) {
    const auto* output = service.method(i)->output_type();
    if (output->field_count() != 0) continue;
    ++fieldless;
    const auto message = testing::new_message(output->name());
    EXPECT_EQ(encode(*message)->size(), 0u) << output->name();
  }
  // Pins the number of methods, not of distinct types: a response shared by two methods counts
  // twice. It also keeps the test from passing when the loop finds nothing, and must be updated
  // when a field-less response is added or gains a field.
  EXPECT_EQ(fieldless, 16);  // VectorPutResponse carries the version its node gave
}

}  // namespace
}  // namespace zududor::network::grpc_service
