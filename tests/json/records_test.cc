// Struct and enum reading through test records shaped like the system's: the agent branch
// and step records, a part of the catalogue operations, and a record with defaults.
//
// Where serde_json places these errors (the expected texts were checked against serde_json):
//   - "missing field" when the object closes, after its '}': {} → column 2;
//   - "duplicate field" right after the repeated key and any whitespace behind it;
//   - "unknown variant" right after the variant's string;
//   - "invalid length" after the array's ']';
//   - an enum object with a second member: "expected value" at the byte after the payload
//     (not after it), "EOF while parsing an object" at the end of the input;
//   - a bare variant name that needs data: no position at all (serde_json adds none there).

#include <gtest/gtest.h>

#include <limits>

#include "outcome.h"
#include "records.h"

namespace zududor::json::testing {
namespace {

// One row of a table test. The type is the short name by which outcome() picks the record, such as
// "op" for MetadataOp. The expected text is the whole result: either "OK " followed by the record
// written back as JSON, or the full error text with its position.
struct Case {
  std::string_view type;
  std::string_view input;
  std::string_view expected;
};

void expect_outcomes(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // A mismatch is reported and the loop goes on, so one run shows all failing rows. The type and
    // input are added to the message because every row is checked at this same line.
    EXPECT_EQ(outcome(c.type, c.input), c.expected) << c.type << " <- " << c.input;
  }
}

// The rows cover object and array form, field errors and syntax errors of a struct with six
// required fields. An OK row shows the normalised output: keys in declaration order, unknown
// members gone. The array form must have exactly six elements; with five the error says "invalid
// length 5" after the ']' at byte 19, and a seventh element is refused at its own byte, 24.
TEST(Structs, BranchMeta) {
  const Case cases[] = {
      {"branch_meta", "{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}", "OK {\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}"},
      {"branch_meta", "[1,0,5,99,\"Merged\",\"lbl\"]", "OK {\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Merged\",\"label\":\"lbl\"}"},
      {"branch_meta", "[1,0,5,99,\"Merged\"]", "invalid length 5, expected struct BranchMeta with 6 elements at line 1 column 19"},
      {"branch_meta", "[1,0,5,99,\"Merged\",\"l\",7]", "trailing characters at line 1 column 24"},
      {"branch_meta", "[1,0,5,99,\"Merged\",\"l\",]", "trailing comma at line 1 column 24"},
      {"branch_meta", "[]", "invalid length 0, expected struct BranchMeta with 6 elements at line 1 column 2"},
      {"branch_meta", "{}", "missing field `id` at line 1 column 2"},
      {"branch_meta", "{ }", "missing field `id` at line 1 column 3"},
      {"branch_meta", "{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\"}", "missing field `label` at line 1 column 80"},
      {"branch_meta", "{\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\"}", "missing field `id` at line 1 column 73"},
      {"branch_meta", "{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"active\",\"label\":\"x\"}", "unknown variant `active`, expected one of `Active`, `Merged`, `Discarded` at line 1 column 79"},
      {"branch_meta", "{\"id\":1,\"id\":2}", "duplicate field `id` at line 1 column 12"},
      {"branch_meta", "{\"id\":1,\"id\" :2}", "duplicate field `id` at line 1 column 13"},
      {"branch_meta", "{\"id\":1, \"id\"\n :2}", "duplicate field `id` at line 2 column 1"},
      {"branch_meta", "{\"label\":\"x\",\"label\":\"y\"}", "duplicate field `label` at line 1 column 20"},
      {"branch_meta", "{\"id\":1,\"x\":{\"a\":[1,{\"b\":null}],\"c\":\"d\"},\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}", "OK {\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}"},
      {"branch_meta", "{\"id\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"branch_meta", "{\"id\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {"branch_meta", "{\"id\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 9"},
      {"branch_meta", "{\"id\":null}", "invalid type: null, expected u64 at line 1 column 10"},
      {"branch_meta", "{\"id\":[]}", "invalid type: sequence, expected u64 at line 1 column 6"},
      {"branch_meta", "{\"id\":{}}", "invalid type: map, expected u64 at line 1 column 6"},
      {"branch_meta", "{\"id\":true}", "invalid type: boolean `true`, expected u64 at line 1 column 10"},
      {"branch_meta", "{\"id\":1,}", "trailing comma at line 1 column 9"},
      {"branch_meta", "{\"id\":1 \"x\":2}", "expected `,` or `}` at line 1 column 9"},
      {"branch_meta", "{\"id\" 1}", "expected `:` at line 1 column 7"},
      {"branch_meta", "{id:1}", "key must be a string at line 1 column 2"},
      {"branch_meta", "{\"id\":1", "EOF while parsing an object at line 1 column 7"},
      {"branch_meta", "{\"id\":", "EOF while parsing a value at line 1 column 6"},
      {"branch_meta", "{\"id\"", "EOF while parsing an object at line 1 column 5"},
      {"branch_meta", "{", "EOF while parsing an object at line 1 column 1"},
      {"branch_meta", "\"x\"", "invalid type: string \"x\", expected struct BranchMeta at line 1 column 3"},
      {"branch_meta", "5", "invalid type: integer `5`, expected struct BranchMeta at line 1 column 1"},
      {"branch_meta", "null", "invalid type: null, expected struct BranchMeta at line 1 column 4"},
      {"branch_meta", "true", "invalid type: boolean `true`, expected struct BranchMeta at line 1 column 4"},
      {"branch_meta", "{\"x\xff\":1}", "invalid unicode code point at line 1 column 5"},
      {"branch_meta", "\n\n  {\"id\":1,\n \"id\":2}", "duplicate field `id` at line 4 column 5"},
      {"branch_meta", "{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"} x", "trailing characters at line 1 column 94"},
      {"branch_meta", "{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}}", "trailing characters at line 1 column 93"},
      {"branch_meta", "{\"status\":\"Nope\"}", "unknown variant `Nope`, expected one of `Active`, `Merged`, `Discarded` at line 1 column 16"},
      {"branch_meta", "{\"status\":{\"Active\":null,\"x\":1}}", "expected value at line 1 column 24"},
      {"branch_meta", "{\"status\":5}", "expected value at line 1 column 11"},
      {"branch_meta", "{\"status\":[]}", "expected value at line 1 column 11"},
      {"branch_meta", "{\"status\":{\"Active\":5}}", "invalid type: integer `5`, expected unit at line 1 column 21"},
      {"branch_meta", "{\"status\":{5:null}}", "invalid type: integer `5`, expected variant identifier at line 1 column 12"},
      {"branch_meta", "\r\n{\"id\":\r\n-1}", "invalid value: integer `-1`, expected u64 at line 3 column 2"},
  };
  expect_outcomes(cases);
}

TEST(Structs, MissingFieldColumnIsAfterTheClosingBrace) {
  // {"id":1,"parent_id":2,"parent_snapshot_seq":3,"created_at":4,"status":"Active"} is 80
  // bytes; the error is raised once the '}' (byte 80) has been consumed.
  const std::string text = R"({"id":1,"parent_id":2,"parent_snapshot_seq":3,"created_at":4,"status":"Active"})";
  // The column comes from text.size(), which holds as long as the text is a single line and ends
  // with the brace.
  EXPECT_EQ(outcome("branch_meta", text), "missing field `label` at line 1 column " + std::to_string(text.size()));
  // Several absent: the first in declaration order is named.
  EXPECT_EQ(outcome("branch_meta", R"({"status":"Active"})"), "missing field `id` at line 1 column 19");
}

// A variant without data can be given as its bare name or as an object with null: "Discarded" and
// {"Discarded":null} give the same value, and output uses the bare name. Any other payload is a
// type error, such as the 1 at byte 14. The object must hold exactly one member, so {} and a
// second member are both errors.
TEST(Structs, CausalStepAndUnitEnums) {
  // In the causal_step rows, leaving embedding_id out and giving null both end as null in the
  // output, yet repeating the key is an error even when one value is null. In array form its slot
  // must be present: [1,"a","Act",2,0] has nothing at index 5 and says "invalid length 5", while
  // null in the sixth place is accepted.
  const Case cases[] = {
      {"branch_status", "\"Active\"", "OK \"Active\""},
      {"branch_status", "\"Merged\"", "OK \"Merged\""},
      {"branch_status", "\"active\"", "unknown variant `active`, expected one of `Active`, `Merged`, `Discarded` at line 1 column 8"},
      {"branch_status", "{\"Discarded\":null}", "OK \"Discarded\""},
      {"branch_status", "{\"Discarded\": null }", "OK \"Discarded\""},
      {"branch_status", "{\"Discarded\":1}", "invalid type: integer `1`, expected unit at line 1 column 14"},
      {"branch_status", "{\"Discarded\":null,\"x\":1}", "expected value at line 1 column 17"},
      {"branch_status", "{\"Discarded\":null", "EOF while parsing an object at line 1 column 17"},
      {"branch_status", "{\"Discarded\"", "EOF while parsing an object at line 1 column 12"},
      {"branch_status", "{\"Discarded\":", "EOF while parsing a value at line 1 column 13"},
      {"branch_status", "{\"Discarded\" null}", "expected `:` at line 1 column 14"},
      {"branch_status", "{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"branch_status", "{}", "expected value at line 1 column 2"},
      {"branch_status", "{\"Nope\":null}", "unknown variant `Nope`, expected one of `Active`, `Merged`, `Discarded` at line 1 column 7"},
      {"branch_status", "1", "expected value at line 1 column 1"},
      {"branch_status", "[]", "expected value at line 1 column 1"},
      {"branch_status", "", "EOF while parsing a value at line 1 column 0"},
      {"branch_status", "\"Active\" x", "trailing characters at line 1 column 10"},
      {"branch_status", "\"Act", "EOF while parsing a string at line 1 column 4"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":{\"Tool\":null},\"timestamp\":2,\"branch_id\":0,\"metadata\":[]}", "OK {\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Tool\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":null,\"metadata\":[]}"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":null,\"metadata\":[1,2]}", "OK {\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":null,\"metadata\":[1,2]}"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":9,\"metadata\":[1,2]}", "OK {\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":9,\"metadata\":[1,2]}"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":9}", "missing field `metadata` at line 1 column 88"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"metadata\":[256]}", "invalid value: integer `256`, expected u8 at line 1 column 86"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"metadata\":[-1]}", "invalid value: integer `-1`, expected u8 at line 1 column 85"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"metadata\":\"ab\"}", "invalid type: string \"ab\", expected a sequence at line 1 column 86"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"think\",\"timestamp\":2,\"branch_id\":0,\"metadata\":[]}", "unknown variant `think`, expected one of `Observe`, `Think`, `Act`, `Tool`, `Result` at line 1 column 42"},
      {"causal_step", "[1,\"a\",\"Act\",2,0,null,[]]", "OK {\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Act\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":null,\"metadata\":[]}"},
      {"causal_step", "[1,\"a\",\"Act\",2,0]", "invalid length 5, expected struct CausalStep with 7 elements at line 1 column 17"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":9,\"embedding_id\":null,\"metadata\":[]}", "duplicate field `embedding_id` at line 1 column 102"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":\"x\",\"metadata\":[]}", "invalid type: string \"x\", expected u64 at line 1 column 89"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\\\"\\\\\\n\\u0001\\u00e9\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"metadata\":[]}", "OK {\"id\":1,\"agent_id\":\"a\\\"\\\\\\n\\u0001\xc3\xa9\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":null,\"metadata\":[]}"},
  };
  expect_outcomes(cases);
}

// The variants come in two shapes. CreateBranch and DeleteShard take the payload itself, so
// {"DeleteShard":7} is right and an inner {"shard_id":7} is a type error at 15. The other six take
// named fields, as an object or as an array in declaration order, and their error texts say
// "struct variant" where a plain struct says "struct".
TEST(Enums, CatalogueOperations) {
  // After the payload only whitespace and the closing brace may follow. Whitespace is consumed
  // before the check, so {"DeleteShard":7,"x":1} reports 16, the byte of the 7, and
  // {"DeleteShard":7 x} reports 17, the space. Names match by exact case, and an unknown one lists
  // all eight names in table order, so adding an operation changes those expected texts.
  const Case cases[] = {
      {"op", "{\"DeleteShard\":7}", "OK {\"DeleteShard\":7}"},
      {"op", "{ \"DeleteShard\" : 7 }", "OK {\"DeleteShard\":7}"},
      {"op", "{\"DeleteShard\":{\"shard_id\":7}}", "invalid type: map, expected u64 at line 1 column 15"},
      {"op", "\"DeleteShard\"", "invalid type: unit variant, expected newtype variant"},
      {"op", "\"UnregisterNode\"", "invalid type: unit variant, expected struct variant"},
      {"op", "\"Nope\"", "unknown variant `Nope`, expected one of `CreateBranch`, `DeleteShard`, `UpdateShardLeader`, `BatchUpdateShardStatus`, `SplitShard`, `MergeShard`, `UnregisterNode`, `CreateColumnFamily` at line 1 column 6"},
      {"op", "\"deleteshard\"", "unknown variant `deleteshard`, expected one of `CreateBranch`, `DeleteShard`, `UpdateShardLeader`, `BatchUpdateShardStatus`, `SplitShard`, `MergeShard`, `UnregisterNode`, `CreateColumnFamily` at line 1 column 13"},
      {"op", "{\"Nope\":1}", "unknown variant `Nope`, expected one of `CreateBranch`, `DeleteShard`, `UpdateShardLeader`, `BatchUpdateShardStatus`, `SplitShard`, `MergeShard`, `UnregisterNode`, `CreateColumnFamily` at line 1 column 7"},
      {"op", "{\"DeleteShard\":7,\"x\":1}", "expected value at line 1 column 16"},
      {"op", "{\"DeleteShard\":7 x}", "expected value at line 1 column 17"},
      {"op", "{\"DeleteShard\":7", "EOF while parsing an object at line 1 column 16"},
      {"op", "{\"DeleteShard\":7}  ", "OK {\"DeleteShard\":7}"},
      {"op", "{\"DeleteShard\":7} x", "trailing characters at line 1 column 19"},
      {"op", "{\"DeleteShard\":-7}", "invalid value: integer `-7`, expected u64 at line 1 column 17"},
      {"op", "{\"DeleteShard\":7.5}", "invalid type: floating point `7.5`, expected u64 at line 1 column 18"},
      {"op", "{\"DeleteShard\"}", "expected `:` at line 1 column 15"},
      {"op", "{\"DeleteShard\":}", "expected value at line 1 column 16"},
      {"op", "{5:1}", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"op", "{null:1}", "invalid type: null, expected variant identifier at line 1 column 5"},
      {"op", "[]", "expected value at line 1 column 1"},
      {"op", "5", "expected value at line 1 column 1"},
      {"op", "", "EOF while parsing a value at line 1 column 0"},
      {"op", "   ", "EOF while parsing a value at line 1 column 3"},
      {"op", "{\"UpdateShardLeader\":{\"shard_id\":3,\"leader\":2}}", "OK {\"UpdateShardLeader\":{\"shard_id\":3,\"leader\":2}}"},
      {"op", "{\"UpdateShardLeader\":{\"leader\":2}}", "missing field `shard_id` at line 1 column 33"},
      {"op", "{\"UpdateShardLeader\":{\"shard_id\":3,\"shard_id\":2}}", "duplicate field `shard_id` at line 1 column 45"},
      {"op", "{\"UpdateShardLeader\":[3,2]}", "OK {\"UpdateShardLeader\":{\"shard_id\":3,\"leader\":2}}"},
      {"op", "{\"UpdateShardLeader\":[3]}", "invalid length 1, expected struct variant MetadataOp::UpdateShardLeader with 2 elements at line 1 column 24"},
      {"op", "{\"UpdateShardLeader\":[3,2,1]}", "trailing characters at line 1 column 27"},
      {"op", "{\"UpdateShardLeader\":5}", "invalid type: integer `5`, expected struct variant MetadataOp::UpdateShardLeader at line 1 column 22"},
      {"op", "{\"UpdateShardLeader\":\"x\"}", "invalid type: string \"x\", expected struct variant MetadataOp::UpdateShardLeader at line 1 column 24"},
      {"op", "{\"UpdateShardLeader\":null}", "invalid type: null, expected struct variant MetadataOp::UpdateShardLeader at line 1 column 25"},
      {"op", "{\"UnregisterNode\":[]}", "invalid length 0, expected struct variant MetadataOp::UnregisterNode with 1 element at line 1 column 20"},
      {"op", "{\"UnregisterNode\":[1]}", "OK {\"UnregisterNode\":{\"node_id\":1}}"},
      {"op", "{\"MergeShard\":[1,2,3]}", "OK {\"MergeShard\":{\"left_id\":1,\"right_id\":2,\"new_shard_id\":3}}"},
      {"op", "{\"MergeShard\":[1,2]}", "invalid length 2, expected struct variant MetadataOp::MergeShard with 3 elements at line 1 column 19"},
      {"op", "{\"MergeShard\":[1,2,3,4]}", "trailing characters at line 1 column 22"},
      {"op", "{\"MergeShard\":{\"left_id\":1,\"right_id\":2}}", "missing field `new_shard_id` at line 1 column 40"},
      {"op", "{\"SplitShard\":{\"shard_id\":1,\"split_key\":[107,0],\"new_shard_id\":2}}", "OK {\"SplitShard\":{\"shard_id\":1,\"split_key\":[107,0],\"new_shard_id\":2}}"},
      {"op", "{\"SplitShard\":{\"shard_id\":1,\"split_key\":\"k\",\"new_shard_id\":2}}", "invalid type: string \"k\", expected a sequence at line 1 column 43"},
      {"op", "{\"SplitShard\":{\"shard_id\":1,\"split_key\":[256],\"new_shard_id\":2}}", "invalid value: integer `256`, expected u8 at line 1 column 44"},
      {"op", "{\"SplitShard\":{\"shard_id\":1,\"split_key\":[],\"new_shard_id\":2}}", "OK {\"SplitShard\":{\"shard_id\":1,\"split_key\":[],\"new_shard_id\":2}}"},
      {"op", "{\"BatchUpdateShardStatus\":{\"updates\":[[1,\"Normal\"],[2,{\"Merging\":null}]]}}", "OK {\"BatchUpdateShardStatus\":{\"updates\":[[1,\"Normal\"],[2,\"Merging\"]]}}"},
      {"op", "{\"BatchUpdateShardStatus\":{\"updates\":[[1]]}}", "invalid length 1, expected a tuple of size 2 at line 1 column 41"},
      {"op", "{\"BatchUpdateShardStatus\":{\"updates\":[[1,\"Normal\",3]]}}", "trailing characters at line 1 column 51"},
      {"op", "{\"BatchUpdateShardStatus\":{\"updates\":[[1,\"Normal\",]]}}", "trailing comma at line 1 column 51"},
      {"op", "{\"BatchUpdateShardStatus\":{\"updates\":[[]]}}", "invalid length 0, expected a tuple of size 2 at line 1 column 40"},
      {"op", "{\"BatchUpdateShardStatus\":{\"updates\":[{\"a\":1}]}}", "invalid type: map, expected a tuple of size 2 at line 1 column 38"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":{}}}", "OK {\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":{},\"cf_type\":1}}"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":{\"a\":[1,{\"b\":2}]},\"cf_type\":0}}", "OK {\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":{},\"cf_type\":0}}"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":[]}}", "OK {\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":{},\"cf_type\":1}}"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":[1]}}", "trailing characters at line 1 column 56"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":null}}", "invalid type: null, expected struct CfOptions at line 1 column 58"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2}}", "missing field `options` at line 1 column 44"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":4294967296,\"options\":{}}}", "invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":1,\"options\":{},\"cf_type\":256}}", "invalid value: integer `256`, expected u8 at line 1 column 70"},
      {"op", "{\"CreateColumnFamily\":[\"c\",2,{}]}", "OK {\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":{},\"cf_type\":1}}"},
      {"op", "{\"CreateColumnFamily\":[\"c\",2,{},5]}", "OK {\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":{},\"cf_type\":5}}"},
      {"op", "{\"CreateColumnFamily\":[\"c\",2]}", "invalid length 2, expected struct variant MetadataOp::CreateColumnFamily with 4 elements at line 1 column 29"},
      {"op", "{\"CreateBranch\":{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}}", "OK {\"CreateBranch\":{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}}"},
      {"op", "{\"CreateBranch\":{\"id\":1}}", "missing field `parent_id` at line 1 column 24"},
      {"op", "{\"CreateBranch\":\"x\"}", "invalid type: string \"x\", expected struct BranchMeta at line 1 column 19"},
      {"op", "{\"DeleteShard\":null}", "invalid type: null, expected u64 at line 1 column 19"},
  };
  // CreateColumnFamily mixes required and defaulted fields: ["c",2,{}] stops before cf_type and
  // gets 1, while ["c",2] lacks options at index 2 and fails with "invalid length 2". Number
  // limits are those of the field type: 4294967296 is one more than a u32 holds, and 256 one more
  // than a u8. Each element of updates must be an array of exactly two values, so [1] fails with
  // length 1 and [1,"Normal",3] fails at the 3, byte 51.
  expect_outcomes(cases);
}

// The vim rows read a VectorIndexMeta with only its first two fields given, by key or by position,
// and expect the other five at their initialisers. ["v"] fails because node_ids at index 1 is
// required. The number 1e39 is beyond the float range; it is accepted and comes back out as null,
// although a null in the input is refused for an f32.
TEST(Structs, DefaultsTuplesAndEmptyStructs) {
  // "pair" is {a, b defaulted, c}: in the array form a defaulted field may be left off, and
  // the length reported for a missing field is that field's index, as serde-derive counts.
  const Case cases[] = {
      {"vim", "{\"index_name\":\"v\",\"node_ids\":[1,2]}", "OK {\"index_name\":\"v\",\"node_ids\":[1,2],\"index_type\":\"Hnsw\",\"dim\":0,\"coarse_centroids\":[],\"centroid_node_assignments\":[],\"nprobe_coarse\":1}"},
      {"vim", "[\"v\",[1,2]]", "OK {\"index_name\":\"v\",\"node_ids\":[1,2],\"index_type\":\"Hnsw\",\"dim\":0,\"coarse_centroids\":[],\"centroid_node_assignments\":[],\"nprobe_coarse\":1}"},
      {"vim", "[\"v\"]", "invalid length 1, expected struct VectorIndexMeta with 7 elements at line 1 column 5"},
      {"vim", "[\"v\",[1],\"IvfPq\",8,[0.5,1],[3],4]", "OK {\"index_name\":\"v\",\"node_ids\":[1],\"index_type\":\"IvfPq\",\"dim\":8,\"coarse_centroids\":[0.5,1.0],\"centroid_node_assignments\":[3],\"nprobe_coarse\":4}"},
      {"vim", "[\"v\",[1],\"IvfPq\",8,[0.5,1],[3],4,5]", "trailing characters at line 1 column 34"},
      {"vim", "{\"index_name\":\"v\",\"node_ids\":[1],\"index_type\":\"Bad\"}", "unknown variant `Bad`, expected one of `Hnsw`, `PqHnsw`, `SqHnsw`, `IvfPq`, `IvfSq`, `SpfreshIvfPq`, `SpfreshLsmPq` at line 1 column 51"},
      {"vim", "{\"index_name\":\"v\",\"node_ids\":[1],\"coarse_centroids\":[1e39]}", "OK {\"index_name\":\"v\",\"node_ids\":[1],\"index_type\":\"Hnsw\",\"dim\":0,\"coarse_centroids\":[null],\"centroid_node_assignments\":[],\"nprobe_coarse\":1}"},
      {"vim", "{\"index_name\":\"v\",\"node_ids\":[1],\"coarse_centroids\":[null]}", "invalid type: null, expected f32 at line 1 column 57"},
      {"vim", "{\"node_ids\":[1]}", "missing field `index_name` at line 1 column 16"},
      {"single", "[]", "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
      {"single", "[1]", "OK {\"x\":1}"},
      {"single", "[1,2]", "trailing characters at line 1 column 4"},
      {"single", "{\"x\":1}", "OK {\"x\":1}"},
      {"pair", "[1]", "invalid length 2, expected struct Pair with 3 elements at line 1 column 3"},
      {"pair", "[1,2]", "invalid length 2, expected struct Pair with 3 elements at line 1 column 5"},
      {"pair", "[1,2,3]", "OK {\"a\":1,\"b\":2,\"c\":3}"},
      {"pair", "{\"a\":1,\"c\":3}", "OK {\"a\":1,\"b\":0,\"c\":3}"},
      {"cf_options", "{}", "OK {}"},
      {"cf_options", "[]", "OK {}"},
      {"cf_options", "[1]", "trailing characters at line 1 column 2"},
      {"cf_options", "{\"a\":1}", "OK {}"},
      {"cf_options", "null", "invalid type: null, expected struct CfOptions at line 1 column 4"},
      {"tuple", "[1,\"Normal\"]", "OK [1,\"Normal\"]"},
      {"tuple", "[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"tuple", "[]", "invalid length 0, expected a tuple of size 2 at line 1 column 2"},
      {"tuple", "[1,\"Normal\",2]", "trailing characters at line 1 column 13"},
      {"tuple", "{\"a\":1}", "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
  };
  // For pair, [1] and [1,2] both report "invalid length 2": with [1] the missing b takes its
  // default, and the first required field without a value is c, at index 2. Only the columns
  // differ, 3 and 5. The tuple row for {"a":1} says column 0 because the '{' is not consumed
  // before the type error.
  expect_outcomes(cases);
}

// The wording after the unknown name depends on how many names the table has: none, one and two
// each have their own, tested here with small tables. The "one of" list for longer tables appears
// in the BranchStatus rows above.
TEST(Enums, UnknownVariantWordingByCount) {
  constexpr std::string_view one[] = {"A"};
  constexpr std::string_view two[] = {"A", "B"};
  // Standard C++ has no zero-length arrays, so the empty table is made further down as first(0) of
  // this one-element array.
  constexpr std::string_view none[] = {"A"};
  std::size_t index = 0;
  const auto read = [&](std::span<const std::string_view> names, std::string_view text) {
    // The callback reads one value from the Deserializer that read_document sets up over the text.
    // The result is turned into a string so that success and failure can be compared in the same
    // way.
    auto s = read_document(text, [&](Deserializer& d) { return read_unit_enum(d, names, index); });
    return s ? std::string("OK") : s.error().to_string();
  };
  EXPECT_EQ(read(one, R"("X")"), "unknown variant `X`, expected `A` at line 1 column 3");
  EXPECT_EQ(read(two, R"("X")"), "unknown variant `X`, expected `A` or `B` at line 1 column 3");
  EXPECT_EQ(read(std::span(none).first(0), R"("X")"), "unknown variant `X`, there are no variants at line 1 column 3");
  EXPECT_EQ(read(two, R"({"B":null})"), "OK");
  // "B" is at position 1. As index started at 0, a read that reported success without storing the
  // position would be noticed here.
  EXPECT_EQ(index, 1u);
}

// Each record is written by to_json, read by from_json and compared with the original. Some texts
// are compared as well, since a key misspelt alike in reader and writer would pass the round trip
// alone.
TEST(Records, WrittenRecordsReadBack) {
  // The explicit length 10 keeps the trailing NUL, which construction from a plain C string would
  // drop: q, quote, b, backslash, s, line feed, tab, 01, 1f and 00. The UTF-8 part after it holds
  // a two-byte and a four-byte character.
  const std::string tricky = std::string("q\"b\\s\n\t\x01\x1f\0", 10) + "\xc3\xa9\xf0\x9f\x98\x80";
  // The largest u64 would not survive a detour through a double, which holds every integer exactly
  // only up to 2^53.
  const BranchMeta meta{std::numeric_limits<std::uint64_t>::max(), 0, 5, 1700000000123, BranchStatus::kDiscarded,
                        tricky};
  const std::string meta_json = to_json(meta);
  EXPECT_EQ(meta_json, "{\"id\":18446744073709551615,\"parent_id\":0,\"parent_snapshot_seq\":5,"
                       "\"created_at\":1700000000123,\"status\":\"Discarded\","
                       "\"label\":\"q\\\"b\\\\s\\n\\t\\u0001\\u001f\\u0000\xc3\xa9\xf0\x9f\x98\x80\"}");
  EXPECT_EQ(from_json<BranchMeta>(meta_json), meta);

  const CausalStep step{9, tricky, StepType::kTool, 42, 3, std::nullopt, {}};
  const std::string step_json = to_json(step);
  // An empty optional is written as null and not dropped, and an empty byte vector as []. Only
  // this part of the text is searched for; the comparison below covers the other members.
  EXPECT_NE(step_json.find(R"("embedding_id":null,"metadata":[])"), std::string::npos) << step_json;
  EXPECT_EQ(from_json<CausalStep>(step_json), step);
  const CausalStep with_data{1, "", StepType::kResult, 0, 0, 77, {0, 255, 7}};
  EXPECT_EQ(from_json<CausalStep>(to_json(with_data)), with_data);

  // One value per alternative, in variant order, so ops[1], ops[2] and ops[4] further down are the
  // operations their texts name. 4294967295 is the largest u32, and cf_type 0 differs from the
  // default 1, so a writer that left the field out would be noticed.
  const MetadataOp ops[] = {
      CreateBranch{meta},
      DeleteShard{7},
      UpdateShardLeader{3, 2},
      BatchUpdateShardStatus{{{1, ShardStatus::kRecovering}, {std::numeric_limits<std::uint64_t>::max(), ShardStatus::kNormal}}},
      SplitShard{1, {0x6b, 0x00}, 2},
      MergeShard{1, 2, 3},
      UnregisterNode{0},
      CreateColumnFamily{"", 4294967295u, {}, 0},
  };
  for (const MetadataOp& op : ops) {
    const std::string text = to_json(op);
    // No whitespace is written between tokens. The search covers strings too, which works because
    // the line feed and tab in the label are escaped and no string in ops contains a space; one
    // added later would fail here.
    EXPECT_EQ(text.find_first_of(" \t\n\r"), std::string::npos) << text;
    EXPECT_EQ(from_json<MetadataOp>(text), op) << text;
  }
  // Exact texts for three payload shapes: a bare value, an object of numbers, and an object with a
  // byte array, where 0x6b and 0x00 become 107 and 0.
  EXPECT_EQ(to_json(ops[1]), R"({"DeleteShard":7})");
  EXPECT_EQ(to_json(ops[2]), R"({"UpdateShardLeader":{"shard_id":3,"leader":2}})");
  EXPECT_EQ(to_json(ops[4]), R"({"SplitShard":{"shard_id":1,"split_key":[107,0],"new_shard_id":2}})");

  VectorIndexMeta index;
  index.index_name = "v";
  index.node_ids = {1, 2};
  index.index_type = VectorIndexType::kSpfreshLsmPq;
  // The written digits must be enough to restore each float exactly, as the comparison allows no
  // rounding; 0.1f has no exact binary form.
  index.coarse_centroids = {0.1f, -2.5f, 1e-7f};
  EXPECT_EQ(from_json<VectorIndexMeta>(to_json(index)), index);
}

// Fields are matched by key, so they may come in reverse as here, and unknown keys are skipped
// with their whole value. The skipped value holds a string with an escaped quote, ']' and '}',
// which must end neither the string nor the nesting early; -1.5e3 covers a skipped number.
TEST(Records, KeysInAnyOrderAndUnknownKeysWithAnyValue) {
  const auto meta = from_json<BranchMeta>(
      R"( { "label" : "L", "status" : {"Merged":null}, "extra": {"a":[1,{"b":[]},"\"]}"],"c":null},)"
      R"( "created_at":4, "parent_snapshot_seq":3, "parent_id":2, "id":1, "more": -1.5e3 } )");
  // Stops the test on failure, because the next line dereferences meta, which holds no record
  // after an error.
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(*meta, (BranchMeta{1, 2, 3, 4, BranchStatus::kMerged, "L"}));
}

TEST(Records, FailedReadsLeaveNoValue) {
  // Four fields are absent, and the error names the first of them in declaration order.
  const auto meta = from_json<BranchMeta>(R"({"id":1,"parent_id":2})");
  ASSERT_FALSE(meta.has_value());
  // message() is the text without its position; line() and column() give that separately. The
  // closing brace is byte 22 of the input.
  EXPECT_EQ(meta.error().message(), "missing field `parent_snapshot_seq`");
  EXPECT_EQ(meta.error().line(), 1u);
  EXPECT_EQ(meta.error().column(), 22u);
}

}  // namespace
}  // namespace zududor::json::testing
