/*
 * Feeds the versions of one user key, newest first, to an accumulator and checks what survives.
 * Control takes the same path throughout: start names the key and says whether it is at the base
 * level, absorb takes the versions one by one, and then resolve, finalize or flush_to gives the
 * result as stored entries, as a read outcome or as table bytes. The current time is a fixed
 * number passed to the constructor, so expiry doesn't depend on when the tests run. Snapshots cut
 * a history into stripes, and the expected lists require operands to fold within a stripe, not
 * across one.
 */
#include "engine/version/compaction/accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compaction_test_util.h"
#include "engine/sst/sst_reader.h"
#include "sst_test_util.h"

namespace zududor::engine::version::compaction {
namespace {

using mem::ValueType;
using testing::AppendOperator;
using testing::DecliningOperator;
using testing::operand;
using testing::with_expiry;

// Expiries are judged against this fixed time: 999,999 has expired and 2,000,000 hasn't. Expiry 0
// isn't a past time; the table expects such a put to stay live.
constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint64_t kPast = kNow - 1;
constexpr std::uint64_t kFuture = kNow + 1'000'000;

struct Entry {
  std::uint64_t seq;
  ValueType type;
  std::string value;
  // Vectors of entries are compared with this, so a sequence, a type, a value or the order of two
  // entries that differs fails the case.
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Lets gtest print a mismatch in readable form. It must stay in the namespace of Entry to be found
// by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Entry& v) {
  return os << "{" << v.seq << " type=" << static_cast<int>(v.type) << " '" << v.value << "'}";
}

// None gives the accumulator a null operator, while Declining gives it one that refuses to
// combine. The table expects operands to stay separate in both cases, reached by different routes.
enum class Op { None, Append, Declining };

// The operators are function-local statics, so the returned pointer stays valid after the call and
// nobody has to own it.
const MergeOperator* merge_operator(Op op) {
  static const AppendOperator append;
  static const DecliningOperator declining;
  switch (op) {
    case Op::Append: return &append;
    case Op::Declining: return &declining;
    case Op::None: return nullptr;
  }
  // Reached only if op holds a value outside the enumerators, since the switch returns for each of
  // them.
  return nullptr;
}

struct Case {
  const char* name;
  // A snapshot reads the newest version at or below its sequence, so a version equal to the
  // snapshot belongs to the older stripe. With {20} and versions 30, 20 and 10, the snapshot reads
  // 20, and 10 is dropped.
  std::vector<std::uint64_t> snapshots;
  // When true, nothing older can lie beneath the input: operands may merge onto nothing, and a
  // delete or expired put may vanish. A snapshot that still reads an older version keeps the
  // delete even then.
  bool base_level;
  Op op;
  std::vector<Entry> input;     // newest first
  std::vector<Entry> expected;  // newest first
};

// Runs one case through a fresh accumulator. The versions must go in newest first, because each
// one is judged by the newer ones already absorbed.
std::vector<Entry> resolve(const Case& c) {
  Accumulator acc(c.snapshots, merge_operator(c.op), kNow);
  acc.start("key", c.base_level);
  for (const Entry& v : c.input) acc.absorb(v.seq, v.type, v.value);
  std::vector<Entry> out;
  // The value is copied into a string of its own, so the returned entries don't depend on the
  // accumulator, which is destroyed when this function returns.
  for (const ResolvedEntry& e : acc.resolve()) out.push_back({e.sequence, e.type, std::string(e.value)});
  return out;
}

// Each row gives a history and the exact entries that should be stored for it. For example,
// snapshots {15, 25} split 30, 20, 18, 10 and 5 into the stripes 30 | 20, 18 | 10, 5. The newest
// of each stripe stays, so 30, 20 and 10 are expected. A folded result takes the sequence of its
// newest live operand: 100 and 90 onto the put at 50 become one put at 100, with the operands
// appended oldest first.
TEST(AccumulatorTest, RetentionTable) {
  const std::vector<Case> cases = {
      {"newest put hides older versions", {}, false, Op::None,
       {{30, ValueType::Put, "v3"}, {20, ValueType::Delete, ""}, {10, ValueType::Put, "v1"}},
       {{30, ValueType::Put, "v3"}}},
      {"operands fold onto the put below them", {}, false, Op::Append,
       {{100, ValueType::Merge, operand("m100")}, {90, ValueType::Merge, operand("m90")}, {50, ValueType::Put, "b"}},
       {{100, ValueType::Put, "b,m90,m100"}}},
      {"declined operands keep their own sequences", {}, false, Op::Declining,
       {{100, ValueType::Merge, operand("m100")}, {90, ValueType::Merge, operand("m90")}},
       {{100, ValueType::Merge, operand("m100")}, {90, ValueType::Merge, operand("m90")}}},
      {"operands above unknown older versions merge partially", {}, false, Op::Append,
       {{100, ValueType::Merge, operand("m100")}, {90, ValueType::Merge, operand("m90")}},
       {{100, ValueType::Merge, operand("m90,m100")}}},
      {"operands at the bottom merge onto nothing", {}, true, Op::Append,
       {{100, ValueType::Merge, operand("m100")}, {90, ValueType::Merge, operand("m90")}},
       {{100, ValueType::Put, "m90,m100"}}},
      {"a declined base merge keeps the base under the operands", {}, false, Op::Declining,
       {{30, ValueType::Merge, operand("m30")}, {20, ValueType::Merge, operand("m20")}, {10, ValueType::Put, "b"}},
       {{30, ValueType::Merge, operand("m30")}, {20, ValueType::Merge, operand("m20")}, {10, ValueType::Put, "b"}}},
      {"without an operator the base stays under the operands", {}, true, Op::None,
       {{30, ValueType::Merge, operand("m30")}, {10, ValueType::Put, "b"}},
       {{30, ValueType::Merge, operand("m30")}, {10, ValueType::Put, "b"}}},
      {"a delete under operands stays under them", {}, false, Op::None,
       {{30, ValueType::Merge, operand("m30")}, {20, ValueType::Merge, operand("m20")}, {10, ValueType::Delete, ""},
        {5, ValueType::Put, "old"}},
       {{30, ValueType::Merge, operand("m30")}, {20, ValueType::Merge, operand("m20")}, {10, ValueType::Delete, ""}}},
      {"operands over a delete merge onto nothing", {}, false, Op::Append,
       {{30, ValueType::Merge, operand("m30")}, {20, ValueType::Merge, operand("m20")}, {10, ValueType::Delete, ""},
        {5, ValueType::Put, "old"}},
       {{30, ValueType::Put, "m20,m30"}}},
      {"a short merge value has no expiry", {}, false, Op::Append,
       {{10, ValueType::Merge, "abcde"}, {5, ValueType::Put, "x"}},
       {{10, ValueType::Put, "x,abcde"}}},
      {"an expired operand is dropped", {}, false, Op::Append,
       {{30, ValueType::Merge, with_expiry(kPast, "gone")}, {20, ValueType::Merge, operand("m20")},
        {10, ValueType::Put, "b"}},
       {{20, ValueType::Put, "b,m20"}}},
      {"only expired operands leave nothing", {}, true, Op::Append,
       {{30, ValueType::Merge, with_expiry(kPast, "gone")}},
       {}},
      {"an expiring operand is never folded", {}, false, Op::Append,
       {{20, ValueType::Merge, with_expiry(kFuture, "m20")}, {10, ValueType::Put, "b"}},
       {{20, ValueType::Merge, with_expiry(kFuture, "m20")}, {10, ValueType::Put, "b"}}},
      {"operands are never folded onto an expiring base", {}, false, Op::Append,
       {{20, ValueType::Merge, operand("m20")}, {10, ValueType::PutWithTTL, with_expiry(kFuture, "b")}},
       {{20, ValueType::Merge, operand("m20")}, {10, ValueType::PutWithTTL, with_expiry(kFuture, "b")}}},
      {"a live put with expiry 0 hides older versions", {}, false, Op::None,
       {{20, ValueType::PutWithTTL, with_expiry(0, "v")}, {10, ValueType::Put, "old"}},
       {{20, ValueType::PutWithTTL, with_expiry(0, "v")}}},
      {"an expired put becomes a delete above the base level", {}, false, Op::None,
       {{40, ValueType::PutWithTTL, with_expiry(kPast, "v")}, {10, ValueType::Put, "old"}},
       {{40, ValueType::Delete, ""}}},
      {"an expired put at the base level leaves nothing", {}, true, Op::None,
       {{40, ValueType::PutWithTTL, with_expiry(kPast, "v")}, {10, ValueType::Put, "old"}},
       {}},
      {"an older expired put never deletes a newer value", {45}, false, Op::None,
       {{50, ValueType::Put, "live"}, {40, ValueType::PutWithTTL, with_expiry(kPast, "v")}},
       {{50, ValueType::Put, "live"}, {40, ValueType::Delete, ""}}},
      {"an older expired put at the base level is simply gone", {45}, true, Op::None,
       {{50, ValueType::Put, "live"}, {40, ValueType::PutWithTTL, with_expiry(kPast, "v")}},
       {{50, ValueType::Put, "live"}}},
      {"a lone delete at the base level is dropped", {}, true, Op::None,
       {{20, ValueType::Delete, ""}, {10, ValueType::Put, "old"}},
       {}},
      {"a delete above the base level is kept", {}, false, Op::None,
       {{20, ValueType::Delete, ""}, {10, ValueType::Put, "old"}},
       {{20, ValueType::Delete, ""}}},
      {"each snapshot stripe keeps its newest version", {15, 25}, false, Op::None,
       {{30, ValueType::Put, "v30"}, {20, ValueType::Put, "v20"}, {18, ValueType::Put, "v18"},
        {10, ValueType::Put, "v10"}, {5, ValueType::Put, "v5"}},
       {{30, ValueType::Put, "v30"}, {20, ValueType::Put, "v20"}, {10, ValueType::Put, "v10"}}},
      {"a snapshot at a version's sequence reads that version", {20}, false, Op::None,
       {{30, ValueType::Put, "v30"}, {20, ValueType::Put, "v20"}, {10, ValueType::Put, "v10"}},
       {{30, ValueType::Put, "v30"}, {20, ValueType::Put, "v20"}}},
      {"a delete stays while a snapshot reads an older version", {15}, true, Op::None,
       {{20, ValueType::Delete, ""}, {10, ValueType::Put, "v10"}},
       {{20, ValueType::Delete, ""}, {10, ValueType::Put, "v10"}}},
      {"operands never fold across a snapshot", {15}, false, Op::Append,
       {{20, ValueType::Merge, operand("m20")}, {10, ValueType::Put, "b"}},
       {{20, ValueType::Merge, operand("m20")}, {10, ValueType::Put, "b"}}},
      {"operands fold within their stripe", {15}, false, Op::Append,
       {{30, ValueType::Merge, operand("m30")}, {20, ValueType::Put, "b"}, {12, ValueType::Merge, operand("m12")},
        {11, ValueType::Merge, operand("m11")}, {10, ValueType::Put, "a"}, {5, ValueType::Put, "old"}},
       {{30, ValueType::Put, "b,m30"}, {12, ValueType::Put, "a,m11,m12"}}},
      {"nothing absorbed resolves to nothing", {}, true, Op::Append, {}, {}},
  };
  for (const Case& c : cases) {
    // The rows share one loop, so the name in the message is what tells which row failed; the
    // remaining rows still run.
    EXPECT_EQ(resolve(c), c.expected) << c.name;
  }
}

// The return value of absorb tells the caller whether older versions can still matter. Snapshot 15
// splits this history into 30, 20 | 10, 5. The put at 20 settles the upper stripe but the snapshot
// still needs a version from the lower one, so true first comes with the put at 10.
TEST(AccumulatorTest, AbsorbReportsWhenOlderVersionsAreHidden) {
  Accumulator acc({15}, nullptr, kNow);
  acc.start("k", false);
  EXPECT_FALSE(acc.absorb(30, ValueType::Merge, operand("m")));  // older versions still count
  EXPECT_FALSE(acc.absorb(20, ValueType::Put, "v"));             // a snapshot reads below it
  EXPECT_TRUE(acc.absorb(10, ValueType::Put, "w"));              // the oldest stripe is decided
  // Absorbing past the deciding version is allowed: the answer stays true.
  EXPECT_TRUE(acc.absorb(5, ValueType::Put, "x"));
}

// One accumulator serves many keys in turn. The first key leaves an unfolded operand at sequence
// 9; if start let it through, the second key would show that operand beside its put at 3.
TEST(AccumulatorTest, StartClearsThePreviousKey) {
  Accumulator acc({}, nullptr, kNow);
  acc.start("a", false);
  acc.absorb(9, ValueType::Merge, operand("m"));
  ASSERT_EQ(acc.resolve().size(), 1u);
  acc.start("b", true);
  acc.absorb(3, ValueType::Put, "v");
  const auto entries = acc.resolve();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sequence, 3u);
  EXPECT_EQ(entries[0].value, "v");
  EXPECT_EQ(acc.user_key(), "b");
}

// Checks finalize, which turns the absorbed versions into what a reader sees instead of what is
// stored. Values come back without their expiry prefix.
TEST(AccumulatorTest, FinalizeGivesTheReadersOutcome) {
  struct ReadCase {
    const char* name;
    Op op;
    std::vector<Entry> input;
    ReadOutcome::Kind kind;
    // Unresolved operands are listed newest first, as \"b\", \"a\", whereas merged ones read
    // oldest first within a single value, as \"a,b\".
    std::vector<std::string> values;
  };
  const std::vector<ReadCase> cases = {
      {"full value from merges onto a put", Op::Append,
       {{100, ValueType::Merge, operand("m100")}, {90, ValueType::Merge, operand("m90")}, {50, ValueType::Put, "b"}},
       ReadOutcome::Kind::FullValue, {"b,m90,m100"}},
      {"value of a put with expiry", Op::None, {{5, ValueType::PutWithTTL, with_expiry(kFuture, "v")}},
       ReadOutcome::Kind::FullValue, {"v"}},
      // Stored unfolded because of their expiries, yet read as one value.
      {"operands with an expiry onto a put", Op::Append,
       {{7, ValueType::Merge, with_expiry(kFuture, "b")}, {6, ValueType::PutWithTTL, with_expiry(kFuture, "a")}},
       ReadOutcome::Kind::FullValue, {"a,b"}},
      {"one operand", Op::None, {{5, ValueType::Merge, operand("m")}}, ReadOutcome::Kind::OneOperand, {"m"}},
      {"partially merged operands", Op::Append,
       {{6, ValueType::Merge, operand("b")}, {5, ValueType::Merge, operand("a")}}, ReadOutcome::Kind::OneOperand,
       {"a,b"}},
      {"unresolved operands", Op::Declining,
       {{6, ValueType::Merge, operand("b")}, {5, ValueType::Merge, operand("a")}}, ReadOutcome::Kind::Unresolved,
       {"b", "a"}},
      {"deleted", Op::None, {{6, ValueType::Delete, ""}, {5, ValueType::Put, "a"}}, ReadOutcome::Kind::Deleted, {}},
      {"expired put reads as deleted", Op::None, {{6, ValueType::PutWithTTL, with_expiry(kPast, "a")}},
       ReadOutcome::Kind::Deleted, {}},
      {"nothing", Op::None, {}, ReadOutcome::Kind::Nothing, {}},
  };
  for (const ReadCase& c : cases) {
    Accumulator acc({}, merge_operator(c.op), kNow);
    // With no snapshots the whole history is one stripe. A delete or expired put gives Deleted,
    // which differs from the Nothing of an empty history.
    acc.start("k", false);
    for (const Entry& v : c.input) acc.absorb(v.seq, v.type, v.value);
    const ReadOutcome outcome = acc.finalize();
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.values, c.values) << c.name;
  }
}

// Without an operator or snapshots, both operands and the delete under them survive, so the table
// must hold three internal keys rather than one merged entry.
TEST(AccumulatorTest, FlushWritesInternalKeysWithTheirOwnSequences) {
  sst::testing::TempDir dir;
  const auto path = dir / "000001.sst";
  sst::TableBuilder builder = sst::testing::make_builder(path, 1, {});
  Accumulator acc({}, nullptr, kNow);
  acc.start("k", false);
  acc.absorb(30, ValueType::Merge, operand("m30"));
  acc.absorb(20, ValueType::Merge, operand("m20"));
  acc.absorb(10, ValueType::Delete, "");
  const auto bytes = acc.flush_to(builder);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // The count covers keys and values. Each internal key is the one-byte user key plus an
  // eight-byte trailer, so three keys take 27 bytes. The two operands have payloads of equal
  // length, hence twice the size of one, and the delete adds no value bytes.
  EXPECT_EQ(*bytes, 3 * 9 + 2 * operand("m30").size());
  // The table has to be finished before it is opened below; finish consumes the builder, so it
  // mustn't be used afterwards.
  auto meta = std::move(builder).finish();
  ASSERT_TRUE(meta) << meta.error().to_string();

  auto reader = sst::SstReader::open(path, 1, nullptr, nullptr);
  ASSERT_TRUE(reader);
  auto it = sst::SstReader::iter(*reader);
  std::vector<std::pair<std::string, std::string>> entries;
  for (it->seek_to_first(); it->valid(); it->next()) entries.emplace_back(it->key(), it->value());
  // The loop also ends if the iterator stops on an error, so the status is checked before the
  // entries are compared.
  ASSERT_TRUE(it->status());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {sst::testing::ikey("k", 30, ValueType::Merge), operand("m30")},
      {sst::testing::ikey("k", 20, ValueType::Merge), operand("m20")},
      {sst::testing::ikey("k", 10, ValueType::Delete), ""},
  };
  EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace zududor::engine::version::compaction
