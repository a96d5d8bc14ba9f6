// Catalogue records: JSON forms and the reader's refusals, and the compact binary form with
// its exact sizes.
#include "metadata/shard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_records.h"

namespace zududor::metadata {
namespace {

// Checks the catalogue records in their two encodings, JSON and compact binary. `outcome` reduces
// a JSON read to an error text or "OK " plus the record written again, while `encoded` and
// `decoded` do the two halves of the binary round trip. Golden bytes fix the layout, sample
// records confirm that both forms return equal values, and the last tests feed malformed JSON and
// damaged bytes to pin the refusals.
template <class T>
std::string outcome(std::string_view text) {
  auto record = json::from_json<T>(text);
  if (!record) return record.error().to_string();
  return "OK " + to_json(*record);
}

template <class T>
std::string encoded(const T& record) {
  std::string out;
  util::CompactWriter w(out);
  encode(w, record);
  return out;
}

// `decode` reports problems through the reader, so `ok()` has to be checked before the record is
// used. Leftover bytes count as an error too; without that check, an encoding longer than its
// record would pass unnoticed.
template <class T>
std::expected<T, std::string> decoded(std::string_view bytes) {
  util::CompactReader r(bytes);
  T record;
  decode(r, record);
  if (!r.ok()) return std::unexpected(r.error());
  if (r.remaining() != 0) return std::unexpected("bytes left over");
  return record;
}

TEST(Records, ShardInfoGolden) {
  const ShardInfo shard{7, "cf_user", "", "", 1, {1}, ShardStatus::Normal, 0};
  EXPECT_EQ(to_json(shard),
            R"({"id":7,"cf":"cf_user","start_key":[],"end_key":[],"leader_node":1,"replicas":[1],"status":"Normal","epoch":0})");
  const std::string bytes = encoded(shard);
  EXPECT_EQ(bytes.size(), 75u);
  EXPECT_EQ(encoded_size(shard), 75u);
  // Integers are little-endian, and text and lists carry an eight-byte length first. The sizes are
  // 8 for the id, 8 + 7 for the family, 8 and 8 for the empty keys, 8 for the leader, 8 + 8 for
  // one replica, 4 for the status and 8 for the epoch, 75 in all. The explicit length keeps the
  // embedded NULs.
  EXPECT_EQ(bytes, std::string("\x07\0\0\0\0\0\0\0"
                               "\x07\0\0\0\0\0\0\0"
                               "cf_user"
                               "\0\0\0\0\0\0\0\0"
                               "\0\0\0\0\0\0\0\0"
                               "\x01\0\0\0\0\0\0\0"
                               "\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0"
                               "\0\0\0\0"
                               "\0\0\0\0\0\0\0\0",
                               75));
}

TEST(Records, CfMetadataGolden) {
  const CfMetadata cf{"cf_user", 1, {}, 0, 1};
  // Eight bytes of length, seven of text, four for the id, none for the empty options, eight for
  // the next number and one for `cf_type` make 28.
  EXPECT_EQ(encoded(cf), std::string("\x07\0\0\0\0\0\0\0cf_user\x01\0\0\0\0\0\0\0\0\0\0\0\x01", 28));
  EXPECT_EQ(encoded_size(cf), 28u);
  // 200 has its high bit set, so the comparison fails if the byte is ever widened as a signed
  // value.
  EXPECT_EQ(decoded<CfMetadata>(encoded(CfMetadata{"x", 9, {}, 77, 200})).value().cf_type, 200);
}

TEST(Records, JsonRoundTripAndExactBinarySizes) {
  // `encoded_size` has to predict the written length exactly for each sample, not merely bound it.
  for (const ShardInfo& v : fixtures::sample_shards()) {
    EXPECT_EQ(json::from_json<ShardInfo>(to_json(v)).value(), v);
    EXPECT_EQ(encoded(v).size(), encoded_size(v));
    EXPECT_EQ(decoded<ShardInfo>(encoded(v)).value(), v);
  }
  // Sample centroids must be finite: NaN is unequal to itself, and non-finite values do not return
  // from JSON.
  for (const VectorIndexMeta& v : fixtures::sample_vector_indexes()) {
    EXPECT_EQ(json::from_json<VectorIndexMeta>(to_json(v)).value(), v);
    EXPECT_EQ(encoded(v).size(), encoded_size(v));
    EXPECT_EQ(decoded<VectorIndexMeta>(encoded(v)).value(), v);
  }
  for (const GraphIndexMeta& v : fixtures::sample_graph_indexes()) {
    EXPECT_EQ(json::from_json<GraphIndexMeta>(to_json(v)).value(), v);
    EXPECT_EQ(encoded(v).size(), encoded_size(v));
    EXPECT_EQ(decoded<GraphIndexMeta>(encoded(v)).value(), v);
  }
  for (const WatchMeta& v : fixtures::sample_watches()) {
    EXPECT_EQ(json::from_json<WatchMeta>(to_json(v)).value(), v);
    EXPECT_EQ(encoded(v).size(), encoded_size(v));
    EXPECT_EQ(decoded<WatchMeta>(encoded(v)).value(), v);
  }
  const NodeInfo node{3, "10.0.0.1:50051", "10.0.0.1:50052"};
  EXPECT_EQ(to_json(node), R"({"node_id":3,"data_addr":"10.0.0.1:50051","raft_addr":"10.0.0.1:50052"})");
  // 24 bytes cover the id and two length prefixes, 28 the two addresses of 14 characters each.
  EXPECT_EQ(encoded(node).size(), 24u + 28u);
  EXPECT_EQ(decoded<NodeInfo>(encoded(node)).value(), node);
}

TEST(Records, FloatsInJsonAndBinary) {
  VectorIndexMeta v;
  v.index_name = "v";
  // 0.1f has to print as the shortest text for a float, `0.1`, not as the digits of its value
  // widened to double. JSON has no notation for NaN or infinity, so both become null.
  v.coarse_centroids = {1.0f, 0.1f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
  EXPECT_EQ(to_json(v),
            R"({"index_name":"v","node_ids":[],"index_type":"Hnsw","dim":0,"coarse_centroids":[1.0,0.1,null,null],"centroid_node_assignments":[],"nprobe_coarse":1})");
  // A non-finite value does not read back from JSON, but the binary form keeps it exactly.
  EXPECT_FALSE(json::from_json<VectorIndexMeta>(to_json(v)).has_value());
  const VectorIndexMeta back = decoded<VectorIndexMeta>(encoded(v)).value();
  // Elements are checked one by one because a record holding NaN would not compare equal even to
  // an exact copy.
  EXPECT_TRUE(std::isnan(back.coarse_centroids[2]));
  EXPECT_EQ(back.coarse_centroids[3], -std::numeric_limits<float>::infinity());
}

TEST(Records, JsonReaderCases) {
  struct Case {
    // Each row carries the `outcome` instantiation for its record type; they share one signature,
    // so a single table can cover several types.
    std::string (*read)(std::string_view);
    std::string_view input;
    std::string_view expected;
  };
  const auto shard = &outcome<ShardInfo>;
  const auto vector = &outcome<VectorIndexMeta>;
  const auto graph = &outcome<GraphIndexMeta>;
  const auto options = &outcome<CfOptions>;
  // `CfOptions` has no fields, so it takes any object and ignores the contents, and takes an empty
  // array, but refuses an array with an element. Unknown fields in a shard are skipped, nested
  // values included, whereas a repeated known field is refused. An enumeration value may be a
  // plain name or an object with that name and null.
  const Case cases[] = {
      // Defaults of the index records differ: Hnsw / nprobe 1 against HnswTemporal / nprobe 2.
      {vector, R"({"index_name":"v","node_ids":[1]})",
       R"(OK {"index_name":"v","node_ids":[1],"index_type":"Hnsw","dim":0,"coarse_centroids":[],"centroid_node_assignments":[],"nprobe_coarse":1})"},
      {graph, R"({"node_ids":[],"index_name":"g"})",
       R"(OK {"index_name":"g","node_ids":[],"index_type":"HnswTemporal","dim":0,"m_max0":32,"coarse_centroids":[],"centroid_to_node":[],"nprobe":2,"cf_ids":[]})"},
      {graph, R"(["g",[4]])",
       R"(OK {"index_name":"g","node_ids":[4],"index_type":"HnswTemporal","dim":0,"m_max0":32,"coarse_centroids":[],"centroid_to_node":[],"nprobe":2,"cf_ids":[]})"},
      {graph, R"(["g"])", "invalid length 1, expected struct GraphIndexMeta with 9 elements at line 1 column 5"},
      {graph, R"({"index_name":"g","node_ids":[],"m_max0":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 46"},
      {vector, R"({"index_name":"v","node_ids":[],"coarse_centroids":[1,2.5e0]})",
       R"(OK {"index_name":"v","node_ids":[],"index_type":"Hnsw","dim":0,"coarse_centroids":[1.0,2.5],"centroid_node_assignments":[],"nprobe_coarse":1})"},
      {shard, R"({"id":1,"cf":"c","start_key":[],"end_key":[],"leader_node":0,"replicas":[],"status":"Normal"})",
       "missing field `epoch` at line 1 column 93"},
      {shard, R"({"id":1,"status":"Normal","status":"Normal"})", "duplicate field `status` at line 1 column 34"},
      {shard, R"({"status":"normal"})",
       "unknown variant `normal`, expected one of `Normal`, `Splitting`, `Merging`, `Migrating`, `Recovering` at line 1 column 18"},
      {shard, R"({"start_key":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      {shard, R"({"start_key":"ab"})", "invalid type: string \"ab\", expected a sequence at line 1 column 17"},
      {shard,
       R"({"epoch":3,"status":{"Splitting":null},"replicas":[2,3],"leader_node":2,"end_key":[98],"start_key":[97],"cf":"c","id":9,"x":[{"y":null}]})",
       R"(OK {"id":9,"cf":"c","start_key":[97],"end_key":[98],"leader_node":2,"replicas":[2,3],"status":"Splitting","epoch":3})"},
      {shard, R"([9,"c",[97],[98],2,[2,3],"Migrating",3])",
       R"(OK {"id":9,"cf":"c","start_key":[97],"end_key":[98],"leader_node":2,"replicas":[2,3],"status":"Migrating","epoch":3})"},
      {options, R"({"a":[1,{"b":2}]})", "OK {}"},
      {options, "[]", "OK {}"},
      {options, "[1]", "trailing characters at line 1 column 2"},
      {options, "null", "invalid type: null, expected struct CfOptions at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

TEST(Records, BinaryDecoderRefusesDamage) {
  // Cut anywhere, a record fails as an unexpected end of input.
  for (const ShardInfo& shard : fixtures::sample_shards()) {
    const std::string bytes = encoded(shard);
    // Stops short of the full length, so each proper prefix is tried, the empty one included.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_EQ(decoded<ShardInfo>(std::string_view(bytes).substr(0, n)).error(), "unexpected end of input") << n;
    }
  }
  // Enumeration indexes out of range.
  std::string shard = encoded(ShardInfo{7, "cf_user", "", "", 1, {1}, ShardStatus::Normal, 0});
  // The status starts after 8 + 8 + 7 + 8 + 8 + 8 + 16 = 63 bytes. Its valid indexes are 0 to 4,
  // which makes 5 the first bad one; changing its low byte is enough.
  shard[63] = 5;  // status
  EXPECT_EQ(decoded<ShardInfo>(shard).error(), "invalid value: integer `5`, expected variant index 0 <= i < 5");
  std::string vector = encoded(VectorIndexMeta{});
  vector[16] = 7;  // index_type after the empty name and empty node list
  EXPECT_EQ(decoded<VectorIndexMeta>(vector).error(), "invalid value: integer `7`, expected variant index 0 <= i < 7");
  std::string graph = encoded(GraphIndexMeta{});
  // Same position as in the vector index record: an empty name and an empty node list take eight
  // bytes each. Three index types exist, so 3 is just out of range.
  graph[16] = 3;
  EXPECT_EQ(decoded<GraphIndexMeta>(graph).error(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // A length beyond the input is refused before anything is allocated; text must be UTF-8.
  std::string huge = encoded(NodeInfo{1, "a", "b"});
  // The first 8 skips the node id, and 7 more reaches the length's most significant byte.
  huge[8 + 7] = '\x7f';  // data_addr length 0x7f00000000000001
  EXPECT_EQ(decoded<NodeInfo>(huge).error(), "unexpected end of input");
  std::string replicas = encoded(ShardInfo{});
  // Five eight-byte fields come first: the id, three empty lengths and the leader. The top byte
  // 0x10 then makes the count 2^60, which at eight bytes per replica would claim 2^63 bytes.
  replicas[8 + 8 + 8 + 8 + 8 + 7] = '\x10';  // replica count 2^60
  EXPECT_EQ(decoded<ShardInfo>(replicas).error(), "unexpected end of input");
  std::string not_text = encoded(NodeInfo{1, "\xc3\xa9", ""});
  // The text begins at byte 16, after the id and its length. 0xc3 opens a two-byte sequence, but
  // 0x28 is not a continuation byte; the length stays 2, so only the text check can fail.
  not_text[16] = '\xc3';
  not_text[17] = '\x28';
  EXPECT_EQ(decoded<NodeInfo>(not_text).error(), "invalid utf-8 in string");
  // Byte strings are not text: any bytes pass.
  const WatchMeta watch{1, "a", "k", 0, std::string("\xff\0\xfe", 3), {}};
  EXPECT_EQ(decoded<WatchMeta>(encoded(watch)).value(), watch);
}

// These are the same spellings that the JSON form uses, so renaming one also changes the stored
// text.
TEST(Records, TextForms) {
  EXPECT_EQ(name_of(ShardStatus::Recovering), "Recovering");
  EXPECT_EQ(name_of(VectorIndexType::SpfreshLsmPq), "SpfreshLsmPq");
  EXPECT_EQ(name_of(GraphIndexType::DiskHnsw), "DiskHnsw");
}

}  // namespace
}  // namespace zududor::metadata
