/*
 * Tests how a compaction plan reports on itself, and the user-key helpers that deal with key
 * ranges. No table is opened: file() builds metadata by hand, and the assertions read what a plan
 * derives from it, namely input order, key range and whether the files can move down as they are.
 * The KeyBounds tests then check the ordering rules on encoded keys and on plain user-key ranges.
 */
#include "engine/version/compaction/plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/mem/internal_key.h"
#include "engine/version/compaction/key_bounds.h"

namespace zududor::engine::version::compaction {
namespace {

using mem::InternalKey;
using mem::ValueType;

// Size 100 and entry count 1 are filler. Both bounds are Put keys with the same sequence, so `seq`
// alone decides which of two files with equal user keys sorts first.
FileMetaPtr file(std::uint64_t number, std::string_view smallest, std::string_view largest,
                 std::uint64_t seq = 10) {
  return std::make_shared<const FileMetaData>(number, 100, 1, InternalKey::encode(smallest, seq, ValueType::Put),
                                              InternalKey::encode(largest, seq, ValueType::Put));
}

TEST(CompactionPlanTest, EmptyPlanHasNoDetail) {
  CompactionPlan plan;
  EXPECT_FALSE(plan.get_detail_info().has_value());
  EXPECT_TRUE(plan.all_input_files().empty());
}

TEST(CompactionPlanTest, InputsListUpperThenLowerAndTheRangeSpansAll) {
  CompactionPlan plan{{0, {file(1, "a", "m"), file(2, "b", "c")}}, {1, {file(3, "d", "z")}}, 1, 7};
  const auto inputs = plan.all_input_files();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0]->number(), 1u);
  EXPECT_EQ(inputs[1]->number(), 2u);
  EXPECT_EQ(inputs[2]->number(), 3u);

  const auto detail = plan.get_detail_info();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->file_numbers, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(detail->smallest, InternalKey::encode("a", 10, ValueType::Put));
  EXPECT_EQ(detail->largest, InternalKey::encode("z", 10, ValueType::Put));
  // Either reason is enough here: a lower file takes part, and a..m overlaps b..c.
  EXPECT_FALSE(plan.is_trivial_move());
}

TEST(CompactionPlanTest, RangeUsesInternalKeyOrderNotRawBytes) {
  // Raw bytes put "ab"+trailer before "a"+trailer when the trailer's first byte exceeds 'b';
  // internal-key order puts the prefix "a" first. A newer version of a key sorts first.
  CompactionPlan plan{{1, {file(1, "ab", "ab"), file(2, "a", "a", 5), file(3, "a", "a", 9)}}, {}, 2, 1};
  const auto detail = plan.get_detail_info();
  ASSERT_TRUE(detail);
  // In internal order the bounds run a@9, a@5, ab@10, so the smallest comes from the last file
  // listed and the largest from the first.
  EXPECT_EQ(detail->smallest, InternalKey::encode("a", 9, ValueType::Put));
  EXPECT_EQ(detail->largest, InternalKey::encode("ab", 10, ValueType::Put));
}

TEST(CompactionPlanTest, UpperFilesThatShareNoUserKeyAndNothingBelowMoveTrivially) {
  struct Case {
    const char* name;
    CompactionPlan plan;
    bool trivial;
  };
  // Ranges are closed, so a..d and d..f share d, and moving both would leave versions of d in two
  // files of level 1. The three sorted files are listed in descending key order, so the answer
  // must not hang on the listing order.
  const Case cases[] = {
      {"one file", {{1, {file(4, "a", "b")}}, {2, {}}, 2, 1}, true},
      {"sorted level-0 files, listed newest first",
       {{0, {file(7, "g", "i"), file(6, "d", "f"), file(5, "a", "c")}}, {1, {}}, 1, 1},
       true},
      {"level-0 files that overlap", {{0, {file(5, "a", "e"), file(6, "d", "f")}}, {1, {}}, 1, 1}, false},
      {"level-0 files that share one user key", {{0, {file(5, "a", "d"), file(6, "d", "f")}}, {1, {}}, 1, 1}, false},
      {"a file below", {{0, {file(5, "a", "c")}}, {1, {file(8, "b", "b")}}, 1, 1}, false},
      {"no file", {{0, {}}, {1, {}}, 1, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.plan.is_trivial_move(), c.trivial) << c.name;
}

TEST(KeyBoundsTest, BoundsEncloseEveryVersionOfTheUserKey) {
  for (const std::string user : {"", "k", "a\xff"}) {
    const std::string first = first_internal_key_of(user);
    const std::string last = last_internal_key_of(user);
    for (const ValueType type : {ValueType::Put, ValueType::Delete, ValueType::Merge, ValueType::PutWithTTL}) {
      for (const std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{1}, mem::kMaxSequence}) {
        const std::string key = InternalKey::encode(user, seq, type);
        // The first bound lies strictly before each real key, while the last bound may equal one.
        EXPECT_TRUE(mem::compare_internal_keys(first, key) < 0);
        EXPECT_TRUE(mem::compare_internal_keys(last, key) >= 0);
      }
    }
    // Appending a zero byte gives the next possible user key, so no other user key fits between
    // the two bounds.
    EXPECT_TRUE(mem::compare_internal_keys(first_internal_key_of(user + std::string(1, '\0')), last) > 0);
  }
}

TEST(KeyBoundsTest, OverlapOfClosedUserKeyRanges) {
  EXPECT_TRUE(user_ranges_overlap("a", "m", "m", "z"));
  EXPECT_FALSE(user_ranges_overlap("a", "l", "m", "z"));
  EXPECT_TRUE(user_ranges_overlap("b", "c", "a", "z"));
  // A shared prefix is not an overlap: ab sorts after a.
  EXPECT_FALSE(user_ranges_overlap("ab", "ab", "a", "a"));
}

}  // namespace
}  // namespace zududor::engine::version::compaction
