/*
 * Pins the byte form of neighbour lists and of the edits made to them, and how EdgeMergeOperator
 * applies such edits to a list. The first tests hand encoded bytes and operands straight to the
 * decoder and to full_merge; the next one joins operands with partial_merge and expects full_merge
 * to give the same list as before. The last test drives the operator through the compaction
 * accumulator, once as a read and once as a compaction. Operands are passed newest first but take
 * effect from the oldest on, so their order decides the result.
 */
#include "engine/graph/edge_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/version/compaction/accumulator.h"
#include "sst_test_util.h"

namespace zududor::engine::graph {
namespace {

using sst::testing::hex;

std::string add(std::uint64_t id) { return encode_neighbor_edit(NeighborEditKind::Add, id); }
std::string remove(std::uint64_t id) { return encode_neighbor_edit(NeighborEditKind::Remove, id); }
std::string list(const std::vector<std::uint64_t>& ids) { return encode_neighbor_list(ids); }

// A list is a 4-byte little-endian count followed by 8-byte little-endian ids; an edit is a tag
// byte, 1 for add and 2 for remove, then the id in the same form. 258 is 0x0102, so its low byte
// 02 comes first, which shows the byte order where 7 alone would say less.
TEST(EdgeMergeTest, NeighborListBytes) {
  EXPECT_EQ(list({7}), hex("01000000 0700000000000000"));
  EXPECT_EQ(list({}), hex("00000000"));
  EXPECT_EQ(add(7), hex("01 0700000000000000"));
  EXPECT_EQ(remove(258), hex("02 0201000000000000"));

  struct Case {
    std::string value;
    std::vector<std::uint64_t> ids;
  };
  // Decoding yields as many whole ids as both the count and the bytes allow, and reports no error.
  // A count of 5 over 16 bytes of ids gives two; a count of 2 over 12 bytes gives one.
  const Case cases[] = {
      {"", {}},
      {hex("050000"), {}},                                                  // shorter than a count
      {hex("05000000 0100000000000000 0200000000000000"), {1, 2}},          // count above what is there
      {hex("01000000 0100000000000000 0200000000000000"), {1}},             // ids beyond the count
      {hex("02000000 0100000000000000 02000000"), {1}},                     // a partial id
      {hex("FFFFFFFF"), {}},                                                // a huge count, no ids
  };
  for (const Case& c : cases) EXPECT_EQ(decode_neighbor_list(c.value), c.ids) << c.value.size();
}

TEST(EdgeMergeTest, FullMergeTable) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::vector<std::string> operands;  // newest first, as the database passes them
    std::uint64_t max_neighbors;
    std::vector<std::uint64_t> result;
  };
  const std::string two_records_and_a_tail = add(1) + add(2) + "\x01\x03\x00\x00\x00";  // 23 bytes
  // Edits apply from the back of each operand vector. For [1,2,3] with {add 4, remove 2}, the
  // removal runs first and leaves [1,3], then 4 goes to the end: [1,3,4]. The cap trims the result
  // from the end, even when there are no operands.
  const Case cases[] = {
      {"add to nothing", std::nullopt, {add(7)}, 32, {7}},
      {"remove one, add one", list({1, 2, 3}), {add(4), remove(2)}, 32, {1, 3, 4}},
      {"remove after add", std::nullopt, {remove(5), add(5)}, 32, {}},
      {"add after remove keeps the id", std::nullopt, {add(5), remove(5)}, 32, {5}},
      {"add after remove of a listed id moves it last", list({1, 2, 3}), {add(1), remove(1)}, 32, {2, 3, 1}},
      {"an id already listed keeps its place", list({1}), {add(1)}, 32, {1}},
      {"new ids in the order they were added", list({4}), {add(9), add(8), add(7)}, 32, {4, 7, 8, 9}},
      {"a repeated add counts once", std::nullopt, {add(2), add(1), add(2)}, 32, {2, 1}},
      {"the cap drops the ids added last", list({1, 2}), {add(3)}, 2, {1, 2}},
      {"the cap also cuts an existing list", list({1, 2, 3}), {}, 2, {1, 2}},
      {"cap 0", list({1, 2}), {add(3)}, 0, {}},
      {"removal drops every copy", list({1, 1, 2}), {remove(1)}, 32, {2}},
      {"copies stay when untouched", list({1, 1, 2}), {add(3)}, 32, {1, 1, 2, 3}},
      {"an 8-byte operand is ignored", list({1}), {add(2).substr(0, 8)}, 32, {1}},
      // The records of one operand are newest first too.
      {"a partial record at the end is ignored", std::nullopt, {two_records_and_a_tail}, 32, {2, 1}},
      {"other tags are ignored", list({1}), {"\x03" + add(2).substr(1), std::string(9, '\0')}, 32, {1}},
      {"a 3-byte value is an empty list", std::string("abc"), {add(4)}, 32, {4}},
  };
  for (const Case& c : cases) {
    const EdgeMergeOperator op(c.max_neighbors);
    std::vector<std::string_view> operands(c.operands.begin(), c.operands.end());
    // An absent value and an empty one stay distinct for the operator. The views borrow from the
    // case, which outlives the call.
    const std::optional<std::string_view> existing =
        c.existing ? std::optional<std::string_view>(*c.existing) : std::nullopt;
    const std::optional<std::string> merged = op.full_merge("any key", existing, operands);
    ASSERT_TRUE(merged) << c.name;
    EXPECT_EQ(*merged, list(c.result)) << c.name;
  }
}

TEST(EdgeMergeTest, CombinedOperandsHoldTheirPartsNewestFirst) {
  // The database folds operands newest first: partial_merge(newer, older).
  const EdgeMergeOperator op(32);
  // Combining is plain concatenation, newer part first, without decoding. That works because an
  // operand is a run of 9-byte records, itself newest first, so the joined string is again a valid
  // operand.
  EXPECT_EQ(op.partial_merge("k", "left", "right"), "leftright");
  EXPECT_EQ(op.partial_merge("", "", ""), "");

  const std::string readd = *op.partial_merge("k", add(6), remove(6));  // removed, then added back
  const std::string drop = *op.partial_merge("k", remove(6), add(6));   // added, then removed
  const std::string base = list({6, 1});
  const std::vector<std::string_view> readd_ops{readd};
  const std::vector<std::string_view> drop_ops{drop};
  EXPECT_EQ(op.full_merge("k", base, readd_ops), list({1, 6}));
  EXPECT_EQ(op.full_merge("k", base, drop_ops), list({1}));

  // Folding operands first gives what merging them one by one gives.
  const std::vector<std::string> newest_first{add(3), remove(1), add(2), add(1)};
  // The folded string stays on the left, as the newer side, while each older operand joins on the
  // right. Applied from the oldest, the edits give [1], [1,2], [2], [2,3].
  std::string folded = newest_first.front();
  for (std::size_t i = 1; i < newest_first.size(); ++i) folded = *op.partial_merge("k", folded, newest_first[i]);
  const std::vector<std::string_view> separate(newest_first.begin(), newest_first.end());
  const std::vector<std::string_view> combined{folded};
  EXPECT_EQ(op.full_merge("k", std::nullopt, combined), op.full_merge("k", std::nullopt, separate));
  EXPECT_EQ(op.full_merge("k", std::nullopt, combined), list({2, 3}));
}

TEST(EdgeMergeTest, ReadsAndCompactionsLetTheNewestEditWin) {
  const EdgeMergeOperator op(32);
  const auto stored = [](const std::string& operand) { return std::string(8, '\0') + operand; };  // no expiry
  constexpr std::uint64_t kNow = 1'000'000;

  // A read: add 5 (newest) over remove 5 over the list [1].
  version::compaction::Accumulator read({}, &op, kNow);
  // Entries must be absorbed from the highest sequence down. The Put at sequence 2 ends the run of
  // operands and becomes the base they merge onto.
  read.start("n", true);
  read.absorb(4, mem::ValueType::Merge, stored(add(5)));
  read.absorb(3, mem::ValueType::Merge, stored(remove(5)));
  read.absorb(2, mem::ValueType::Put, list({1}));
  const auto outcome = read.finalize();
  ASSERT_EQ(outcome.kind, version::compaction::ReadOutcome::Kind::FullValue);
  EXPECT_EQ(outcome.values.at(0), list({1, 5}));

  // A compaction above the key's base level combines the two operands into one; applied
  // later, it has the same effect.
  version::compaction::Accumulator compaction({}, &op, kNow);
  compaction.start("n", false);
  compaction.absorb(4, mem::ValueType::Merge, stored(add(5)));
  compaction.absorb(3, mem::ValueType::Merge, stored(remove(5)));
  // No base value was absorbed and the key was started with false, so the result has to remain a
  // Merge entry; turning it into a full list would hide the list [1] stored below.
  const auto entries = compaction.resolve();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].type, mem::ValueType::Merge);
  const std::vector<std::string_view> combined{entries[0].value.substr(8)};
  EXPECT_EQ(op.full_merge("n", list({1}), combined), list({1, 5}));
}

}  // namespace
}  // namespace zududor::engine::graph
