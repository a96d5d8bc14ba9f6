// Catalogue operations: the compact JSON writer and the strict reader with its texts.
#include "metadata/op.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_records.h"

namespace zududor::metadata {
namespace {

// Checks the JSON text of catalogue operations in both directions. `outcome` reduces a read to one
// string, either the error text or "OK " followed by the operation written out again, so tables
// can hold accepted and refused inputs side by side. Sample operations go through a full round
// trip, fixed texts pin the writer, a table pins the reader's messages with their positions, and
// generated inputs then cover the shape of each alternative.
std::string outcome(std::string_view text) {
  auto op = MetadataOp::deserialize(text);
  if (!op) return op.error();
  return "OK " + op->serialize();
}

// The reader's unknown-variant message is compared whole, so both the names and their order matter
// here. A new operation has to be added at the same place as in the reader's list.
constexpr std::string_view kAllNames =
    "`CreateShard`, `DeleteShard`, `UpdateShardLeader`, `UpdateShardReplicas`, `UpdateShardStatus`, "
    "`BatchUpdateShardStatus`, `SplitShard`, `MergeShard`, `RegisterNode`, `UnregisterNode`, `CreateColumnFamily`, "
    "`DropColumnFamily`, `CreateVectorIndex`, `UpdateVectorIndex`, `DropVectorIndex`, `CreateGraphIndex`, "
    "`UpdateGraphIndex`, `DropGraphIndex`, `CreateBranch`, `UpdateBranchStatus`, `DeleteBranch`, `RegisterWatch`, "
    "`UnregisterWatch`, `CreateFirstShard`, `AddColumnFamily`, `AddFamilyShard`, `SplitShardAt`";

TEST(MetadataOp, EveryOperationReadsBackWhatWasWritten) {
  // One flag per operation name, indexed by the payload's variant index, which relies on the names
  // being listed in the order of the variant's alternatives.
  std::vector<bool> seen(metadata_op_names().size());
  for (const MetadataOp& op : fixtures::sample_ops()) {
    seen[op.payload.index()] = true;
    const std::string text = op.serialize();
    // Compact output has no whitespace between tokens. The search covers string contents as well,
    // so a sample operation whose text holds a space would fail here.
    EXPECT_EQ(text.find_first_of(" \t\n\r"), std::string::npos) << text;
    auto back = MetadataOp::deserialize(text);
    // A fatal check, because the next line dereferences `back`, which holds no value after a
    // refusal.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, op) << text;
  }
  // An alternative with no sample operation fails here under its own name, so adding an operation
  // also means adding a sample.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << metadata_op_names()[i];
}

// Exact texts, so a change in field order, in an omitted field or in an enumeration name shows up
// even when the reader would still accept the result.
TEST(MetadataOp, Goldens) {
  // This operation wraps a bare number, so the id stands directly after the name, unlike
  // `CreateFirstShard` below, which keeps an object around its single field.
  EXPECT_EQ(MetadataOp(ops::DeleteShard{7}).serialize(), R"({"DeleteShard":7})");
  EXPECT_EQ(MetadataOp(ops::UpdateShardLeader{3, 2}).serialize(), R"({"UpdateShardLeader":{"shard_id":3,"leader":2}})");
  // The term is written only when it is set; the two-value form above leaves the field out instead
  // of writing null.
  EXPECT_EQ(MetadataOp(ops::UpdateShardLeader{3, 2, 5}).serialize(),
            R"({"UpdateShardLeader":{"shard_id":3,"leader":2,"term":5}})");
  // A report without a term (written by a node that does not send one) reads as one.
  EXPECT_EQ(MetadataOp::deserialize(R"({"UpdateShardLeader":{"shard_id":3,"leader":2}})").value(),
            MetadataOp(ops::UpdateShardLeader{3, 2}));
  // The length 2 keeps the trailing NUL in the key. Keys are written as arrays of byte values,
  // here 107 for `k` and then 0, because they need not be valid text.
  EXPECT_EQ(MetadataOp(ops::SplitShard{1, std::string("k\0", 2), 9}).serialize(),
            R"({"SplitShard":{"shard_id":1,"split_key":[107,0],"new_shard_id":9}})");
  // `cf_type` is written even when it equals the reader's default of 1, while an unset
  // `created_at` is left out.
  EXPECT_EQ(MetadataOp(ops::CreateColumnFamily{"c", 2, {}, 1}).serialize(),
            R"({"CreateColumnFamily":{"name":"c","cf_id":2,"options":{},"cf_type":1}})");
  EXPECT_EQ(MetadataOp(ops::CreateColumnFamily{"c", 2, {}, 1, 1700000000}).serialize(),
            R"({"CreateColumnFamily":{"name":"c","cf_id":2,"options":{},"cf_type":1,"created_at":1700000000}})");
  EXPECT_EQ(MetadataOp(ops::CreateFirstShard{5}).serialize(), R"({"CreateFirstShard":{"leader_node":5}})");
  // Each update is a two-element array of id and status, not an object with field names.
  EXPECT_EQ(MetadataOp(ops::BatchUpdateShardStatus{{{1, ShardStatus::Normal}, {2, ShardStatus::Merging}}}).serialize(),
            R"({"BatchUpdateShardStatus":{"updates":[[1,"Normal"],[2,"Merging"]]}})");
  EXPECT_EQ(MetadataOp(ops::UpdateBranchStatus{4, agent::BranchStatus::Discarded}).serialize(),
            R"({"UpdateBranchStatus":{"branch_id":4,"status":"Discarded"}})");
  EXPECT_EQ(MetadataOp(ops::RegisterNode{NodeInfo{1, "a", "b"}}).serialize(),
            R"({"RegisterNode":{"node_id":1,"data_addr":"a","raft_addr":"b"}})");
  EXPECT_EQ(MetadataOp(ops::DeleteShard{7}).name(), "DeleteShard");
}

TEST(MetadataOp, ReaderCases) {
  struct Case {
    std::string_view input;
    // Owned text rather than a view, since some expectations are joined at run time with
    // `kAllNames` and a view would dangle.
    std::string expected;
  };
  // Columns count the bytes consumed when the reader gives up. `{"DeleteShard":` is 15 bytes, so a
  // map in place of the number is reported at column 15, before its brace is taken, whereas `-1`
  // is read first and reported at column 17. Structs may also come as arrays in field order, where
  // trailing fields with defaults may be missing but a surplus element is refused. An integer of
  // 2^64 no longer fits u64 and is treated as floating point.
  const Case cases[] = {
      {R"({"DeleteShard":7})", R"(OK {"DeleteShard":7})"},
      {" \n {\t\"DeleteShard\" :\r7 }  ", R"(OK {"DeleteShard":7})"},
      {R"({"DeleteShard":{"shard_id":7}})", "invalid type: map, expected u64 at line 1 column 15"},
      // A bare name: every operation carries data. Placed after the string.
      {R"("DeleteShard")", "invalid type: unit variant, expected newtype variant at line 1 column 13"},
      {R"(  "UnregisterNode")", "invalid type: unit variant, expected struct variant at line 1 column 18"},
      {R"("Nope")", "unknown variant `Nope`, expected one of " + std::string(kAllNames) + " at line 1 column 6"},
      {R"({"deleteShard":7})",
       "unknown variant `deleteShard`, expected one of " + std::string(kAllNames) + " at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
      {R"({"DeleteShard":7,"DeleteShard":8})", "expected value at line 1 column 16"},
      {R"({"DeleteShard":7)", "EOF while parsing an object at line 1 column 16"},
      {R"({"DeleteShard":7} x)", "trailing characters at line 1 column 19"},
      {R"({"DeleteShard":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"DeleteShard":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
      {R"({"DeleteShard":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35"},
      {R"({"MergeShard":[1,2,3]})", R"(OK {"MergeShard":{"left_id":1,"right_id":2,"new_shard_id":3}})"},
      {R"({"MergeShard":[1,2]})",
       "invalid length 2, expected struct variant MetadataOp::MergeShard with 3 elements at line 1 column 19"},
      {R"({"MergeShard":[1,2,3,4]})", "trailing characters at line 1 column 22"},
      {R"({"SplitShard":{"shard_id":1,"split_key":"k","new_shard_id":2}})",
       "invalid type: string \"k\", expected a sequence at line 1 column 43"},
      {R"({"SplitShard":{"split_key":[],"new_shard_id":2,"shard_id":1,"x":{"a":[1]}}})",
       R"(OK {"SplitShard":{"shard_id":1,"split_key":[],"new_shard_id":2}})"},
      {R"({"SplitShard":{"shard_id":1,"split_key":[256],"new_shard_id":2}})",
       "invalid value: integer `256`, expected u8 at line 1 column 44"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":2,"options":{"k":[1]}}})",
       R"(OK {"CreateColumnFamily":{"name":"c","cf_id":2,"options":{},"cf_type":1}})"},
      {R"({"CreateColumnFamily":["c",2,[]]})",
       R"(OK {"CreateColumnFamily":{"name":"c","cf_id":2,"options":{},"cf_type":1}})"},
      {R"({"CreateColumnFamily":["c",2,[],0,9]})",
       R"(OK {"CreateColumnFamily":{"name":"c","cf_id":2,"options":{},"cf_type":0,"created_at":9}})"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":2,"options":{},"created_at":null}})",
       R"(OK {"CreateColumnFamily":{"name":"c","cf_id":2,"options":{},"cf_type":1}})"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":2}})", "missing field `options` at line 1 column 44"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":2,"options":null}})",
       "invalid type: null, expected struct CfOptions at line 1 column 58"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":4294967296,"options":{}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":1,"options":{},"cf_type":256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 70"},
      {R"({"UpdateShardStatus":{"shard_id":1,"status":{"Merging":null}}})",
       R"(OK {"UpdateShardStatus":{"shard_id":1,"status":"Merging"}})"},
      {R"({"UpdateShardLeader":{"shard_id":1,"shard_id":1}})", "duplicate field `shard_id` at line 1 column 45"},
      {R"({"UpdateShardLeader":5})",
       "invalid type: integer `5`, expected struct variant MetadataOp::UpdateShardLeader at line 1 column 22"},
      {R"({"UpdateBranchStatus":{"branch_id":1,"status":"merged"}})",
       "unknown variant `merged`, expected one of `Active`, `Merged`, `Discarded` at line 1 column 54"},
      {R"({"CreateBranch":{"id":1}})", "missing field `parent_id` at line 1 column 24"},
      {R"({"CreateVectorIndex":{"index_name":"v","node_ids":[1]}})",
       R"(OK {"CreateVectorIndex":{"index_name":"v","node_ids":[1],"index_type":"Hnsw","dim":0,"coarse_centroids":[],"centroid_node_assignments":[],"nprobe_coarse":1}})"},
      {R"({"RegisterWatch":{"watch_id":1,"agent_id":"a","kind":"k","cf":1,"target":"t","target_shards":[]}})",
       "invalid type: string \"t\", expected a sequence at line 1 column 76"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

// Each struct alternative's field table: its expected-text, field count and first field.
TEST(MetadataOp, StructAlternativesNameTheirShape) {
  // `fields` counts optional fields as well, such as the term of `UpdateShardLeader`; `first` is
  // the field that an empty object is reported to lack.
  struct Shape {
    std::string_view name;
    int fields;
    std::string_view first;
  };
  // Eighteen alternatives with named fields; together with the nine names in the last loop they
  // make up the 27 entries of `kAllNames`, so a new operation belongs in one of the two groups.
  const Shape shapes[] = {
      {"UpdateShardLeader", 3, "shard_id"},  {"UpdateShardReplicas", 2, "shard_id"},
      {"UpdateShardStatus", 2, "shard_id"},  {"BatchUpdateShardStatus", 1, "updates"},
      {"SplitShard", 3, "shard_id"},         {"MergeShard", 3, "left_id"},
      {"UnregisterNode", 1, "node_id"},      {"CreateColumnFamily", 5, "name"},
      {"DropColumnFamily", 1, "name"},       {"DropVectorIndex", 1, "index_name"},
      {"DropGraphIndex", 1, "index_name"},   {"UpdateBranchStatus", 2, "branch_id"},
      {"DeleteBranch", 1, "branch_id"},      {"UnregisterWatch", 1, "watch_id"},
      {"CreateFirstShard", 1, "leader_node"}, {"AddColumnFamily", 3, "name"},
      {"AddFamilyShard", 1, "cf"},           {"SplitShardAt", 2, "shard_id"},
  };
  for (const Shape& s : shapes) {
    // Doubled braces are literal braces to the formatter, so `MergeShard` gives
    // `{"MergeShard":[]}`.
    const std::string array = fmt::format(R"({{"{}":[]}})", s.name);
    // The error falls on the closing bracket: one brace, the name with two quotes, a colon and two
    // brackets make the name's length plus 6, or 16 for `MergeShard`. The noun is singular for a
    // count of one.
    EXPECT_EQ(outcome(array), fmt::format("invalid length 0, expected struct variant MetadataOp::{} with {} element{} "
                                          "at line 1 column {}",
                                          s.name, s.fields, s.fields == 1 ? "" : "s", s.name.size() + 6));
    const std::string object = fmt::format(R"({{"{}":{{}}}})", s.name);
    // `{}` is as long as `[]`, so the column is the same. Of several missing fields, the message
    // names the first in declaration order.
    EXPECT_EQ(outcome(object), fmt::format("missing field `{}` at line 1 column {}", s.first, s.name.size() + 6));
    // A bare name fails once its string has been read, at the name's length plus its two quotes:
    // column 12 for `MergeShard`.
    EXPECT_EQ(outcome(fmt::format(R"("{}")", s.name)),
              fmt::format("invalid type: unit variant, expected struct variant at line 1 column {}", s.name.size() + 2));
  }
  // These alternatives wrap a single value or record, so a bare name is answered with "newtype
  // variant" instead of "struct variant".
  for (std::string_view name : {"CreateShard", "DeleteShard", "RegisterNode", "CreateVectorIndex", "UpdateVectorIndex",
                                "CreateGraphIndex", "UpdateGraphIndex", "CreateBranch", "RegisterWatch"}) {
    EXPECT_EQ(outcome(fmt::format(R"("{}")", name)),
              fmt::format("invalid type: unit variant, expected newtype variant at line 1 column {}", name.size() + 2));
  }
}

}  // namespace
}  // namespace zududor::metadata
