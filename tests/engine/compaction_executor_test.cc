/*
 * Runs compactions on real table files in a test database and checks their results, their failures
 * and the files left on disk. A test adds tables to levels, builds a plan from their metadata and
 * passes it to an executor, whose result lists new files, removed files by level and files moved
 * without rewriting. Tests that go on to inspect the current version use the fixture's run instead
 * of calling an executor directly. The last test joins all this with a picking strategy and
 * compares the stored state with a plain history of the writes.
 */
#include "engine/version/compaction/executor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "compaction_fixture.h"
#include "engine/version/compaction/key_bounds.h"
#include "engine/version/compaction/strategy.h"
#include "util/clock.h"

namespace zududor::engine::version::compaction {
namespace {

using mem::ValueType;
using testing::CompactionFixture;
using testing::operand;
using testing::StoredEntry;
using testing::visible_at;
using testing::with_expiry;

// Zero padding makes byte order match numeric order: key(2) is \"key00002\" and sorts before
// key(10), \"key00010\". Tests that write tables in loop order rely on it.
std::string key(int i) { return fmt::format("key{:05}", i); }

// Keeps the order of the files, so comparisons made with it check order as well as membership.
std::vector<std::uint64_t> numbers(const std::vector<FileMetaPtr>& files) {
  std::vector<std::uint64_t> out;
  for (const FileMetaPtr& f : files) out.push_back(f->number());
  return out;
}

// The output goes to the level just below the upper input, and the lower input is taken from that
// same level. An empty lower list means that nothing there overlaps, which is what makes a plain
// move possible.
CompactionPlan plan_of(std::uint32_t level, std::vector<FileMetaPtr> upper, std::vector<FileMetaPtr> lower) {
  return CompactionPlan{{level, std::move(upper)}, {level + 1, std::move(lower)}, level + 1, CompactionFixture::kCf};
}

// Levels 1 to 6 hold files in user-key order that never share a user key.
void expect_levels_disjoint(const Version& version) {
  // Level 0 is left out because its files may overlap.
  for (std::uint32_t level = 1; level < kNumLevels; ++level) {
    const auto& files = version.files(level);
    // Comparing neighbours is enough: if each file ends before the next begins, no two files
    // further apart can meet either. Levels with no file or one file skip the loop.
    for (std::size_t i = 1; i < files.size(); ++i) {
      // The comparison is strict, so versions of one user key split over two files also fail, even
      // though their internal keys would differ.
      EXPECT_LT(largest_user_key(*files[i - 1]), smallest_user_key(*files[i]))
          << "level " << level << " files " << files[i - 1]->number() << " and " << files[i]->number();
    }
  }
}

TEST(CompactionExecutorTest, TrivialMoveReadsNothing) {
  CompactionFixture db;
  const FileMetaPtr file = db.add_table(1, {{"a", 1, ValueType::Put, "v"}});
  // Without its file on disk, any read would fail the compaction.
  std::filesystem::remove(db.config().sst_dir / file->file_name());
  const auto result = db.executor().execute(plan_of(1, {file}, {}));
  ASSERT_TRUE(result) << result.error().to_string();
  // A moved file keeps its number. It is listed as new and also as removed from level 1, which
  // together describe the change of level.
  EXPECT_EQ(numbers(result->new_files), (std::vector<std::uint64_t>{file->number()}));
  EXPECT_EQ(result->trivially_moved, (std::vector<std::uint64_t>{file->number()}));
  ASSERT_EQ(result->removed_files.size(), 1u);
  EXPECT_EQ(numbers(result->removed_files.at(1)), (std::vector<std::uint64_t>{file->number()}));
}

// Level-0 files written from sorted input share no user key: they all move down together,
// in key order, without a byte read or written.
TEST(CompactionExecutorTest, SortedLevel0FilesMoveTogether) {
  CompactionFixture db;
  const FileMetaPtr low = db.add_table(0, {{"a", 1, ValueType::Put, "v"}, {"c", 2, ValueType::Put, "v"}});
  const FileMetaPtr high = db.add_table(0, {{"d", 3, ValueType::Put, "v"}, {"f", 4, ValueType::Put, "v"}});
  for (const FileMetaPtr& file : {low, high}) std::filesystem::remove(db.config().sst_dir / file->file_name());
  // The plan lists the files newest first. The moved files are expected in key order, while the
  // removed ones keep the order of the plan.
  const auto result = db.executor().execute(plan_of(0, {high, low}, {}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(numbers(result->new_files), (std::vector<std::uint64_t>{low->number(), high->number()}));
  EXPECT_EQ(result->trivially_moved, (std::vector<std::uint64_t>{low->number(), high->number()}));
  EXPECT_EQ(numbers(result->removed_files.at(0)), (std::vector<std::uint64_t>{high->number(), low->number()}));
}

// Flushes write level-0 tables uncompressed; a column family that compresses its tables gets
// them rewritten (compressed) on their way down, never moved as they are.
TEST(CompactionExecutorTest, Level0FilesOfACompressingFamilyAreRewritten) {
  util::OpenOptions options = CompactionFixture::small_options();
  options.user_cf.compression = util::CompressionType::Lz4Compression;
  CompactionFixture db(options);
  const FileMetaPtr low = db.add_table(0, {{"a", 1, ValueType::Put, std::string(200, 'v')}});
  const FileMetaPtr high = db.add_table(0, {{"d", 3, ValueType::Put, std::string(200, 'v')}});
  const auto result = db.executor().execute(plan_of(0, {high, low}, {}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->trivially_moved.empty());
  ASSERT_EQ(result->new_files.size(), 1u);
  // Stored raw, the values alone would take 400 bytes, so a smaller file shows that the blocks
  // were compressed.
  EXPECT_LT(result->new_files.front()->file_size(), 400u);  // both 200-byte values, compressed

  const FileMetaPtr deeper = db.add_table(1, {{"m", 5, ValueType::Put, "v"}});  // written by a compaction
  // Below level 0 the same family may move a file as it is, so the rewrite must depend on the
  // source level and not on the compression setting alone.
  const auto moved = db.executor().execute(plan_of(1, {deeper}, {}));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->trivially_moved, (std::vector<std::uint64_t>{deeper->number()}));
}

TEST(CompactionExecutorTest, FromConfigBuildsTheExecutorOfTheStyle) {
  CompactionFixture level;
  const FileMetaPtr moved = level.add_table(1, {{"a", 1, ValueType::Put, "v"}});
  const auto level_executor = CompactionExecutor::from_config(level.config(), level.cf(), level.version_set_ptr());
  // The factory returns a pointer to the base class, so the dynamic cast is what shows which style
  // was built.
  ASSERT_NE(dynamic_cast<const LevelCompactionExecutor*>(level_executor.get()), nullptr);
  EXPECT_TRUE(level_executor->execute(plan_of(1, {moved}, {})));

  // The universal executor refuses any plan and touches no file.
  CompactionFixture universal(CompactionFixture::small_options(),
                              util::CompactionStyleConfigFile{util::CompactionStyleConfigFile::Universal{2, 1}});
  const FileMetaPtr a = universal.add_table(0, {{"a", 1, ValueType::Put, "1"}});
  const FileMetaPtr b = universal.add_table(0, {{"a", 2, ValueType::Put, "2"}});
  const auto universal_executor =
      CompactionExecutor::from_config(universal.config(), universal.cf(), universal.version_set_ptr());
  ASSERT_NE(dynamic_cast<const UniversalCompactionExecutor*>(universal_executor.get()), nullptr);
  // One plan has two files that share a key and would need a merge; the other has a lone file that
  // could simply move. Both must be refused, so the check has to come before any shortcut for
  // moves.
  for (const CompactionPlan& plan : {plan_of(0, {a, b}, {}), plan_of(0, {a}, {})}) {
    const auto refused = universal_executor->execute(plan);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(DBError::Kind::Other));
    EXPECT_NE(refused.error().message().find("universal compaction is not supported"), std::string::npos);
  }
  EXPECT_EQ(universal.sst_files_on_disk(), 2u);
}

// Translates a result into the edit that records it. The output level applies to the new files,
// while each deletion carries the level its file came from.
TEST(CompactionExecutorTest, ResultBecomesAnEditOfDeletionsAdditionsAndCounters) {
  const auto meta = [](std::uint64_t n) {
    // The keys are one user byte plus an eight-byte trailer. The explicit length 9 is needed
    // because the literal contains zero bytes, at which a plain C string would end.
    return std::make_shared<const FileMetaData>(n, 10, 1, std::string("a\0\0\0\0\0\0\0\1", 9),
                                                std::string("b\0\0\0\0\0\0\0\1", 9));
  };
  CompactionResult result;
  result.new_files = {meta(7), meta(8)};
  result.removed_files[0] = {meta(3), meta(4)};
  result.removed_files[1] = {meta(5)};
  const auto edit = result.compaction_result_to_edit(4, mem::CfType::User, 1, 9, 77);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->cf_id, 4u);
  // Deletions come out by ascending level and, within a level, in list order.
  EXPECT_EQ(edit->deleted_files, (std::vector<DeletedFileEntry>{{0, 3}, {0, 4}, {1, 5}}));
  ASSERT_EQ(edit->new_files.size(), 2u);
  EXPECT_EQ(edit->new_files[0].level, 1u);
  EXPECT_EQ(edit->new_files[1].meta->number(), 8u);
  EXPECT_EQ(edit->next_file, 9u);
  EXPECT_EQ(edit->last_seq, 77u);

  // A result with neither new nor removed files yields no edit at all, rather than an empty one.
  EXPECT_FALSE(CompactionResult{}.compaction_result_to_edit(4, mem::CfType::User, 1, 9, 77).has_value());
}

// A cut falls at the block where the running byte count reaches the next equal share. With 1, 6,
// 1, 1, 1 bytes and two ranges the share is 5; the count is 1 after \"a\" and 7 after \"b\", so
// the cut is \"b\".
TEST(CompactionExecutorTest, SubRangesSplitTheInputBytesEvenly) {
  using Blocks = std::vector<sst::DataBlockEnd>;
  struct Case {
    const char* name;
    Blocks blocks;
    std::uint64_t max;
    std::vector<std::string> boundaries;
  };
  // Two inputs over the same keys, one three times the bytes of the other, given unsorted.
  Blocks overlapping;
  // Each key adds 40 bytes, 400 in all, so four ranges mean shares of 100. The running count
  // passes 100 at k2 (120), reaches 200 at k4 and passes 300 at k7 (320).
  for (int i = 9; i >= 0; --i) {
    overlapping.push_back({fmt::format("k{}", i), 30});
    overlapping.push_back({fmt::format("k{}", i), 10});
  }
  const std::vector<Case> cases = {
      {"even blocks in four", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}}, 4,
       {"b", "d", "f"}},
      {"bytes, not blocks, set the cuts", {{"a", 1}, {"b", 6}, {"c", 1}, {"d", 1}, {"e", 1}}, 2, {"b"}},
      {"never at the first block", {{"a", 6}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}}, 2, {"b"}},
      {"overlapping inputs in key order", overlapping, 4, {"k2", "k4", "k7"}},
      {"a huge block takes one cut", {{"a", 1}, {"b", 100}, {"c", 1}}, 4, {"b"}},
      {"one key cannot be cut", {{"s", 5}, {"s", 5}, {"s", 5}}, 4, {}},
      {"one range asked for", {{"a", 1}, {"b", 1}}, 1, {}},
      {"zero means one", {{"a", 1}, {"b", 1}}, 0, {}},
      {"no blocks", {}, 4, {}},
  };
  for (const Case& c : cases) {
    const std::vector<SubRange> ranges = compute_sub_ranges(c.blocks, c.max);
    // The requested number is an upper limit: n cuts give n + 1 ranges, and input that can't be
    // cut still gives one range open at both ends.
    ASSERT_EQ(ranges.size(), c.boundaries.size() + 1) << c.name;
    EXPECT_EQ(ranges.front().start, std::nullopt) << c.name;
    EXPECT_EQ(ranges.back().end, std::nullopt) << c.name;
    for (std::size_t i = 0; i < c.boundaries.size(); ++i) {
      EXPECT_EQ(ranges[i].end, c.boundaries[i]) << c.name << " cut " << i;
      // The end of a range and the start of the next are the same key, so the ranges leave no gap
      // between them.
      EXPECT_EQ(ranges[i + 1].start, c.boundaries[i]) << c.name << " cut " << i;
    }
  }
}

TEST(CompactionExecutorTest, OutputsAreCutAtUserKeyBoundaries) {
  util::OpenOptions options = CompactionFixture::small_options();
  // The 700-byte value of \"after\" exceeds this by itself, and \"big\" holds about 2,000 bytes. A
  // cut is therefore due inside \"big\" too, but has to wait for the next user key.
  options.user_cf.target_file_size = 600;
  CompactionFixture db(options);
  // Snapshots keep every version of "big": 20 versions of 100 bytes, far over the target.
  std::vector<StoredEntry> upper;
  for (int s = 1; s <= 20; ++s) {
    upper.push_back({"big", static_cast<std::uint64_t>(s), ValueType::Put, std::string(100, 'a' + s % 26)});
    // A snapshot at each version's own sequence makes that version the one it reads, so none of
    // the 20 can be dropped.
    db.version_set().snapshots()->register_snapshot(s);
  }
  upper.push_back({"next", 30, ValueType::Put, std::string(100, 'n')});
  const FileMetaPtr a = db.add_table(0, upper);
  // The tombstone of "carrot" (nothing older to hide: dropped) makes the files overlap, so
  // they are merged rather than moved.
  const FileMetaPtr b =
      db.add_table(0, {{"after", 31, ValueType::Put, std::string(700, 'x')}, {"carrot", 32, ValueType::Delete, ""}});
  const auto result = db.run(plan_of(0, {a, b}, {}));
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(result->new_files.size(), 3u);  // "after" | "big" x20 | "next"
  EXPECT_EQ(db.read_table(result->new_files[1]->number()).size(), 20u);
  for (const FileMetaPtr& file : result->new_files) {
    // Equal bounds mean that the file holds a single user key.
    EXPECT_EQ(smallest_user_key(*file), largest_user_key(*file));
  }
  expect_levels_disjoint(*db.current());
}

// The expired operand and both deletes have nothing older beneath them, so the merge ends with no
// entries. No empty table may be written in that case.
TEST(CompactionExecutorTest, NothingToKeepWritesNoFile) {
  CompactionFixture db;
  const std::uint64_t past = util::now_millis() - 1000;
  const FileMetaPtr a = db.add_table(0, {{"k", 5, ValueType::Merge, with_expiry(past, "m")}});
  // The range from \"j\" to \"l\" encloses \"k\". Without that overlap the two files could be
  // moved as they are, and nothing would be dropped.
  const FileMetaPtr b = db.add_table(0, {{"j", 6, ValueType::Delete, ""}, {"l", 7, ValueType::Delete, ""}});
  ASSERT_EQ(db.sst_files_on_disk(), 2u);
  const auto result = db.executor().execute(plan_of(0, {a, b}, {}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->new_files.empty());
  EXPECT_EQ(db.sst_files_on_disk(), 2u);  // only the inputs
}

TEST(CompactionExecutorTest, MissingInputFailsWithoutLeavingOutputs) {
  CompactionFixture db;
  const FileMetaPtr a = db.add_table(0, {{"a", 1, ValueType::Put, "1"}});
  const FileMetaPtr b = db.add_table(0, {{"a", 2, ValueType::Put, "2"}});  // overlaps: merged, not moved
  std::filesystem::remove(db.config().sst_dir / b->file_name());
  const auto result = db.executor().execute(plan_of(0, {a, b}, {}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(DBError::Kind::Io));
  EXPECT_NE(result.error().message().find(fmt::format("compaction input SST {} missing from disk", b->file_name())),
            std::string::npos);
  // The one file left is the other input: the failure neither deletes it nor leaves an output
  // behind.
  EXPECT_EQ(db.sst_files_on_disk(), 1u);
}

TEST(CompactionExecutorTest, UnreadableInputBlockFailsTheCompaction) {
  util::OpenOptions options = CompactionFixture::small_options();
  // Allows the work to be split in two, so the cleanup must also cover outputs of a part that
  // didn't meet the damaged block.
  options.max_subcompactions = 2;
  CompactionFixture db(options);
  std::vector<StoredEntry> entries;
  // Sequences start at 100, above the 1 to 4 used in the lower tables, as entries in an upper
  // level must be newer than those beneath them.
  for (int i = 0; i < 400; ++i) entries.push_back({key(i), 100 + static_cast<std::uint64_t>(i), ValueType::Put, std::string(40, 'v')});
  const FileMetaPtr upper = db.add_table(0, entries);
  const FileMetaPtr lower1 = db.add_table(1, {{key(0), 1, ValueType::Put, "old"}, {key(100), 2, ValueType::Put, "old"}});
  const FileMetaPtr lower2 = db.add_table(1, {{key(300), 3, ValueType::Put, "old"}, {key(399), 4, ValueType::Put, "old"}});
  const std::size_t files_before = db.sst_files_on_disk();

  // Damage a data block in the middle of the upper table: its checksum no longer matches.
  {
    const auto path = db.config().sst_dir / upper->file_name();
    // The enclosing block closes the stream, which flushes the changed byte to disk before the
    // executor opens the table.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(upper->file_size() / 2));
    file.put('\x5a');
  }
  const auto result = db.executor().execute(plan_of(0, {upper}, {lower1, lower2}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(DBError::Kind::Corruption)) << result.error().to_string();
  // An equal count means that the three inputs remain and partial outputs are gone.
  EXPECT_EQ(db.sst_files_on_disk(), files_before);
}

TEST(CompactionExecutorTest, FinishedOutputsAreChargedToTheRateLimiter) {
  // Time passes only while the limiter waits, by exactly the timeout asked for. Real time
  // therefore can't refill tokens during the test, and a wait still ends.
  class StillClock final : public util::RateLimiter::Clock {
   public:
    util::RateLimiter::Duration now() override { return now_; }
    void wait(std::unique_lock<std::mutex>&, util::RateLimiter::Duration timeout) override { now_ += timeout; }

   private:
    util::RateLimiter::Duration now_{0};
  };
  CompactionFixture db;
  std::vector<StoredEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({key(i), 10 + static_cast<std::uint64_t>(i), ValueType::Put, std::string(50, 'x')});
  const FileMetaPtr a = db.add_table(0, entries);
  // Shares key(0) with the larger table, which forces a merge; moved files would write nothing to
  // charge.
  const FileMetaPtr b = db.add_table(0, {{key(0), 300, ValueType::Put, "newer"}});
  constexpr std::uint64_t kRate = 1'000'000'000;
  auto limiter = std::make_shared<util::RateLimiter>(kRate, std::make_shared<StillClock>());
  const auto result = db.executor(limiter).execute(plan_of(0, {a, b}, {}));
  ASSERT_TRUE(result) << result.error().to_string();
  // More than one output is required, so the sum below shows that charges add up across files.
  ASSERT_GT(result->new_files.size(), 1u);
  std::uint64_t written = 0;
  for (const FileMetaPtr& f : result->new_files) written += f->file_size();
  // The limiter starts with a full second's worth of tokens, so what is missing at the end must
  // equal the total size of the outputs.
  EXPECT_DOUBLE_EQ(limiter->available_tokens(), static_cast<double>(kRate - written));
}

// Random histories of puts, deletes, merges and expiring values, flushed into level 0 and
// compacted down the levels by the level strategy with small targets. After every
// compaction the latest state and the state at every live snapshot are unchanged, and no two
// files of a level >= 1 share a user key.
TEST(CompactionExecutorTest, RandomizedCompactionsKeepEveryVisibleValue) {
  const bool stress = std::getenv("ZUDUDOR_STRESS") != nullptr;
  const int rounds = stress ? 40 : 4;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("seed {}", round));
    // The seed follows from the round number, so a round named in a failure trace replays the same
    // operations.
    std::mt19937_64 rng(9000 + round);
    util::OpenOptions options = CompactionFixture::small_options();
    options.user_cf.target_file_size = 1500;
    // Runs through 1, 2, 3 and 4 parallel parts, so the default four rounds cover each setting
    // once.
    options.max_subcompactions = 1 + round % 4;
    options.level0_file_num_compaction_trigger = 3;
    CompactionFixture db(options);
    // Level targets of a few KiB, so that data moves down several levels.
    const LevelCompactionStrategy strategy({2'000, 5'000, 12'000, 30'000, 75'000, 200'000}, 3.0, 3, false);

    const std::uint64_t now = util::now_millis();
    // The executor reads its own clock, later than now. Margins of a minute back and an hour ahead
    // keep both sides agreed on what has expired.
    const std::uint64_t past = now - 60'000;
    const std::uint64_t future = now + 3'600'000;
    // Keys that are prefixes of one another, so that byte order and key order must agree.
    std::vector<std::string> keys;
    // Gives 30 characters in four lengths each: i = 0 to 3 yield \"0\", \"00\", \"000\" and
    // \"0000\", and i = 4 starts again with \"1\". The 120 keys are distinct but few enough to be
    // rewritten often.
    for (int i = 0; i < 120; ++i) keys.push_back(std::string(1 + i % 4, static_cast<char>('0' + i / 4)));

    std::vector<StoredEntry> history;
    std::vector<std::uint64_t> snapshots;
    std::uint64_t seq = 0;
    const int flushes = stress ? 60 : 24;
    for (int flush = 0; flush < flushes; ++flush) {
      std::vector<StoredEntry> batch;
      const int n = 5 + static_cast<int>(rng() % 30);
      for (int i = 0; i < n; ++i) {
        // The sequence rises with each entry and is never reused, so the payload built from it
        // tells which write a value came from.
        StoredEntry e{keys[rng() % keys.size()], ++seq, ValueType::Put, ""};
        const std::string payload = fmt::format("value-{:020}", seq);
        // Of eight equal draws, three are plain puts, one a delete, two plain operands, one an
        // expiring operand and one an expiring put. The last two are split between past and future
        // expiry.
        switch (rng() % 8) {
          case 0: case 1: case 2: e.value = payload; break;
          case 3: e.type = ValueType::Delete; break;
          case 4: case 5: e.type = ValueType::Merge; e.value = operand(payload); break;
          case 6: e.type = ValueType::Merge; e.value = with_expiry(rng() % 2 ? past : future, payload); break;
          case 7: e.type = ValueType::PutWithTTL; e.value = with_expiry(rng() % 2 ? past : future, payload); break;
        }
        batch.push_back(e);
      }
      // The history keeps each write and is never compacted, which makes it the reference for the
      // stored state.
      history.insert(history.end(), batch.begin(), batch.end());
      db.add_table(0, batch);
      if (rng() % 5 == 0) {
        snapshots.push_back(seq - rng() % 10);
        db.version_set().snapshots()->register_snapshot(snapshots.back());
      }

      // Compacts until the strategy finds nothing to do, but at most eight times per flush, so
      // that a strategy that always finds work can't hang the test.
      for (int step = 0; step < 8; ++step) {
        const VersionPtr before = db.current();
        const auto plan = strategy.pick_compaction(*before, db.version_set().running_files(CompactionFixture::kCf),
                                                   CompactionFixture::kCf, {}, {});
        if (!plan) break;
        const auto result = db.run(*plan);
        ASSERT_TRUE(result) << result.error().to_string();
        const VersionPtr after = db.current();
        expect_levels_disjoint(*after);
        const auto stored = db.all_entries(*after);
        // Both sides go through the same visibility function at the same time, so compaction may
        // drop or fold entries freely as long as the values read stay equal.
        ASSERT_EQ(visible_at(stored, seq, now), visible_at(history, seq, now)) << "latest, after flush " << flush;
        for (const std::uint64_t s : snapshots) {
          // Old snapshots are checked again after each compaction, since a later one can lose a
          // version that earlier ones kept.
          ASSERT_EQ(visible_at(stored, s, now), visible_at(history, s, now)) << "snapshot " << s;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zududor::engine::version::compaction
