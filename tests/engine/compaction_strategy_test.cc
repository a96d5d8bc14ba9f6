/*
 * Tests which level a compaction strategy finds due and which files it puts in a plan.
 * make_version() turns a list of FileSpec rows into a Version holding only metadata, strategy()
 * builds a level strategy with round targets, and plans are mostly compared by file number. The
 * table-driven tests run many layouts through needs_compaction() or pick_quiet_compaction(); the
 * others look closely at a few. A file is marked busy in two ways, by its number in RunningFiles
 * or by the flag on its metadata, and both are exercised.
 */
#include "engine/version/compaction/strategy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mem/internal_key.h"
#include "engine/version/version.h"
#include "engine/version/version_edit.h"

namespace zududor::engine::version::compaction {
namespace {

using mem::InternalKey;
using mem::ValueType;

constexpr std::uint64_t kMiB = 1 << 20;

// One row of a test layout; both bounds get the sequence `seq`, which a test lowers to make a file
// hold an older version of a key.
struct FileSpec {
  std::uint32_t level;
  std::uint64_t number;
  std::uint64_t size;
  std::string smallest;  // user keys
  std::string largest;
  std::uint64_t seq = 10;
};

// Applies one edit that adds the files to an empty version. No table exists on disk, since picking
// works from the metadata.
VersionPtr make_version(const std::vector<FileSpec>& files) {
  VersionEdit edit;
  for (const FileSpec& f : files) {
    edit.add_file(f.level, f.number, f.size, 1, InternalKey::encode(f.smallest, f.seq, ValueType::Put),
                  InternalKey::encode(f.largest, f.seq, ValueType::Put));
  }
  return Version::apply_edit(*Version::new_empty(nullptr), edit);
}

// Level 0: `count` files of 1 MiB numbered from `first`.
std::vector<FileSpec> level0_files(int count, std::uint64_t first = 100) {
  std::vector<FileSpec> files;
  // All have the range a..z, so they overlap one another and a plan of several is not a trivial
  // move.
  for (int i = 0; i < count; ++i) files.push_back({0, first + i, kMiB, "a", "z"});
  return files;
}

// Joins two layouts in order. A bare braced list cannot be an operand of +, hence the spelled-out
// vectors in the case tables.
std::vector<FileSpec> operator+(std::vector<FileSpec> a, const std::vector<FileSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Targets 10, 100, 1000, ... MiB for levels 1 to 6; trigger 4.
LevelCompactionStrategy strategy(bool dynamic = false, double multiplier = 0.0) {
  std::vector<std::uint64_t> targets;
  // Both variables are 64-bit, and targets[0] belongs to level 1, so level 6 ends at 1,000,000
  // MiB.
  for (std::uint64_t t = 10 * kMiB, i = 0; i < 6; ++i, t *= 10) targets.push_back(t);
  return LevelCompactionStrategy(targets, multiplier, 4, dynamic);
}

std::vector<std::uint64_t> numbers(const std::vector<FileMetaPtr>& files) {
  std::vector<std::uint64_t> out;
  for (const FileMetaPtr& f : files) out.push_back(f->number());
  return out;
}

TEST(LevelCompactionStrategyTest, ScoringTable) {
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    RunningFiles running;
    std::optional<std::uint32_t> level;  // the level chosen, or none
  };
  // Level 0 counts its idle files against the trigger and its idle bytes against level 1's target:
  // four files give 4/4 and are due, two of 6 MiB give 12/10. Other levels must exceed their
  // target, so exactly 10 MiB is not due. With eight files against 200 MiB on level 2 both scores
  // are 2.0 and the shallower level wins; five files give 1.25 and lose to 15/10.
  const std::vector<Case> cases = {
      {"three level-0 files under a trigger of 4", level0_files(3), {}, std::nullopt},
      {"four level-0 files reach the trigger", level0_files(4), {}, 0},
      {"running files do not count", level0_files(4), {100}, std::nullopt},
      {"a level exactly at its target has no score", {{1, 1, 10 * kMiB, "a", "b"}}, {}, std::nullopt},
      {"one byte over its target scores", {{1, 1, 10 * kMiB + 1, "a", "b"}}, {}, 1},
      {"equal scores keep the shallower level", level0_files(8) + std::vector<FileSpec>{{2, 1, 200 * kMiB, "a", "b"}},
       {}, 0},
      {"level 1 at 1.5 beats level 0 at 1.25", level0_files(5) + std::vector<FileSpec>{{1, 1, 15 * kMiB, "a", "b"}},
       {}, 1},
      {"the last level is never due", {{6, 1, 2'000'000 * kMiB, "a", "b"}}, {}, std::nullopt},
      {"two level-0 files under the trigger but over level 1's target",
       {{0, 100, 6 * kMiB, "a", "z"}, {0, 101, 6 * kMiB, "a", "z"}}, {}, 0},
      {"running level-0 bytes do not count", {{0, 100, 6 * kMiB, "a", "z"}, {0, 101, 6 * kMiB, "a", "z"}}, {100},
       std::nullopt},
      {"level-0 bytes at 1.2 lose to level 1 at 1.5",
       {{0, 100, 12 * kMiB, "a", "z"}, {1, 1, 15 * kMiB, "a", "b"}}, {}, 1},
  };
  for (const Case& c : cases) {
    const auto due = strategy().needs_compaction(*make_version(c.files), c.running, {}, {});
    // Stops at a case that disagrees on whether a level is due, so that *c.level below is read
    // only when it holds a value.
    ASSERT_EQ(due.has_value(), c.level.has_value()) << c.name;
    if (due) {
      EXPECT_EQ(due->level, *c.level) << c.name;
    }
  }
}

TEST(LevelCompactionStrategyTest, LevelZeroPlanTakesEveryCandidate) {
  const auto version = make_version(level0_files(4));
  const auto plan = strategy().pick_compaction(*version, {}, 1, {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->upper.level, 0u);
  EXPECT_EQ(plan->upper.files.size(), 4u);
  EXPECT_EQ(plan->output_level, 1u);
  EXPECT_EQ(plan->lower.level, 1u);
  EXPECT_EQ(plan->cf_id, 1u);
}

TEST(LevelCompactionStrategyTest, DynamicTargetsFollowTheDeepestLevel) {
  const auto version = make_version({{3, 1, 1000 * kMiB, "a", "b"}});
  std::vector<std::uint64_t> configured;
  for (std::uint64_t t = 64 * kMiB, i = 0; i < 6; ++i, t *= 10) configured.push_back(t);
  for (const double multiplier : {10.0, 0.0}) {  // 0.0, the default, means 10
    const LevelCompactionStrategy dynamic(configured, multiplier, 4, true);
    // Level 3 is the deepest with files, so its own 1000 MiB becomes its target, and the levels
    // above go down by tenths: 100 MiB, then 10 MiB, in place of which stands the configured 64
    // MiB. Levels 4 to 6 are empty and get 0.
    EXPECT_EQ(dynamic.level_targets(*version),
              (std::vector<std::uint64_t>{64 * kMiB, 100 * kMiB, 1000 * kMiB, 0, 0, 0}));
    // The deepest non-empty level never exceeds its own target.
    EXPECT_FALSE(dynamic.needs_compaction(*version, {}, {}, {}).has_value());
  }
  const LevelCompactionStrategy fixed(configured, 10.0, 4, false);
  EXPECT_EQ(fixed.level_targets(*version), configured);
  // No non-empty level: the configured targets.
  const LevelCompactionStrategy dynamic(configured, 10.0, 4, true);
  EXPECT_EQ(dynamic.level_targets(*make_version({})), configured);
}

TEST(LevelCompactionStrategyTest, OversizedLastLevelNeverStarvesTheLevelsAbove) {
  // Level 6 at twice its target would outscore level 1; it cannot be compacted, so level 1 is.
  const auto version = make_version({{6, 1, 2'000'000 * kMiB, "a", "b"}, {1, 2, 11 * kMiB, "c", "d"}});
  const auto plan = strategy().pick_compaction(*version, {}, 1, {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->upper.level, 1u);
}

TEST(LevelCompactionStrategyTest, LowerFilesAreChosenByUserKeyFromTheWholeUpperRange) {
  // Level-1 file 12 starts with an older version of "m": in internal-key order it sorts after
  // the upper range's last key m@10, yet it holds the same user key and must take part.
  const auto version = make_version({{0, 1, kMiB, "a", "m"},
                                     {0, 2, kMiB, "b", "c"},
                                     {0, 3, kMiB, "a", "b"},
                                     {0, 4, kMiB, "c", "d"},
                                     {1, 11, kMiB, "0", "a0"},
                                     {1, 12, kMiB, "m", "p", 5},
                                     {1, 13, kMiB, "q", "z"}});
  const auto plan = strategy().pick_compaction(*version, {}, 1, {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->upper.files.size(), 4u);
  // Together the upper files cover a..m. File 11 reaches a0, past the start, file 12 begins at m
  // itself, and file 13 begins at q, beyond the end.
  EXPECT_EQ(numbers(plan->lower.files), (std::vector<std::uint64_t>{11, 12}));
}

TEST(LevelCompactionStrategyTest, PlanBlockedBelowFallsBackToTheNextCandidate) {
  // Level 1 is over its target; its largest file overlaps a level-2 file being compacted.
  const auto version = make_version({{1, 1, 8 * kMiB, "a", "c"},
                                     {1, 2, 4 * kMiB, "x", "z"},
                                     {2, 21, kMiB, "b", "b"},
                                     {2, 22, kMiB, "y", "y"}});
  // The flag is set on metadata the version shares, and RunningFiles stays empty in the calls
  // below, so the flag alone blocks file 21.
  version->files(2).front()->set_being_compacted(true);
  const auto plan = strategy().pick_compaction(*version, {}, 1, {}, {});
  ASSERT_TRUE(plan);
  // Level 1 has 12 MiB against 10. File 1, the larger, covers b and so needs busy file 21; file 2
  // needs only file 22, which is idle.
  EXPECT_EQ(numbers(plan->upper.files), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(numbers(plan->lower.files), (std::vector<std::uint64_t>{22}));

  version->files(2).back()->set_being_compacted(true);
  EXPECT_FALSE(strategy().pick_compaction(*version, {}, 1, {}, {}).has_value());
}

TEST(LevelCompactionStrategyTest, LevelPlanStartsFromTheLargestCandidate) {
  const auto version = make_version({{1, 1, 4 * kMiB, "a", "c"}, {1, 2, 9 * kMiB, "d", "f"}});
  const auto plan = strategy().pick_compaction(*version, {}, 1, {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(numbers(plan->upper.files), (std::vector<std::uint64_t>{2}));
  // The 9 MiB file goes first though its keys come later, and nothing on level 2 is in its way.
  EXPECT_TRUE(plan->is_trivial_move());
}

TEST(LevelCompactionStrategyTest, SortedLevel0FilesMoveDownUnread) {
  const auto version = make_version({{0, 1, kMiB, "a", "b"},
                                     {0, 2, kMiB, "c", "d"},
                                     {0, 3, kMiB, "e", "f"},
                                     {0, 4, kMiB, "g", "h"},
                                     {1, 9, kMiB, "x", "y"}});
  const auto plan = strategy().pick_compaction(*version, {}, 1, {}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->upper.files.size(), 4u);
  EXPECT_TRUE(plan->lower.files.empty());
  // The four ranges share no key and end at h, before x, where level 1 begins, so nothing has to
  // be merged.
  EXPECT_TRUE(plan->is_trivial_move());
}

TEST(LevelCompactionStrategyTest, QuietCompactionMergesLevelZeroWhenLevelOneCostsLittle) {
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    RunningFiles running;
    double multiplier;
    std::vector<std::uint64_t> upper;  // the plan's files; empty for no plan
    std::vector<std::uint64_t> lower;
  };
  // A quiet plan may start below the trigger, with a single file. It takes all of level 0 plus the
  // level-1 tables its range touches, and those tables' bytes may be at most the multiplier times
  // level 0's: 20 MiB against 3 passes under the default of ten, 5 MiB against 1 fails under four.
  // In the third case 5 MiB count and the 50 MiB table outside b..c does not. With nothing to
  // merge with on level 1 there is no plan.
  const std::vector<Case> cases = {
      {"nothing in level 0", {{1, 1, 4 * kMiB, "a", "z"}}, {}, 0.0, {}, {}},
      {"one table over an overlapping level-1 table", {{0, 100, 3 * kMiB, "b", "y"}, {1, 1, 20 * kMiB, "a", "z"}},
       {}, 0.0, {100}, {1}},
      {"level-1 tables outside the range are left out",
       {{0, 100, kMiB, "b", "c"}, {1, 1, 5 * kMiB, "a", "b"}, {1, 2, 50 * kMiB, "d", "z"}}, {}, 0.0, {100}, {1}},
      {"tables over an empty level 1 stay", level0_files(2), {}, 0.0, {}, {}},
      {"tables over other keys of level 1 stay", {{0, 100, kMiB, "a", "b"}, {1, 1, kMiB, "c", "d"}}, {}, 0.0, {}, {}},
      {"every level-0 table goes", level0_files(2) + std::vector<FileSpec>{{1, 1, kMiB, "a", "z"}}, {}, 0.0,
       {100, 101}, {1}},
      {"level 1 at exactly ten times level 0", {{0, 100, kMiB, "a", "z"}, {1, 1, 10 * kMiB, "a", "z"}}, {}, 0.0,
       {100}, {1}},
      {"level 1 over ten times level 0", {{0, 100, kMiB, "a", "z"}, {1, 1, 10 * kMiB + 1, "a", "z"}}, {}, 0.0, {},
       {}},
      {"the configured multiplier bounds the cost", {{0, 100, kMiB, "a", "z"}, {1, 1, 5 * kMiB, "a", "z"}}, {}, 4.0,
       {}, {}},
      {"a level-0 table being compacted holds the rest back", level0_files(2) + std::vector<FileSpec>{{1, 1, kMiB, "a", "z"}},
       {100}, 0.0, {}, {}},
  };
  for (const Case& c : cases) {
    const auto version = make_version(c.files);
    const auto plan = strategy(false, c.multiplier).pick_quiet_compaction(*version, c.running, 1);
    ASSERT_EQ(plan.has_value(), !c.upper.empty()) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->upper.level, 0u) << c.name;
    EXPECT_EQ(plan->output_level, 1u) << c.name;
    EXPECT_EQ(numbers(plan->upper.files), c.upper) << c.name;
    EXPECT_EQ(numbers(plan->lower.files), c.lower) << c.name;
  }

  // A level-1 table it needs that another compaction holds refuses the plan.
  const auto version = make_version({{0, 100, kMiB, "a", "z"}, {1, 1, kMiB, "a", "z"}});
  version->files(1).front()->set_being_compacted(true);
  EXPECT_FALSE(strategy().pick_quiet_compaction(*version, {}, 1).has_value());
  // The universal strategy has no quiet compaction.
  EXPECT_FALSE(UniversalCompactionStrategy(1, 1).pick_quiet_compaction(*make_version(level0_files(2)), {}, 1));
}

TEST(LevelCompactionStrategyTest, QuietCompactionMergesLevelsAboveTheLastWhenTheyHoldTooMuchOfIt) {
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    RunningFiles running;
    double multiplier;
    std::uint32_t level;  // the plan's upper level
    std::vector<std::uint64_t> upper;  // the plan's files; empty for no plan
    std::vector<std::uint64_t> lower;
  };
  // The deepest level with files is the last one, and the levels between level 0 and it are
  // measured together against its size. 5 + 20 MiB over 100 is more than the fifth allowed,
  // although level 2 alone would sit exactly on the limit; 10 + 100 over 1000 stays under it. A
  // multiplier of 4 lets 30 of 100 MiB stay, which the default of ten would not.
  const std::vector<Case> cases = {
      {"level 1 at two thirds of level 2", {{1, 1, 60 * kMiB, "a", "z"}, {2, 21, 60 * kMiB, "a", "m"},
       {2, 22, 30 * kMiB, "n", "z"}}, {}, 0.0, 1, {1}, {21, 22}},
      {"level 1 at exactly a fifth of level 2 stays", {{1, 1, 20 * kMiB, "a", "z"}, {2, 21, 100 * kMiB, "a", "z"}},
       {}, 0.0, 0, {}, {}},
      {"one byte over a fifth", {{1, 1, 20 * kMiB + 1, "a", "z"}, {2, 21, 100 * kMiB, "a", "z"}}, {}, 0.0, 1, {1},
       {21}},
      {"the configured multiplier sets the share", {{1, 1, 30 * kMiB, "a", "z"}, {2, 21, 100 * kMiB, "a", "z"}}, {},
       4.0, 0, {}, {}},
      {"only level-2 tables the level overlaps take part",
       {{1, 1, 10 * kMiB, "b", "c"}, {1, 2, 10 * kMiB, "x", "y"}, {2, 21, 30 * kMiB, "a", "c"},
        {2, 22, 30 * kMiB, "z0", "zz"}},
       {}, 0.0, 1, {1, 2}, {21}},
      {"the deepest level above the last goes first, into the empty level below it",
       {{1, 1, 5 * kMiB, "a", "z"}, {2, 21, 20 * kMiB, "a", "z"}, {4, 41, 100 * kMiB, "a", "z"}}, {}, 0.0, 2, {21},
       {}},
      {"levels above in their steady share stay",
       {{1, 1, 10 * kMiB, "a", "z"}, {2, 21, 100 * kMiB, "a", "z"}, {3, 31, 1000 * kMiB, "a", "z"}}, {}, 0.0, 0, {},
       {}},
      {"nothing above the last level", {{2, 21, 100 * kMiB, "a", "z"}}, {}, 0.0, 0, {}, {}},
      {"level 1 alone is the last level", {{1, 1, 100 * kMiB, "a", "z"}}, {}, 0.0, 0, {}, {}},
      {"a level-1 table being compacted holds the level back",
       {{1, 1, 30 * kMiB, "a", "c"}, {1, 2, 30 * kMiB, "x", "z"}, {2, 21, 60 * kMiB, "a", "z"}}, {2}, 0.0, 0, {}, {}},
      {"a level-0 merge goes first",
       {{0, 100, 5 * kMiB, "a", "z"}, {1, 1, 30 * kMiB, "a", "z"}, {2, 21, 60 * kMiB, "a", "z"}}, {}, 0.0, 0, {100},
       {1}},
  };
  for (const Case& c : cases) {
    const auto version = make_version(c.files);
    // The plan takes every table of the chosen level, so files 1 and 2 go together, and one busy
    // table there refuses it. Level 0 has precedence when its own merge is cheap enough: 30 MiB on
    // level 1 against 5 is within ten times.
    const auto plan = strategy(false, c.multiplier).pick_quiet_compaction(*version, c.running, 1);
    ASSERT_EQ(plan.has_value(), !c.upper.empty()) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->upper.level, c.level) << c.name;
    // The output is the next level down even when it is empty: level 2 goes into level 3 although
    // the last level is 4.
    EXPECT_EQ(plan->output_level, c.level + 1) << c.name;
    EXPECT_EQ(numbers(plan->upper.files), c.upper) << c.name;
    EXPECT_EQ(numbers(plan->lower.files), c.lower) << c.name;
  }

  // A level-2 table it needs that another compaction holds refuses the plan.
  const auto version = make_version({{1, 1, 60 * kMiB, "a", "z"}, {2, 21, 60 * kMiB, "a", "z"}});
  version->files(2).front()->set_being_compacted(true);
  EXPECT_FALSE(strategy().pick_quiet_compaction(*version, {}, 1).has_value());
}

// Every space merge empties the level it takes, so a layout runs out of them: applying each
// plan (as a move of the upper tables into the level below, the most bytes a merge can leave)
// ends with no plan and nothing above the last level.
TEST(LevelCompactionStrategyTest, SpaceMergesEndWhenNothingIsLeftAbove) {
  // 60 + 40 MiB stand above 50 MiB on level 4. After the first two merges level 4 holds 90 MiB,
  // and the 60 left on level 1 still exceed a fifth of it, so they follow.
  VersionPtr version = make_version({{1, 1, 30 * kMiB, "a", "m"}, {1, 2, 30 * kMiB, "n", "z"},
                                     {2, 21, 40 * kMiB, "a", "z"}, {4, 41, 50 * kMiB, "a", "z"}});
  int merges = 0;
  while (const auto plan = strategy().pick_quiet_compaction(*version, {}, 1)) {
    // The bound turns a strategy that keeps handing out plans into a failure instead of an endless
    // loop.
    ASSERT_LT(++merges, 10) << "the merges never end";
    VersionEdit edit;
    for (const FileMetaPtr& file : plan->upper.files) {
      // Deleting and adding the same file number in one edit moves the table: number, size and
      // keys stay and only the level changes.
      edit.delete_file(plan->upper.level, file->number());
      edit.add_file(plan->output_level, file->number(), file->file_size(), 1, file->smallest(),
                    file->largest());
    }
    // The next round must pick from the layout this plan leaves, so the version is replaced each
    // time.
    version = Version::apply_edit(*version, edit);
  }
  // Level 2 into 3 and 3 into 4, then level 1 down the same way, moving through the empty levels.
  EXPECT_EQ(merges, 5);
  for (std::uint32_t level = 0; level < 4; ++level) EXPECT_EQ(version->num_files(level), 0u) << level;
}

TEST(LevelCompactionStrategyTest, RequestBoundsSelectCandidates) {
  const auto version = make_version(level0_files(4));
  const FileMetaData& file = *version->files(0).front();  // user keys a..z
  EXPECT_TRUE(CompactionStrategy::overlaps(file, std::nullopt, std::nullopt));
  EXPECT_TRUE(CompactionStrategy::overlaps(file, "z", std::nullopt));   // lower bound inclusive
  EXPECT_FALSE(CompactionStrategy::overlaps(file, "za", std::nullopt));
  EXPECT_FALSE(CompactionStrategy::overlaps(file, std::nullopt, "a"));  // upper bound exclusive
  EXPECT_TRUE(CompactionStrategy::overlaps(file, std::nullopt, "a0"));
  // Four files reach the trigger, but their largest key z lies before the bound zz, so none is a
  // candidate.
  EXPECT_FALSE(strategy().needs_compaction(*version, {}, "zz", std::nullopt).has_value());
}

TEST(CompactionStrategyTest, FromConfigBuildsTheStrategyOfTheStyle) {
  util::Options options;
  options.level0_file_num_compaction_trigger = 2;
  const auto level = CompactionStrategy::from_config(util::CompactionStyleConfigFile::default_level_style(), options);
  ASSERT_NE(dynamic_cast<const LevelCompactionStrategy*>(level.get()), nullptr);
  // Two files are due only because the options set the trigger to 2.
  EXPECT_TRUE(level->needs_compaction(*make_version(level0_files(2)), {}, {}, {}).has_value());

  const util::CompactionStyleConfigFile style{util::CompactionStyleConfigFile::Universal{2, 1 << 30}};
  const auto universal = CompactionStrategy::from_config(style, options);
  ASSERT_NE(dynamic_cast<const UniversalCompactionStrategy*>(universal.get()), nullptr);
  // The style's bounds apply, not the level-0 trigger: two files are within a count of 2.
  EXPECT_FALSE(universal->needs_compaction(*make_version(level0_files(2)), {}, {}, {}).has_value());
  EXPECT_TRUE(universal->needs_compaction(*make_version(level0_files(3)), {}, {}, {}).has_value());
}

TEST(UniversalCompactionStrategyTest, ScoringTable) {
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    RunningFiles running;
    std::optional<std::uint32_t> level;  // the level chosen, or none
    std::vector<std::uint64_t> candidates;
  };
  // At most three files and 10 MiB per level.
  const UniversalCompactionStrategy universal(3, 10 * kMiB);
  // Only idle files are measured, by count and by bytes, and a bound must be exceeded: three files
  // or exactly 10 MiB are within it. Five files with one running leave four, which is over. The
  // shallowest level over a bound is taken, so level 3 at 11 MiB goes before level 6 at 900 MiB.
  // Unlike with the level strategy, level 6 can be due.
  const std::vector<Case> cases = {
      {"an empty version", {}, {}, std::nullopt, {}},
      {"three files are within the count", level0_files(3), {}, std::nullopt, {}},
      {"four files exceed the count", level0_files(4), {}, 0, {100, 101, 102, 103}},
      {"running files are not candidates", level0_files(4), {102}, std::nullopt, {}},
      {"the candidates leave out running files", level0_files(5), {101}, 0, {100, 102, 103, 104}},
      {"a level exactly at the size bound", {{2, 1, 10 * kMiB, "a", "b"}}, {}, std::nullopt, {}},
      {"one byte over the size bound", {{2, 1, 6 * kMiB, "a", "b"}, {2, 2, 4 * kMiB + 1, "c", "d"}}, {}, 2, {1, 2}},
      {"the size of running files does not count", {{2, 1, 6 * kMiB, "a", "b"}, {2, 2, 5 * kMiB, "c", "d"}}, {2},
       std::nullopt, {}},
      {"the first level over a bound wins, not the largest excess",
       std::vector<FileSpec>{{3, 1, 11 * kMiB, "a", "b"}, {6, 2, 900 * kMiB, "a", "b"}} + level0_files(4, 200) +
           std::vector<FileSpec>{{1, 3, 10 * kMiB, "a", "z"}},
       {}, 0, {200, 201, 202, 203}},
      {"a deeper level when the shallower ones are within bounds",
       std::vector<FileSpec>{{3, 1, 11 * kMiB, "a", "b"}, {6, 2, 900 * kMiB, "a", "b"}} + level0_files(3, 200), {}, 3,
       {1}},
      {"the last level is scored too", {{6, 2, 900 * kMiB, "a", "b"}}, {}, 6, {2}},
  };
  for (const Case& c : cases) {
    const auto due = universal.needs_compaction(*make_version(c.files), c.running, {}, {});
    ASSERT_EQ(due.has_value(), c.level.has_value()) << c.name;
    if (due) {
      EXPECT_EQ(due->level, *c.level) << c.name;
      EXPECT_EQ(numbers(due->files), c.candidates) << c.name;
    }
  }
}

TEST(UniversalCompactionStrategyTest, IgnoresRequestBoundsAndNeverPicksAPlan) {
  const UniversalCompactionStrategy universal(3, 10 * kMiB);
  const auto version = make_version(level0_files(8));  // user keys a..z, well over the count
  // No file reaches zz, so a strategy that honoured the bounds would find nothing due.
  const auto due = universal.needs_compaction(*version, {}, "zz", "zzz");
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->files.size(), 8u);
  // Being due does not lead to a plan here: for the same eight files pick_compaction() returns
  // none.
  EXPECT_FALSE(universal.pick_compaction(*version, {}, 1, {}, {}).has_value());
}

}  // namespace
}  // namespace zududor::engine::version::compaction
