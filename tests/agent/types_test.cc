/*
 * Pins the JSON and binary forms of BranchMeta and CausalStep, and the text names of their enums,
 * as exact strings and bytes. JSON tests feed text through a reader and compare either the record
 * written again or the full error text with its column. The binary test encodes two records,
 * decodes one back, then damages those same bytes to reach the decoder's refusals. A change in
 * field order, escaping, integer width or error wording therefore fails here.
 */
#include "agent/types.h"

#include <gtest/gtest.h>

#include <limits>

namespace zududor::agent {
namespace {

// The outcome of reading a text as a record: "OK " + the record written back, or the error
// with its position.
template <class Read>
std::string outcome(Read read, std::string_view text) {
  auto record = read(text);
  if (!record) return record.error().to_string();
  // Writing the accepted record back shows how the input was normalized: a step type given as
  // {"Tool":null} comes out as "Tool".
  return "OK " + to_json(*record);
}

// The explicit length 10 keeps the trailing NUL, at which a plain C string would end. With a
// two-byte and a four-byte UTF-8 character appended, the text is 16 bytes long.
const std::string kTricky = std::string("q\"b\\s\n\t\x01\x1f\0", 10) + "\xc3\xa9\xf0\x9f\x98\x80";

TEST(AgentTypes, BranchMetaJsonGoldenAndRoundTrip) {
  const BranchMeta branch{std::numeric_limits<std::uint64_t>::max(), 0, 5, 1700000000123, BranchStatus::Discarded,
                          kTricky};
  const std::string text = to_json(branch);
  EXPECT_EQ(text,
            "{\"id\":18446744073709551615,\"parent_id\":0,\"parent_snapshot_seq\":5,\"created_at\":1700000000123,"
            "\"status\":\"Discarded\",\"label\":\"q\\\"b\\\\s\\n\\t\\u0001\\u001f\\u0000\xc3\xa9\xf0\x9f\x98\x80\"}");
  EXPECT_EQ(branch_meta_from_json(text).value(), branch);
  // The reader also takes fields by position in an array, a variant as a one-key object holding
  // null, and surrounding whitespace.
  EXPECT_EQ(branch_meta_from_json(R"( [1,0,5,99,{"Merged":null},""] )").value(),
            (BranchMeta{1, 0, 5, 99, BranchStatus::Merged, ""}));
}

TEST(AgentTypes, BranchMetaReaderErrors) {
  const auto read = [](std::string_view t) { return branch_meta_from_json(t); };
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Columns count from 1 and mark where reading stopped: a missing field is reported at the
  // closing brace, a duplicate at the closing quote of the second key, before its value is read.
  // Unknown fields are skipped, however deeply nested.
  const Case cases[] = {
      {R"({"id":1,"parent_id":0,"parent_snapshot_seq":5,"created_at":9,"status":"Active"})",
       "missing field `label` at line 1 column 79"},
      {R"({"parent_id":0,"parent_snapshot_seq":5,"created_at":9,"status":"Active"})",
       "missing field `id` at line 1 column 72"},
      {R"({"id":1,"parent_id":0,"parent_snapshot_seq":5,"created_at":9,"status":"active","label":""})",
       "unknown variant `active`, expected one of `Active`, `Merged`, `Discarded` at line 1 column 78"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 9"},
      {R"({"id":null})", "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"label":7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {R"({"status":7})", "expected value at line 1 column 11"},
      {R"([1,0,5,9,"Active"])", "invalid length 5, expected struct BranchMeta with 6 elements at line 1 column 18"},
      {R"([1,0,5,9,"Active","",3])", "trailing characters at line 1 column 22"},
      {R"("x")", "invalid type: string \"x\", expected struct BranchMeta at line 1 column 3"},
      {R"({"x":{"y":[1,{"z":null}]},"id":1,"parent_id":0,"parent_snapshot_seq":5,"created_at":9,"status":"Active","label":"l"} )",
       R"(OK {"id":1,"parent_id":0,"parent_snapshot_seq":5,"created_at":9,"status":"Active","label":"l"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read, c.input), c.expected) << c.input;
}

TEST(AgentTypes, CausalStepJson) {
  const auto read = [](std::string_view t) { return causal_step_from_json(t); };
  const CausalStep step{9, kTricky, StepType::Tool, 42, 3, std::nullopt, ""};
  const std::string text = to_json(step);
  // An absent embedding is written as null, not left out, and empty metadata as an empty array.
  EXPECT_NE(text.find(R"("embedding_id":null,"metadata":[]})"), std::string::npos) << text;
  EXPECT_EQ(causal_step_from_json(text).value(), step);
  // Metadata bytes are written as unsigned numbers, so 0xff becomes 255 and not -1.
  const CausalStep with_data{1, "a", StepType::Result, 0, 0, 77, std::string("\0\xff\x07", 3)};
  EXPECT_EQ(to_json(with_data),
            R"({"id":1,"agent_id":"a","step_type":"Result","timestamp":0,"branch_id":0,"embedding_id":77,"metadata":[0,255,7]})");
  EXPECT_EQ(causal_step_from_json(to_json(with_data)).value(), with_data);

  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // By name, embedding_id may be left out and reads as null, while metadata is required. Each
  // metadata element must fit 0 to 255.
  const Case cases[] = {
      {R"({"id":1,"agent_id":"a","step_type":{"Tool":null},"timestamp":2,"branch_id":0,"metadata":[]})",
       R"(OK {"id":1,"agent_id":"a","step_type":"Tool","timestamp":2,"branch_id":0,"embedding_id":null,"metadata":[]})"},
      {R"({"id":1,"agent_id":"a","step_type":"Act","timestamp":2,"branch_id":0,"embedding_id":5})",
       "missing field `metadata` at line 1 column 86"},
      {R"({"id":1,"agent_id":"a","step_type":"Act","timestamp":2,"branch_id":0,"metadata":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 84"},
      {R"({"id":1,"agent_id":"a","step_type":"Act","timestamp":2,"branch_id":0,"metadata":[-1]})",
       "invalid value: integer `-1`, expected u8 at line 1 column 83"},
      {R"({"id":1,"agent_id":"a","step_type":"think","timestamp":2,"branch_id":0,"metadata":[]})",
       "unknown variant `think`, expected one of `Observe`, `Think`, `Act`, `Tool`, `Result` at line 1 column 42"},
      {R"([1,"a","Act",2,0])", "invalid length 5, expected struct CausalStep with 7 elements at line 1 column 17"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read, c.input), c.expected) << c.input;
}

TEST(AgentTypes, TextForms) {
  EXPECT_EQ(name_of(BranchStatus::Merged), "Merged");
  EXPECT_EQ(name_of(StepType::Observe), "Observe");
  EXPECT_EQ(parse_step_type("Tool"), StepType::Tool);
  // Names match by exact case, and an unknown name gives no value instead of a default.
  EXPECT_EQ(parse_step_type("tool"), std::nullopt);
  EXPECT_EQ(parse_step_type(""), std::nullopt);
}

TEST(AgentTypes, BranchMetaBinaryForm) {
  const BranchMeta empty_label{0x0102030405060708, 2, 3, 4, BranchStatus::Merged, ""};
  std::string bytes;
  util::CompactWriter w(bytes);
  encode(w, empty_label);
  // Four 8-byte integers, a 4-byte status index and an 8-byte label length make 32 + 4 + 8 = 44.
  // Stopping on a mismatch protects the fixed offsets 32 and 36 used below.
  ASSERT_EQ(bytes.size(), 44u);
  // Integers are little-endian, so the id 0x0102030405060708 starts with byte 08.
  EXPECT_EQ(bytes, std::string("\x08\x07\x06\x05\x04\x03\x02\x01"
                               "\x02\0\0\0\0\0\0\0"
                               "\x03\0\0\0\0\0\0\0"
                               "\x04\0\0\0\0\0\0\0"
                               "\x01\0\0\0"
                               "\0\0\0\0\0\0\0\0",
                               44));

  const BranchMeta labelled{7, 1, 2, 3, BranchStatus::Discarded, kTricky};
  std::string more;
  util::CompactWriter w2(more);
  encode(w2, labelled);
  // Here both sides are 60: the 44 fixed bytes plus the 16 of the label.
  EXPECT_EQ(more.size(), encoded_size(labelled));
  util::CompactReader r(more);
  BranchMeta back;
  decode(r, back);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(back, labelled);

  // Every truncation fails; a status index of 3 and a label that is not UTF-8 are refused.
  for (std::size_t n = 0; n < more.size(); ++n) {
    // A cut inside the label, even in the middle of a character, must report the short input and
    // not bad UTF-8, so the length is checked before the text.
    util::CompactReader cut(std::string_view(more).substr(0, n));
    decode(cut, back);
    EXPECT_EQ(cut.error(), "unexpected end of input") << n;
  }
  std::string bad_status = bytes;
  // Offset 32 is the low byte of the status index, after the four integers; valid indexes are 0 to
  // 2.
  bad_status[32] = 3;
  util::CompactReader r3(bad_status);
  decode(r3, back);
  EXPECT_EQ(r3.error(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // The first 36 bytes end just after the status. The new tail declares a label of length 1
  // holding 0xff, a byte that never occurs in UTF-8, so the length is right and only the text is
  // refused.
  std::string bad_label = bytes.substr(0, 36) + std::string("\x01\0\0\0\0\0\0\0\xff", 9);
  util::CompactReader r4(bad_label);
  decode(r4, back);
  EXPECT_EQ(r4.error(), "invalid utf-8 in string");
}

}  // namespace
}  // namespace zududor::agent
