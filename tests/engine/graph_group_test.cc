/*
 * Tests freezing a named group of column families as one unit: each member's active memtable moves
 * to its flushing list and a fresh one takes its place. The tests register a group, write through
 * the current view, freeze, and compare the views taken before and after. Frozen memtables stay
 * readable until finish_flush_by_ptr retires them one by one. The last test runs writers against
 * repeated freezes and checks by counting entries that none is lost or lands in a memtable already
 * frozen.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "metrics/metrics.h"

namespace zududor::engine::mem {
namespace {

class GraphGroupTest : public ::testing::Test {
 protected:
  // Must be declared before set_, whose initializer reads it. The id 99 used below is absent on
  // purpose.
  const std::vector<std::uint32_t> cfs_{0, 1, 10, 11, 12};
  MemTableSet set_{1, cfs_, 3};

  void put(std::uint32_t cf, std::uint64_t seq, std::string_view key) {
    ASSERT_TRUE(set_.insert_with_ttl_snapshot(*set_.view(), cf, seq, key, "v", 0));
  }
  void register_group(std::string_view name, std::vector<std::uint32_t> members) {
    set_.register_graph_group(name, members);
  }
};

TEST_F(GraphGroupTest, MembersBelongToTheGroupRegisteredLast) {
  register_group("g", {10, 11});
  EXPECT_EQ(set_.graph_group_for_cf(10), "g");
  EXPECT_EQ(set_.graph_group_for_cf(11), "g");
  EXPECT_EQ(set_.graph_group_for_cf(0), std::nullopt);

  // 11 moves to "h"; "g" still lists it, so freezing "g" freezes 11 as well.
  register_group("h", {11, 12});
  EXPECT_EQ(set_.graph_group_for_cf(11), "h");
  EXPECT_EQ(set_.graph_group_for_cf(10), "g");
  const auto frozen = set_.freeze_graph_group("g", 50, 0);
  ASSERT_TRUE(frozen) << frozen.error().to_string();
  ASSERT_EQ(frozen->size(), 2u);
  EXPECT_EQ((*frozen)[0].first, 10u);
  EXPECT_EQ((*frozen)[1].first, 11u);
}

TEST_F(GraphGroupTest, FreezeRefusesUnknownGroupsAndMembersWithoutChangingAnything) {
  const auto unknown = set_.freeze_graph_group("nope", 50, 0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(DBError::Kind::InvalidArgument));
  EXPECT_EQ(unknown.error().message(), "unknown graph group 'nope'");

  // Registering accepts an id the set does not have; only the freeze refuses it. 99 stands between
  // two valid members so that a freeze working member by member would already have touched 10.
  register_group("g", {10, 99, 11});
  put(10, 5, "k");
  const CfMemTablesView before = set_.view();
  // The counter is shared by the whole process, so the tests compare it with an earlier reading
  // and not with a fixed number.
  const double freezes = metrics::MEMTABLE_FREEZE_TOTAL.value();
  const auto missing = set_.freeze_graph_group("g", 50, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(DBError::Kind::UnknownColumnFamily));
  EXPECT_EQ(missing.error().message(), "graph group CF id=99");
  // Member 10, listed before the missing one, was not frozen.
  EXPECT_EQ(set_.view(), before);
  EXPECT_TRUE(set_.get_cf(10)->flushing.empty());
  EXPECT_EQ(metrics::MEMTABLE_FREEZE_TOTAL.value(), freezes);
  put(10, 6, "still active");
}

TEST_F(GraphGroupTest, FreezeMovesEveryMemberToFlushingInOnePublication) {
  register_group("g", {10, 11});
  put(10, 5, "a");
  put(11, 6, "b");
  // Keeps the old view alive, so the memtables that were active before the freeze can be compared
  // with those returned.
  const CfMemTablesView before = set_.view();
  const double freezes = metrics::MEMTABLE_FREEZE_TOTAL.value();

  const auto frozen = set_.freeze_graph_group("g", 100, 7);
  ASSERT_TRUE(frozen) << frozen.error().to_string();
  EXPECT_EQ(metrics::MEMTABLE_FREEZE_TOTAL.value(), freezes + 1);  // one per group
  ASSERT_EQ(frozen->size(), 2u);
  const CfMemTablesView after = set_.view();
  for (const auto& [cf, memtable] : *frozen) {
    SCOPED_TRACE(cf);
    EXPECT_EQ(memtable, before->at(cf)->active);
    const CfMemTables& tables = *after->at(cf);
    EXPECT_EQ(tables.flushing, std::vector<MemTablePtr>{memtable});
    EXPECT_TRUE(tables.immutables.empty());
    // The new active memtable starts at the sequence and log number passed to the freeze, 100 and
    // 7, while the frozen one keeps its own.
    EXPECT_EQ(tables.active->first_sequence(), 100u);
    EXPECT_EQ(tables.active->log_number(), 7u);
    EXPECT_EQ(tables.active->entry_count(), 0u);
    // Ordinary flushes do not pick graph memtables.
    EXPECT_EQ(set_.pick_flush_candidate(cf), nullptr);
  }
  EXPECT_EQ(after->at(0)->active, before->at(0)->active);  // not a member
  // Frozen data stays readable until the graph flush retires it.
  EXPECT_EQ(set_.get(10, 100, "a"), "v");
  // The frozen memtables still hold data from log 3, so that log is needed although the new active
  // ones start at log 7.
  EXPECT_EQ(set_.min_log_number(), 3u);

  // A second freeze returns only the new memtables and leaves both in flushing.
  put(10, 101, "c");
  const auto again = set_.freeze_graph_group("g", 200, 8);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].second, after->at(10)->active);
  EXPECT_EQ(set_.get_cf(10)->flushing, (std::vector<MemTablePtr>{(*frozen)[0].second, (*again)[0].second}));

  for (const auto& group : {*frozen, *again}) {
    for (const auto& [cf, memtable] : group) ASSERT_TRUE(set_.finish_flush_by_ptr(cf, memtable));
  }
  EXPECT_TRUE(set_.get_cf(10)->flushing.empty());
  EXPECT_EQ(set_.get(10, 300, "a"), std::nullopt);
  // No memtable holds entries any more. Empty active ones do not count, though family 0 still has
  // its first one from log 3, and 0 stands for no log needed.
  EXPECT_EQ(set_.min_log_number(), 0u);
}

TEST_F(GraphGroupTest, NoWriteIsLostToAConcurrentGroupFreeze) {
  register_group("g", {10, 11});
  constexpr int kWrites = 2000;
  std::atomic<std::uint64_t> sequence{1};
  std::vector<std::thread> writers;
  for (const std::uint32_t cf : {10u, 11u}) {
    writers.emplace_back([&, cf] {
      for (int i = 0; i < kWrites; ++i) {
        // The view may be outdated by the time the insert runs, as a freeze can publish a new one
        // in between; the write must still reach a memtable that is not frozen. The temporary view
        // lives until the call returns.
        const Status s = set_.insert_with_ttl_snapshot(*set_.view(), cf, sequence.fetch_add(1),
                                                        fmt::format("k{}", i), "v", 0);
        ASSERT_TRUE(s);
      }
    });
  }
  struct Frozen {
    std::uint32_t cf;
    MemTablePtr memtable;
    std::size_t entries_at_freeze;
  };
  // Counts by walking the list, which checks the contents independently of entry_count().
  const auto walk = [](const SkipListMemTable& m) {
    std::size_t n = 0;
    for (MemTableCursor c = m.iter(); c.valid(); c.next()) ++n;
    return n;
  };
  std::vector<Frozen> frozen;
  for (int round = 0; round < 20; ++round) {
    auto group = set_.freeze_graph_group("g", sequence.load(), 0);
    ASSERT_TRUE(group);
    // The walk right after the freeze fixes the number of entries; a writer still busy in that
    // memtable would raise it by the later check.
    for (const auto& [cf, memtable] : *group) frozen.push_back({cf, memtable, walk(*memtable)});
  }
  for (std::thread& t : writers) t.join();

  // No write landed in a memtable after its freeze returned, and none was lost.
  for (const Frozen& f : frozen) {
    EXPECT_EQ(walk(*f.memtable), f.entries_at_freeze);
    EXPECT_EQ(f.memtable->entry_count(), f.entries_at_freeze);
  }
  // Each writer inserts 2000 different keys into its own family, so the frozen counts plus the
  // active one must add up to exactly 2000. Less means a lost write, more a duplicated one.
  for (const std::uint32_t cf : {10u, 11u}) {
    std::uint64_t entries = set_.get_cf(cf)->active->entry_count();
    for (const Frozen& f : frozen) {
      if (f.cf == cf) entries += f.entries_at_freeze;
    }
    EXPECT_EQ(entries, static_cast<std::uint64_t>(kWrites)) << cf;
  }
}

}  // namespace
}  // namespace zududor::engine::mem
