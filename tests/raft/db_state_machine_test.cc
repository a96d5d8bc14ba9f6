// Write-batch entries applied to a real database, and restarts after the database lost what
// it had not flushed: every entry's writes are found exactly once, merge operands counted.
#include <gtest/gtest.h>

#include <set>

#include "db/db_test_util.h"
#include "db/applied_index.h"
#include "raft/db_state_machine.h"
#include "raft/entry_kind.h"
#include "raft/node.h"

namespace zududor::raft {
namespace {

using db::testing::AppendOperator;
using db::testing::TempDir;
using engine::wal::WriteBatch;

constexpr std::uint32_t kUserCf = 1;

class DbStateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { open_db(); }
  void TearDown() override {
    if (node) node->close();
    if (db) db->close();
  }

  void open_db() {
    const engine::version::MergeOperatorMap operators = {{"merged", std::make_shared<AppendOperator>()}};
    auto opened = db::DBImpl::open_internal(dir / "db", operators, db::testing::small_options(64 << 20));
    ASSERT_TRUE(opened) << opened.error().to_string();
    db = *opened;
    if (auto cf = db->get_cfd(2); cf) {
      merged_cf = 2;
    } else {
      auto created = db->create_column_family("merged", std::make_shared<AppendOperator>());
      ASSERT_TRUE(created) << created.error().to_string();
      merged_cf = (*created)->id();
    }
  }

  RaftConfig config() const {
    RaftConfig c;
    c.wal_path = wal_path_in(dir.path());
    c.snapshot_threshold = threshold;
    c.snapshot_keep_entries = keep;
    return c;
  }

  void start_group() {
    auto built = RaftNode::create(config(), db);
    ASSERT_TRUE(built) << built.error();
    built->node.spawn(std::move(built->core));
    node = std::move(built->node);
    // Replayed entries are applied as the loop starts.
    ASSERT_TRUE(db::testing::wait_until([&] {
      const RaftStatus s = node->status();
      return s.running && s.last_applied == s.commit_index;
    }));
  }

  // Kills the group and the database the way a crash would: memtables are lost.
  void crash_and_restart() {
    node->close();
    node.reset();
    db->close();
    db.reset();
    open_db();
    start_group();
  }

  // Entry i puts "k{i}" into the user family and merges operand "o{i}" into "m" of the merged one.
  void propose_entry(int i) {
    WriteBatch batch;
    batch.put_with_ttl(kUserCf, "k" + std::to_string(i), "v" + std::to_string(i), 0);
    batch.merge_with_ttl(merged_cf, "m", "o" + std::to_string(i), 0);
    ASSERT_EQ(node->propose(encode_batch_entry(batch)), "") << i;
  }

  // Every entry 1..n found once: its put, and its operand exactly once in "m".
  void expect_entries(int n) {
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(db::testing::get_ok(*db, kUserCf, "k" + std::to_string(i)), "v" + std::to_string(i)) << i;
    }
    const auto merged = db::testing::get_ok(*db, merged_cf, "m");
    ASSERT_TRUE(merged.has_value());
    std::multiset<std::string> operands;
    std::string_view rest = *merged;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      operands.insert(std::string(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    EXPECT_EQ(operands.size(), static_cast<std::size_t>(n)) << *merged;
    for (int i = 1; i <= n; ++i) EXPECT_EQ(operands.count("o" + std::to_string(i)), 1u) << i << " in " << *merged;
  }

  std::uint64_t flushed_index(std::uint32_t cf) {
    auto found = (*db->current_version(cf))->get(db::kAppliedIndexKey);
    if (!found || !*found || !(*found)->is_found()) return 0;
    return db::decode_applied_index((*found)->value).value_or(0);
  }

  TempDir dir;
  std::shared_ptr<db::DBImpl> db;
  std::uint32_t merged_cf = 0;
  std::optional<RaftNode> node;
  std::uint64_t threshold = 10000;
  std::uint64_t keep = 100;
};

TEST_F(DbStateMachineTest, FamiliesThatFlushedSeparatelyAreCompletedOnce) {
  start_group();
  for (int i = 1; i <= 10; ++i) propose_entry(i);
  ASSERT_TRUE(db->flush(merged_cf));
  for (int i = 11; i <= 15; ++i) propose_entry(i);
  ASSERT_TRUE(db->flush(kUserCf));
  for (int i = 16; i <= 20; ++i) propose_entry(i);
  EXPECT_EQ(flushed_index(merged_cf), 10u);
  EXPECT_EQ(flushed_index(kUserCf), 15u);
  EXPECT_EQ(db::testing::get_ok(*db, kUserCf, db::kAppliedIndexKey), db::encode_applied_index(20));

  crash_and_restart();
  expect_entries(20);
  // And again, now that the replay itself was applied but not flushed.
  crash_and_restart();
  expect_entries(20);
  for (int i = 21; i <= 25; ++i) propose_entry(i);
  crash_and_restart();
  expect_entries(25);
}

TEST_F(DbStateMachineTest, NothingFlushedIsAllReplayed) {
  start_group();
  for (int i = 1; i <= 8; ++i) propose_entry(i);
  crash_and_restart();
  expect_entries(8);
}

TEST_F(DbStateMachineTest, CompactionWaitsForFlushesAndReplayResumesAfterIt) {
  threshold = 20;
  keep = 2;
  start_group();
  // The memtables are far from full: only the flushes that compaction asks for write tables.
  int proposed = 0;
  ASSERT_TRUE(db::testing::wait_until([&] {
    propose_entry(++proposed);
    return node->status().first_index > 0 || proposed > 5000;
  }));
  const std::uint64_t first = node->status().first_index;
  ASSERT_GT(first, 0u) << "the log was never compacted";
  EXPECT_GE(flushed_index(kUserCf), first);
  EXPECT_GE(flushed_index(merged_cf), first);
  crash_and_restart();
  expect_entries(proposed);
  EXPECT_GE(node->status().first_index, first);
}

TEST_F(DbStateMachineTest, ADatabaseAheadOfItsLogIsRefused) {
  start_group();
  for (int i = 1; i <= 3; ++i) propose_entry(i);
  ASSERT_TRUE(db->flush(kUserCf));
  node->close();
  node.reset();
  // Without its WAL the group would number new entries from 1, which the family says it holds.
  std::filesystem::remove(wal_path_in(dir.path()));
  auto built = RaftNode::create(config(), db);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "failed to resume the state machine: cf=1 holds index 3 but the raft log ends at 0");
}

// The log was compacted through what the database had flushed; a database that holds less
// (an older copy put back, or its files removed) would have the entries between skipped. The
// group does not start, and says what is missing where.
TEST_F(DbStateMachineTest, ADatabaseHoldingLessThanTheCompactedLogNeedsIsRefused) {
  threshold = 20;
  keep = 2;
  start_group();
  int proposed = 0;
  const auto compact_past = [&](std::uint64_t index) {
    ASSERT_TRUE(db::testing::wait_until([&] {
      propose_entry(++proposed);
      return node->status().first_index > index || proposed > 5000;
    }));
  };
  const auto close_all = [&] {
    node->close();
    node.reset();
    db->flush_and_close();
    db.reset();
  };
  compact_past(0);
  close_all();
  std::filesystem::copy(dir / "db", dir / "older", std::filesystem::copy_options::recursive);
  open_db();
  // The older copy holds the group's entries through its durable point: the one recorded for
  // the first compaction, or a later one that was still being written when the group closed.
  const auto older_durable = db::testing::get_ok(*db, 0, db::kDurableIndexKey);
  ASSERT_TRUE(older_durable.has_value()) << "the first compaction recorded no durable point";
  const std::uint64_t older_held = db::decode_applied_index(*older_durable).value_or(0);
  start_group();
  compact_past(older_held);
  const std::uint64_t first = node->status().first_index;
  const std::uint64_t last = node->status().last_index;
  close_all();
  std::filesystem::rename(dir / "db", dir / "current");

  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "an older copy" : "an empty database");
    std::filesystem::remove_all(dir / "db");
    if (older) std::filesystem::copy(dir / "older", dir / "db", std::filesystem::copy_options::recursive);
    open_db();
    const std::uint64_t held = older ? older_held : 0;
    auto built = RaftNode::create(config(), db);
    ASSERT_FALSE(built);
    const std::string& error = built.error();
    EXPECT_NE(error.find(fmt::format("the database in {} holds the group's entries through index {}, but the raft "
                                     "log ({}) begins after index {}: entries {}..{} are in neither",
                                     (dir / "db").string(), held, wal_path_in(dir.path()).string(), first, held + 1,
                                     first)),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(fmt::format("an index from {} to {}", first, last)), std::string::npos) << error;
    db->close();
    db.reset();
  }
  // The database it had starts, with every entry.
  std::filesystem::remove_all(dir / "db");
  std::filesystem::rename(dir / "current", dir / "db");
  open_db();
  start_group();
  expect_entries(proposed);
}

// A database written before durable points were recorded, under a log its version compacted:
// the group trusts that the database holds what lies below the log, as that version did,
// records the durable point, and from then on starts like any other.
TEST_F(DbStateMachineTest, ADatabaseWithoutADurablePointStartsAndRecordsOne) {
  threshold = 20;
  keep = 2;
  start_group();
  int proposed = 0;
  ASSERT_TRUE(db::testing::wait_until([&] {
    propose_entry(++proposed);
    return node->status().first_index > 0 || proposed > 5000;
  }));
  const std::uint64_t first = node->status().first_index;
  node->close();
  node.reset();
  WriteBatch forget;
  forget.delete_(0, db::kDurableIndexKey);
  ASSERT_TRUE(db->apply_batch_no_wal(forget));
  db->flush_and_close();
  db.reset();

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    open_db();
    start_group();
    expect_entries(proposed);
    const auto durable = db::testing::get_ok(*db, 0, db::kDurableIndexKey);
    ASSERT_TRUE(durable.has_value());
    EXPECT_GE(db::decode_applied_index(*durable).value_or(0), first);
    node->close();
    node.reset();
    db->close();
    db.reset();
  }
}

TEST_F(DbStateMachineTest, EntriesThatCannotBeAppliedAreReportedAndWriteNothing) {
  DbStateMachine machine(db);
  WriteBatch unknown_family;
  unknown_family.put_with_ttl(kUserCf, "a", "1", 0);
  unknown_family.put_with_ttl(99, "b", "2", 0);
  const struct {
    std::string data;
    const char* why;
  } cases[] = {
      {std::string(1, '\0'), "the kind byte alone: an empty batch does not decode"},
      {encode_vector_entry(std::string(100, 'x')), "a vector entry read as a write batch"},
      {encode_batch_entry(unknown_family), "a family the database does not have"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(machine.apply_entry(1, c.data)) << c.why;
  }
  EXPECT_EQ(db::testing::get_ok(*db, kUserCf, "a"), std::nullopt);
  EXPECT_EQ(db::testing::get_ok(*db, kUserCf, db::kAppliedIndexKey), std::nullopt);
}

TEST_F(DbStateMachineTest, ApplyWithoutIndexWritesNoRecord) {
  DbStateMachine machine(db);
  WriteBatch batch;
  batch.put_with_ttl(kUserCf, "a", "1", 0);
  EXPECT_EQ(machine.apply(encode_batch_entry(batch)), "");
  EXPECT_EQ(db::testing::get_ok(*db, kUserCf, "a"), "1");
  EXPECT_EQ(db::testing::get_ok(*db, kUserCf, db::kAppliedIndexKey), std::nullopt);
}

}  // namespace
}  // namespace zududor::raft
