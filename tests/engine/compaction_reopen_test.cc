/*
 * Drives a real version set through thirty rounds of flush and compaction and compares what is
 * stored with a model. Every entry written in those rounds is also kept in `history`, and
 * visible_at reduces both that list and the entries read back from the tables to one value per
 * key. The two maps must match before and after the directory is opened again; a second round of
 * writes then has to win over all of it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "compaction_fixture.h"
#include "engine/version/compaction/strategy.h"

namespace zududor::engine::version::compaction {
namespace {

using mem::ValueType;
using testing::CompactionFixture;
using testing::operand;
using testing::StoredEntry;
using testing::visible_at;

constexpr std::uint64_t kLatest = UINT64_MAX;

// Flushes and compactions, then a reopen: every value is still there, the sequence counter
// starts above every stored sequence, and writes made after the reopen shadow older ones.
TEST(CompactionReopenTest, ReopenAfterFlushesAndCompactionsKeepsValuesAndNewerWritesWin) {
  CompactionFixture db;
  const LevelCompactionStrategy strategy({3'000, 9'000, 27'000, 81'000, 243'000, 729'000}, 3.0, 3, false);
  std::mt19937_64 rng(77);
  std::vector<StoredEntry> history;
  std::uint64_t seq = 0;
  int compactions = 0;
  const auto compact_all = [&] {
    while (auto plan = strategy.pick_compaction(*db.current(), db.version_set().running_files(CompactionFixture::kCf),
                                                CompactionFixture::kCf, {}, {})) {
      const auto result = db.run(*plan);
      ASSERT_TRUE(result) << result.error().to_string();
      ++compactions;
    }
  };
  for (int flush = 0; flush < 30; ++flush) {
    std::vector<StoredEntry> batch;
    for (int i = 0; i < 25; ++i) {
      // Braced initializers run left to right, so ++seq takes effect before the value text is
      // built and the text names the entry's own sequence.
      StoredEntry e{fmt::format("user{:03}", rng() % 150), ++seq, ValueType::Put, fmt::format("value-{:030}", seq)};
      if (rng() % 6 == 0) e.type = ValueType::Delete, e.value.clear();
      // A separate draw, so it can turn a Delete into a Merge; type and value are set together and
      // stay consistent.
      if (rng() % 6 == 1) e.type = ValueType::Merge, e.value = operand(fmt::format("m{}", seq));
      batch.push_back(e);
    }
    history.insert(history.end(), batch.begin(), batch.end());
    db.add_table(0, batch);
    compact_all();
  }
  ASSERT_GT(compactions, 10);
  const auto before = visible_at(history, kLatest, 0);
  ASSERT_EQ(visible_at(db.all_entries(*db.current()), kLatest, 0), before);

  db.open();
  EXPECT_EQ(visible_at(db.all_entries(*db.current()), kLatest, 0), before);
  std::uint64_t stored_max = 0;
  for (const StoredEntry& e : db.all_entries(*db.current())) stored_max = std::max(stored_max, e.seq);
  // Without this, the sequences reserved next could fall below stored ones and the new values
  // would lose.
  ASSERT_GE(db.version_set().last_sequence(), stored_max);

  // New writes take sequences from the reopened counter and shadow every stored version.
  std::vector<StoredEntry> rewrite;
  const std::uint64_t base = db.version_set().reserve_sequences(150);
  for (int k = 0; k < 150; ++k) {
    rewrite.push_back({fmt::format("user{:03}", k), base + 1 + k, ValueType::Put, fmt::format("new-{}", k)});
  }
  db.add_table(0, rewrite);
  // With the rewrite these make four level-0 tables, past the trigger of three. The key zz lies
  // outside the user keys, and add_table() raises the counter past the reserved block.
  for (int i = 0; i < 3; ++i) db.add_table(0, {{"zz", base + 151 + i, ValueType::Put, "pad"}});
  compact_all();
  db.open();
  const auto after = visible_at(db.all_entries(*db.current()), kLatest, 0);
  for (int k = 0; k < 150; ++k) EXPECT_EQ(after.at(fmt::format("user{:03}", k)), fmt::format("new-{}", k));
}

}  // namespace
}  // namespace zududor::engine::version::compaction
