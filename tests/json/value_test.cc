// The document tree: parsing with the pull parser's errors, writing, and typed reading from a
// tree through ValueReader with the same helpers as from text.

#include <gtest/gtest.h>

#include "outcome.h"
#include "records.h"
#include "util/json/value.h"
#include "util/json/value_reader.h"
#include "util/json/writer.h"

namespace zududor::json::testing {
namespace {

// Folds both results of a parse into one string, so a table row can expect either the rewritten
// text after "OK " or the complete error message. A failed parse returns before a Writer exists,
// so no partial output can mix with an error.
std::string parse_and_write(std::string_view text) {
  auto value = parse_value(text);
  if (!value) return value.error().to_string();
  Writer w;
  write_value(w, *value);
  // The Writer is finished at this point: take() is called on it as an rvalue, and w is not used
  // again.
  return "OK " + std::move(w).take();
}

TEST(ValueParse, TextsAndErrors) {
  // Errors as serde_json's reading of a Value; numbers written from their values.
  struct Case {
    // Built from a string literal, so the view ends at the first raw NUL byte. Rows that need a
    // NUL therefore spell it as a JSON escape.
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"{\"b\":1,\"a\":[1,-2,1.5,1e3,-0,18446744073709551616,\"x\",true,false,null,{}]}", "OK {\"b\":1,\"a\":[1,-2,1.5,1000.0,-0.0,1.8446744073709552e19,\"x\",true,false,null,{}]}"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"  [1]  ", "OK [1]"},
      {"\n[1,\n 2,\n x]", "expected value at line 4 column 2"},
      {"\"\\ud800\\udc00\"", "OK \"\xf0\x90\x80\x80\""},
      {"\"\\ud800\\\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u\"", "EOF while parsing a string at line 1 column 10"},
      {"\"\\ud800\\u00\"", "EOF while parsing a string at line 1 column 12"},
      {"\"\\ud800\"x", "unexpected end of hex escape at line 1 column 8"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"[-1e999]", "number out of range at line 1 column 7"},
      {"[1e-999]", "OK [0.0]"},
      {"[99999999999999999999999e-5]", "OK [1e18]"},
      {"[0.000000000000000000000000000000000000000000001e50]", "OK [100000.0]"},
      {"[1.5e+3,1.5E-3,0.0,-0.0,123.456e2]", "OK [1500.0,0.0015,0.0,-0.0,12345.6]"},
      {"[3.0e-5,1e21,1e-5,1.2e-6,123456789.123456789]", "OK [0.00003,1e21,0.00001,1.2e-6,123456789.12345679]"},
      {"{\"a\\u0000b\":\"\\u0000\\u001f\\u007f\"}", "OK {\"a\\u0000b\":\"\\u0000\\u001f\x7f\"}"},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{\"a\":1}{\"b\":2}", "trailing characters at line 1 column 8"},
  };
  for (const Case& c : cases) {
    // The input is streamed because all rows share this one expectation, and it shows which row
    // failed.
    EXPECT_EQ(parse_and_write(c.input), c.expected) << c.input;
  }
}

// Pins both sides of the limit: 127 nested arrays parse and are written back unchanged, and the
// 128th opening bracket is refused at its own column.
TEST(ValueParse, RecursionLimitIs128NestedContainers) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(parse_and_write(nested(127)), "OK " + nested(127));
  EXPECT_EQ(parse_and_write(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Brackets fill columns 1 to 64 and the first brace is column 65. The second brace, at column
  // 66, stands where a key must be, so the key error comes long before the depth limit.
  EXPECT_EQ(parse_and_write(std::string(64, '[') + std::string(64, '{') ), "key must be a string at line 1 column 66");
  // The same column as for 128 brackets shows that parsing stops at the limit, however much deeper
  // the input goes.
  EXPECT_EQ(parse_and_write(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

// The tree keeps members in source order and keeps both entries for "b". Positions point at the
// first character of a value, not at its key.
TEST(ValueParse, MembersKeepOrderDuplicatesAndPositions) {
  auto value = parse_value("{\n  \"b\": [1, {\"k\": null}],\n  \"a\": \"x\",\n\t\"b\": -2.5e1\n}");
  // Must be an ASSERT, since every later line dereferences value.
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(value->position(), (Position{1, 1}));
  const Value::Object& members = value->as_object();
  // Stops the test on a wrong count, as members[0] to members[2] are indexed below.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[0].value.position(), (Position{2, 8}));
  EXPECT_EQ(members[0].value.as_array()[1].position(), (Position{2, 12}));
  EXPECT_EQ(members[0].value.as_array()[1].as_object()[0].value.position(), (Position{2, 18}));
  EXPECT_EQ(members[1].value.position(), (Position{3, 8}));
  // The tab before the key counts as one column, which puts the minus sign at column 7.
  EXPECT_EQ(members[2].value.position(), (Position{4, 7}));
  // The literal keeps its source spelling; it is not rewritten as -25.0.
  EXPECT_EQ(members[2].value.number_literal(), "-2.5e1");
  ASSERT_NE(value->find("b"), nullptr);
  EXPECT_EQ(value->find("b")->kind(), Value::Kind::kArray);  // the first of the two
  EXPECT_EQ(value->find("z"), nullptr);
}

// Also covers the array form of a struct, where elements fill the fields in order: for branch_meta
// six are needed, and five or seven fail with different messages. An f32 of 1e39 is above the
// largest finite float and is written as null.
TEST(ValueReading, RecordsFromParsedTrees) {
  // Errors carry the position of the value they are about: an object's own errors (missing
  // or repeated fields) point at the object, a scalar's at the scalar.
  struct Case {
    // Selects which record tree_outcome reads the input as.
    std::string_view type;
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"branch_meta", "{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}", "OK {\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\",\"label\":\"x\"}"},
      {"branch_meta", "[1,0,5,99,\"Merged\",\"lbl\"]", "OK {\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Merged\",\"label\":\"lbl\"}"},
      {"branch_meta", "[1,0,5,99,\"Merged\"]", "invalid length 5, expected struct BranchMeta with 6 elements at line 1 column 1"},
      {"branch_meta", "[1,0,5,99,\"Merged\",\"l\",7]", "invalid length 7, expected fewer elements in array at line 1 column 1"},
      {"branch_meta", "{\n \"id\":1,\n \"id\":2}", "duplicate field `id` at line 1 column 1"},
      {"branch_meta", "{\"id\":1,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"Active\"}", "missing field `label` at line 1 column 1"},
      {"branch_meta", "{\"id\":1,\"parent_id\":0,\n  \"parent_snapshot_seq\":5,\"created_at\":99,\"status\":\"active\",\"label\":\"x\"}", "unknown variant `active`, expected one of `Active`, `Merged`, `Discarded` at line 2 column 52"},
      {"branch_meta", "{\"id\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"branch_meta", "{\"id\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 7"},
      {"branch_meta", " \"x\"", "invalid type: string \"x\", expected struct BranchMeta at line 1 column 2"},
      {"branch_meta", "{\"status\":{\"Active\":null,\"x\":1}}", "invalid value: map, expected map with a single key at line 1 column 11"},
      {"branch_meta", "{\"status\":5}", "invalid type: integer `5`, expected string or map at line 1 column 11"},
      {"branch_meta", "{\"status\":{\"Active\":5}}", "invalid type: integer `5`, expected unit at line 1 column 21"},
      {"causal_step", "[1,\"a\",\"Act\",2,0,null,[]]", "OK {\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Act\",\"timestamp\":2,\"branch_id\":0,\"embedding_id\":null,\"metadata\":[]}"},
      {"causal_step", "{\"id\":1,\"agent_id\":\"a\",\"step_type\":\"Think\",\"timestamp\":2,\"branch_id\":0,\"metadata\":[1,256]}", "invalid value: integer `256`, expected u8 at line 1 column 86"},
      {"op", "{\"DeleteShard\":7}", "OK {\"DeleteShard\":7}"},
      {"op", "\"DeleteShard\"", "invalid type: unit variant, expected newtype variant at line 1 column 1"},
      {"op", "\"Nope\"", "unknown variant `Nope`, expected one of `CreateBranch`, `DeleteShard`, `UpdateShardLeader`, `BatchUpdateShardStatus`, `SplitShard`, `MergeShard`, `UnregisterNode`, `CreateColumnFamily` at line 1 column 1"},
      {"op", "{\"MergeShard\":[1,2]}", "invalid length 2, expected struct variant MetadataOp::MergeShard with 3 elements at line 1 column 15"},
      {"op", "{\"MergeShard\":[1,2,3,4]}", "invalid length 4, expected fewer elements in array at line 1 column 15"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":[]}}", "OK {\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":{},\"cf_type\":1}}"},
      {"op", "{\"CreateColumnFamily\":{\"name\":\"c\",\"cf_id\":2,\"options\":[1]}}", "invalid length 1, expected fewer elements in array at line 1 column 55"},
      {"op", "{}", "invalid value: map, expected map with a single key at line 1 column 1"},
      {"vim", "[\"v\",[1,2]]", "OK {\"index_name\":\"v\",\"node_ids\":[1,2],\"index_type\":\"Hnsw\",\"dim\":0,\"coarse_centroids\":[],\"centroid_node_assignments\":[],\"nprobe_coarse\":1}"},
      {"tuple", "[1,\"Normal\",2]", "invalid length 3, expected fewer elements in array at line 1 column 1"},
      {"f32", "0.1", "OK 0.1"},
      {"f32", "1e39", "OK null"},
      {"u64", "18446744073709551615", "OK 18446744073709551615"},
      {"string", "\"x\"", "OK \"x\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree_outcome(c.type, c.input), c.expected) << c.type << " <- " << c.input;
  }
}

// Compares the two readers with each other instead of with fixed text. The rows include members
// out of order, both spellings of a variant, an unknown nested member, and the smallest i64 and
// largest u64.
TEST(ValueReading, AgreesWithThePullParserOnValidRecords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"causal_step", R"({"metadata":[0,255],"embedding_id":5,"id":1,"agent_id":"\u00e9\n","step_type":{"Result":null},"timestamp":2,"branch_id":3})"},
      {"op", R"({"BatchUpdateShardStatus":{"updates":[[1,"Normal"],[18446744073709551615,{"Merging":null}]]}})"},
      {"op", R"({"SplitShard":[1,[7],2]})"},
      {"vim", R"({"index_name":"v","node_ids":[],"coarse_centroids":[0.1,1e-7,-0],"ignored":{"deep":[[{}]]}})"},
      {"pair", R"([1,2,3])"},
      {"f64", "123456789.123456789"},
      {"f32", "0.30000001"},
      {"i64", "-9223372036854775808"},
      {"opt_u64", "null"},
  };
  for (const auto& [type, text] : cases) {
    EXPECT_EQ(tree_outcome(type, text), outcome(type, text)) << text;
  }
}

// A tree built by hand, as a configuration reader builds one from YAML or INI: all scalars
// are text, and no positions are known.
struct Section {
  bool sync = false;
  std::uint64_t target_file_size = 0;
  // text_section leaves this member out, so the 10.0 checked after a successful read is what an
  // absent member yields.
  double level_multiplier = 10.0;
  std::string name;
};

// Members given with field are required, and a missing one is an error that names it. Only
// level_multiplier may be absent.
Status read_json(Deserializer& d, Section& s) {
  return read_struct(d, "struct Section", field("sync", s.sync), field("target_file_size", s.target_file_size),
                     defaulted_field("level_multiplier", s.level_multiplier), field("name", s.name));
}

// The name is fixed at "123", text that would also pass as a number, so a caller can check that a
// string member is not converted.
Value text_section(std::string sync, std::string size) {
  Value::Object members;
  members.push_back({"sync", Value::string(std::move(sync))});
  members.push_back({"target_file_size", Value::string(std::move(size))});
  members.push_back({"name", Value::string("123")});
  return Value::object(std::move(members));
}

// Returns a bare "OK" without the record, so callers look at out for the values. The tree may be a
// temporary, because it lives until the call has returned.
std::string read_section(const Value& tree, ValueReaderOptions options, Section& out) {
  auto s = read_tree(tree, [&](Deserializer& d) { return read_json(d, out); }, options);
  return s ? "OK" : s.error().to_string();
}

// One Section is reused for every read, so its members are checked right after the successful
// read, before the failing ones.
TEST(ValueReading, ScalarsFromText) {
  Section s;
  EXPECT_EQ(read_section(text_section("true", "67108864"), {.scalars_from_text = true}, s), "OK");
  EXPECT_TRUE(s.sync);
  EXPECT_EQ(s.target_file_size, 67108864u);
  EXPECT_EQ(s.level_multiplier, 10.0);
  EXPECT_EQ(s.name, "123");  // text stays text where text is read

  // Text that is not a number or boolean keeps the type error; without the option text is
  // never converted. No positions: the messages carry none.
  EXPECT_EQ(read_section(text_section("yes", "1"), {.scalars_from_text = true}, s),
            "invalid type: string \"yes\", expected a boolean");
  // "-1" does parse as a number, so it fails on the u64 range and not on its type.
  EXPECT_EQ(read_section(text_section("true", "-1"), {.scalars_from_text = true}, s),
            "invalid value: integer `-1`, expected u64");
  // The trailing space keeps the text from being a number as a whole, so it stays a string and
  // gives the type error.
  EXPECT_EQ(read_section(text_section("true", "1 "), {.scalars_from_text = true}, s),
            "invalid type: string \"1 \", expected u64");
  // target_file_size is text here too, but sync comes first in the tree and its error ends the
  // read.
  EXPECT_EQ(read_section(text_section("true", "1"), {}, s), "invalid type: string \"true\", expected a boolean");

  // Passed below without std::move, because the list is changed and used a second time.
  Value::Object incomplete;
  incomplete.push_back({"sync", Value::boolean(true)});
  incomplete.push_back({"sync", Value::boolean(false)});
  // Required members are missing here as well, yet the repeated one is what gets reported.
  EXPECT_EQ(read_section(Value::object(incomplete), {}, s), "duplicate field `sync`");
  incomplete.pop_back();
  // With one sync left, both target_file_size and name are absent; the error names the one listed
  // first in read_json.
  EXPECT_EQ(read_section(Value::object(incomplete), {}, s), "missing field `target_file_size`");
}

}  // namespace
}  // namespace zududor::json::testing
