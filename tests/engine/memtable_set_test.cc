/*
 * Exercises a set of memtables kept per column family, from writes through freezing to the end of
 * a flush. Writes enter the active memtable, either as a batch or through a view of the family
 * map. A freeze puts a new active memtable in place, a pick moves the frozen one from the
 * immutables to the flushing list, and finishing the flush drops it from the set. Reads cover all
 * three places until then. The last tests run writers against freezes and check that a memtable
 * handed out for flushing receives no further entries.
 */
#include "engine/mem/memtable_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace zududor::engine::mem {
namespace {

using wal::BatchOpKind;
using wal::WriteBatch;

constexpr std::uint64_t kFarFuture = 32503680000000;  // year 3000, in ms

// Walks the list itself and does not ask entry_count, so tests can hold the counter against what a
// flush would really see.
std::size_t count_entries(const SkipListMemTable& m) {
  std::size_t n = 0;
  for (MemTableCursor c = m.iter(); c.valid(); c.next()) ++n;
  return n;
}

class MemTableSetTest : public ::testing::Test {
 protected:
  // Must be declared before `set_`, whose initializer reads it; members are initialized in
  // declaration order.
  const std::vector<std::uint32_t> cfs_{0, 1};
  MemTableSet set_{1, cfs_, 0};

  // Loads a fresh view for each call, so the write goes to the memtable that is active now. A
  // `ttl` of 0 means no expiry; other values are points in time in milliseconds, not durations.
  void put(std::uint32_t cf, std::uint64_t seq, std::string_view key, std::string_view value, std::uint64_t ttl = 0) {
    ASSERT_TRUE(set_.insert_with_ttl_snapshot(*set_.view(), cf, seq, key, value, ttl));
  }
  // The family must exist, since get_cf returns null for an unknown id. The reference stays with
  // the memtable that was active at the call: after a freeze, call again to reach the new one.
  const SkipListMemTable& active(std::uint32_t cf) { return *set_.get_cf(cf)->active; }
};

TEST_F(MemTableSetTest, MultiFamilyBatchStopsAtUnknownFamily) {
  WriteBatch batch;
  batch.put_with_ttl(1, "k", "v", 0);
  batch.delete_(9, "k");
  batch.put_with_ttl(1, "after", "v", 0);
  const Status s = set_.apply(batch, 50);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), DBError::unknown_column_family("Unknown column family id: 9").to_string());
  EXPECT_TRUE(s.error().is(DBError::Kind::UnknownColumnFamily));
  // The operations get the sequences 50, 51 and 52. The put at 50 stays in place although the
  // delete at 51 fails, and the put at 52 is not applied: a failing batch is cut short, not rolled
  // back.
  const auto chain = active(1).get_chain(100, "k");
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].sequence, 50u);
  EXPECT_EQ(set_.get(1, 100, "after"), std::nullopt);
}

TEST_F(MemTableSetTest, BatchesGetConsecutiveSequencesAndEntryTypes) {
  WriteBatch batch;
  batch.put_with_ttl(0, "plain", "v", 0);
  batch.put_with_ttl(1, "ttl", "v", kFarFuture);
  batch.merge_with_ttl(1, "merge", "op", 0);
  batch.delete_(0, "plain");
  ASSERT_TRUE(set_.apply(batch, 10));

  struct Expect { std::uint32_t cf; const char* key; std::uint64_t seq; ValueType type; std::size_t value_size; };
  // The sequences run from 10 across both families, so the last delete gets 13. An entry with an
  // expiry carries 8 bytes before its value: "v" takes 9. A merge operand has this prefix even
  // with a ttl of 0, so "op" takes 10.
  for (const Expect& e : {Expect{0, "plain", 13, ValueType::Delete, 0}, Expect{1, "ttl", 11, ValueType::PutWithTTL, 9},
                          Expect{1, "merge", 12, ValueType::Merge, 10}}) {
    SCOPED_TRACE(e.key);
    const auto chain = active(e.cf).get_chain(100, e.key);
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0].sequence, e.seq);
    EXPECT_EQ(chain[0].type, e.type);
    EXPECT_EQ(chain[0].value.size(), e.value_size);
  }
  // Reading at 12 hides the delete at 13 and shows the put at 10. With a ttl of 0 it is stored as
  // a plain Put.
  EXPECT_EQ(active(0).get_chain(12, "plain")[0].type, ValueType::Put);
}

TEST_F(MemTableSetTest, SingleFamilyBatchCountsOnce) {
  WriteBatch batch;
  for (int i = 0; i < 5; ++i) batch.put_with_ttl(1, fmt::format("k{}", i), "v", 0);
  ASSERT_TRUE(set_.apply(batch, 20));
  EXPECT_EQ(active(1).entry_count(), 5u);
  // Each entry: key + value (8 bytes rounded) + 64 + 8 per level.
  EXPECT_GE(active(1).approximate_memory_usage(), 5u * (8 + 64 + 8));
  // The five puts take the sequences 20 to 24, so "k4" becomes visible exactly at 24.
  EXPECT_EQ(set_.get(1, 24, "k4"), "v");
  EXPECT_EQ(set_.get(1, 23, "k4"), std::nullopt);

  WriteBatch unknown;
  unknown.put_with_ttl(7, "k", "v", 0);
  EXPECT_EQ(set_.apply(unknown, 30).error().message(), "Unknown column family id: 7");
}

TEST_F(MemTableSetTest, EmptyBatchAppliesNothing) {
  ASSERT_TRUE(set_.apply(WriteBatch(), 5));
  EXPECT_EQ(active(0).entry_count() + active(1).entry_count(), 0u);
}

TEST_F(MemTableSetTest, UnknownFamilies) {
  const auto view = set_.view();
  EXPECT_EQ(set_.insert_with_ttl(*view, 5, 1, "k", "v", 0, BatchOpKind::Put).error().message(),
            "Unknown column family id: 5");
  EXPECT_EQ(set_.insert_with_snapshot(*view, 5, 1, "k", "v", ValueType::Put).error().message(),
            "Unknown column family id: 5");
  EXPECT_EQ(set_.freeze_active(5, 10, 0).error().message(), "Unknown column family id: 5");
  EXPECT_EQ(set_.freeze_and_pick(5, 10, 0).error().message(), "Unknown column family id: 5");
  // Finishing a flush words its error differently from the other calls, so code that matches on
  // the message must know both texts.
  EXPECT_EQ(set_.finish_flush_by_ptr(5, nullptr).error().message(), "Unknown CF id: 5");
  // Lookups do not report an unknown family as an error; they return null, zero or an empty
  // optional.
  EXPECT_EQ(set_.pick_flush_candidate(5), nullptr);
  EXPECT_EQ(set_.num_immutables(5), 0u);
  EXPECT_EQ(set_.get_cf(5), nullptr);
  EXPECT_EQ(set_.get(5, 10, "k"), std::nullopt);
}

TEST_F(MemTableSetTest, ColumnFamiliesComeAndGo) {
  set_.insert_cf(4, 30);
  put(4, 31, "k", "v");
  EXPECT_EQ(set_.get(4, 31, "k"), "v");
  // The second argument of insert_cf becomes the first sequence of the new active memtable.
  EXPECT_EQ(set_.get_cf(4)->active->first_sequence(), 30u);
  set_.delete_cf(4);
  EXPECT_EQ(set_.get_cf(4), nullptr);
  set_.delete_cf(4);  // absent: still fine
}

TEST_F(MemTableSetTest, FreezePickAndFinish) {
  put(1, 2, "k", "v");
  const auto frozen = set_.freeze_active(1, 3, 0);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(set_.num_immutables(1), 1u);
  EXPECT_EQ((*frozen)->entry_count(), 1u);
  EXPECT_EQ(set_.get_cf(1)->active->first_sequence(), 3u);

  const MemTablePtr picked = set_.pick_flush_candidate(1);
  EXPECT_EQ(picked, *frozen);
  EXPECT_EQ(set_.num_immutables(1), 0u);
  EXPECT_EQ(set_.get_cf(1)->flushing, std::vector<MemTablePtr>{picked});
  // The memtable now sits in the flushing list, so a second pick finds nothing and the same
  // memtable cannot be flushed twice.
  EXPECT_EQ(set_.pick_flush_candidate(1), nullptr);
  EXPECT_EQ(set_.get(1, 5, "k"), "v");  // still readable while flushing

  // The counter is shared by the whole process, so the test compares the difference and not the
  // absolute value.
  const double flushes = metrics::MEMTABLE_FLUSH_TOTAL.value();
  ASSERT_TRUE(set_.finish_flush_by_ptr(1, picked));
  EXPECT_TRUE(set_.get_cf(1)->flushing.empty());
  // The set drops its entries when the flush is finished, so from here on the data must be
  // readable from somewhere else. This test wrote no file, so the key is gone.
  EXPECT_EQ(set_.get(1, 5, "k"), std::nullopt);
  // A memtable that is not being flushed changes nothing but still counts.
  ASSERT_TRUE(set_.finish_flush_by_ptr(1, picked));
  EXPECT_EQ(metrics::MEMTABLE_FLUSH_TOTAL.value(), flushes + 2);
}

TEST_F(MemTableSetTest, PicksComeOldestFirst) {
  const double freezes = metrics::MEMTABLE_FREEZE_TOTAL.value();
  const auto first = set_.freeze_active(1, 10, 0);
  const auto second = set_.freeze_active(1, 20, 0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(metrics::MEMTABLE_FREEZE_TOTAL.value(), freezes + 2);
  EXPECT_EQ(set_.pick_flush_candidate(1), *first);
  EXPECT_EQ(set_.pick_flush_candidate(1), *second);

  // Skips the immutable list: the frozen memtable goes straight to the end of the flushing list.
  const auto direct = set_.freeze_and_pick(1, 30, 0);
  ASSERT_TRUE(direct);
  EXPECT_EQ(set_.get_cf(1)->flushing, (std::vector<MemTablePtr>{*first, *second, *direct}));
  EXPECT_EQ(set_.num_immutables(1), 0u);
}

TEST_F(MemTableSetTest, ExpiryOnReads) {
  // An expiry of 1 lies one millisecond after the epoch and has long passed. The lookup reports
  // such an entry as Deleted, not as Absent, just as it would for a real delete.
  put(1, 2, "expired", "v", 1);
  // This value is longer than the 8 byte expiry prefix, so taking a prefix off a plain Put by
  // mistake would still return something. The full text has to come back.
  put(1, 3, "plain", "twelve bytes");
  put(1, 4, "later", "v", kFarFuture);
  EXPECT_EQ(set_.get(1, 10, "expired"), std::nullopt);
  EXPECT_EQ(CfMemTables::get_point_from(active(1), 10, "expired").kind, PointLookup::Kind::Deleted);
  EXPECT_EQ(set_.get(1, 10, "plain"), "twelve bytes");
  EXPECT_EQ(active(1).get_chain(10, "plain")[0].type, ValueType::Put);
  EXPECT_EQ(set_.get(1, 10, "later"), "v");
  const PointLookup later = CfMemTables::get_point_from(active(1), 10, "later");
  EXPECT_EQ(later.kind, PointLookup::Kind::Found);
  EXPECT_EQ(later.value, "v");
}

TEST_F(MemTableSetTest, PointLookupOutcomes) {
  ASSERT_TRUE(set_.insert_with_ttl(*set_.view(), 1, 2, "m", "op", 0, BatchOpKind::Merge));
  ASSERT_TRUE(set_.insert_with_snapshot(*set_.view(), 1, 3, "d", "", ValueType::Delete));
  put(1, 4, "p", "v");
  const auto& m = active(1);
  EXPECT_EQ(CfMemTables::get_point_from(m, 10, "m").kind, PointLookup::Kind::MergePending);
  EXPECT_EQ(CfMemTables::get_point_from(m, 10, "d").kind, PointLookup::Kind::Deleted);
  EXPECT_EQ(CfMemTables::get_point_from(m, 10, "p").kind, PointLookup::Kind::Found);
  // At sequence 3 the put at 4 is not visible yet, and this gives the same outcome as a key that
  // was never written.
  EXPECT_EQ(CfMemTables::get_point_from(m, 3, "p").kind, PointLookup::Kind::Absent);
  EXPECT_EQ(CfMemTables::get_point_from(m, 10, "none").kind, PointLookup::Kind::Absent);
  EXPECT_EQ(set_.get(1, 10, "m"), "op");  // the operand without its expiry prefix
}

TEST_F(MemTableSetTest, NewestMemtableWinsAndSeekVisitsAll) {
  put(1, 2, "k", "old");
  put(1, 3, "z", "z");
  ASSERT_TRUE(set_.freeze_active(1, 4, 0));
  put(1, 5, "k", "new");
  EXPECT_EQ(set_.get(1, 10, "k"), "new");
  // The entry at 5 is too new for this read, so the lookup goes past the active memtable and finds
  // the version at 2 in the frozen one.
  EXPECT_EQ(set_.get(1, 4, "k"), "old");
  const auto cf = set_.get_cf(1);
  EXPECT_EQ(CfMemTables::get_point_from(*cf->active, 10, "k").value, "new");

  CfMemTablesIterator it = cf->seek("k");
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  while (auto e = it.next()) seen.emplace_back(std::string(e->user_key), e->sequence);
  // The iterator merges the active and the frozen memtable into one order and keeps every version:
  // 5 comes from the active one, 2 and 3 from the frozen one. Hiding older versions is left to the
  // caller.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"k", 5}, {"k", 2}, {"z", 3}}));
}

TEST(MemTableSetLogTest, MinLogNumber) {
  const std::vector<std::uint32_t> cfs{0, 1, 2};
  MemTableSet set(1, cfs, 5);
  EXPECT_EQ(set.min_log_number(), 5u);
  ASSERT_TRUE(set.insert_with_ttl_snapshot(*set.view(), 1, 2, "k", "v", 0));
  // The last argument is the log of the new active memtable. The frozen one keeps log 5, and as
  // long as it holds unflushed data that log is still needed.
  ASSERT_TRUE(set.freeze_active(1, 3, 7));  // the data sits in a memtable of log 5
  ASSERT_TRUE(set.insert_with_ttl_snapshot(*set.view(), 1, 4, "k", "v", 0));
  const MemTablePtr old = set.pick_flush_candidate(1);
  ASSERT_TRUE(set.finish_flush_by_ptr(1, old));
  // Families 0 and 2 still have active memtables of log 5, but they are empty and so do not hold
  // the result down.
  EXPECT_EQ(set.min_log_number(), 7u);  // only the active memtable of log 7 holds data
  ASSERT_TRUE(set.freeze_active(1, 5, 9));
  EXPECT_EQ(set.min_log_number(), 7u);  // immutable of log 7, empty active of log 9
  const MemTablePtr frozen = set.pick_flush_candidate(1);
  ASSERT_TRUE(set.finish_flush_by_ptr(1, frozen));
  EXPECT_EQ(set.min_log_number(), 0u);
}

// A writer that loaded the map before a freeze is sent to the new active memtable instead of
// writing into the frozen one after the fact.
TEST_F(MemTableSetTest, StaleViewWritesGoToTheNewActiveMemtable) {
  // Taken before the freeze, so it still names the old memtable as active. Both write paths below
  // get this view and must notice that the memtable is closed.
  const CfMemTablesView stale = set_.view();
  const auto frozen = set_.freeze_and_pick(1, 10, 0);
  ASSERT_TRUE(frozen);
  ASSERT_TRUE(set_.insert_with_ttl_snapshot(*stale, 1, 11, "k", "v", 0));
  WriteBatch batch;
  batch.put_with_ttl(1, "b", "v", 0);
  ASSERT_TRUE(set_.apply_single_cf_unlocked(*stale, 1, 12, batch));
  EXPECT_EQ((*frozen)->entry_count(), 0u);
  EXPECT_EQ(count_entries(**frozen), 0u);
  EXPECT_EQ(active(1).entry_count(), 2u);
  EXPECT_EQ(set_.get(1, 20, "k"), "v");
}

// A freeze hands out its memtable only after a writer that was already inserting into it
// has finished, so a flush that walks it right away misses nothing.
TEST_F(MemTableSetTest, FreezeWaitsForWriterInFlight) {
  // Held until the end of the test, because `old_active` refers to a memtable reached through this
  // view.
  const CfMemTablesView view = set_.view();
  SkipListMemTable& old_active = *view->at(1)->active;
  // Registers a writer by hand, so the freeze in the other thread has something to wait for. It
  // must be paired with end_write, or the freeze would not return.
  ASSERT_TRUE(old_active.try_begin_write());  // a writer in flight, mid-insert

  std::size_t walked = 0;
  std::thread flusher([&] {
    const auto frozen = set_.freeze_and_pick(1, 10, 0);
    ASSERT_TRUE(frozen);
    walked = count_entries(**frozen);
  });
  // Once the freeze is published, finish the insert; only then may the freeze return.
  while (set_.get_cf(1)->active.get() == &old_active) std::this_thread::yield();
  // The insert and its accounting come before end_write, because the freeze may return right after
  // it and the other thread then walks the memtable.
  old_active.add_usage(old_active.insert(5, ValueType::Put, "late", "v", std::nullopt), 1);
  old_active.end_write();
  flusher.join();
  // The join makes `walked` readable here. A freeze that did not wait could have let the walk
  // count 0.
  EXPECT_EQ(walked, 1u);
}

// Writers race with freezes and picks; every memtable handed out is walked at once, as a
// flush would, and the walks plus what stays in the set account for every write.
TEST(MemTableSetConcurrencyTest, NoWriteIsLostToAFreeze) {
  const std::vector<std::uint32_t> cfs{1};
  MemTableSet set(1, cfs, 0);
  constexpr int kWriters = 4;
  const int per_writer = std::getenv("ZUDUDOR_STRESS") ? 50000 : 2000;
  std::atomic<std::uint64_t> next_sequence{1};
  std::atomic<int> writers_done{0};
  // Only the freezer thread touches this until it is joined, so it needs no lock. Holding the
  // pointers keeps each memtable available for the second walk at the end.
  std::vector<std::pair<MemTablePtr, std::size_t>> handed_out;  // memtable, entries walked

  std::thread freezer([&] {
    auto take = [&](const MemTablePtr& m) { handed_out.emplace_back(m, count_entries(*m)); };
    for (int round = 0; writers_done.load() < kWriters; ++round) {
      const std::uint64_t seq = next_sequence.fetch_add(1);
      // Even rounds freeze and pick in one step; odd rounds freeze first and then pick until
      // nothing is left. Either way no immutable memtable remains after a round.
      if (round % 2 == 0) {
        auto m = set.freeze_and_pick(1, seq, 0);
        ASSERT_TRUE(m);
        take(*m);
      } else {
        ASSERT_TRUE(set.freeze_active(1, seq, 0));
        while (MemTablePtr m = set.pick_flush_candidate(1)) take(m);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) {
        if (i % 4 == 0) {
          WriteBatch batch;
          batch.put_with_ttl(1, fmt::format("w{}-{}a", w, i), "v", 0);
          batch.put_with_ttl(1, fmt::format("w{}-{}b", w, i), "v", 0);
          // Reserves two sequences at once, because a batch of two operations uses its start
          // number and the next one.
          ASSERT_TRUE(set.apply(batch, next_sequence.fetch_add(2)));
        } else {
          // A freeze can fall between loading the view and the insert, which is the race this test
          // is after.
          ASSERT_TRUE(set.insert_with_ttl_snapshot(*set.view(), 1, next_sequence.fetch_add(1),
                                                   fmt::format("w{}-{}", w, i), "v", 0));
        }
      }
      writers_done.fetch_add(1);
    });
  }
  for (auto& t : writers) t.join();
  freezer.join();

  // With both kinds of thread finished, each entry is either in the active memtable or in one that
  // was handed out, so these two sums cover everything.
  std::size_t total = count_entries(*set.get_cf(1)->active);
  for (const auto& [memtable, walked] : handed_out) {
    EXPECT_EQ(walked, count_entries(*memtable)) << "a write landed after the flush walked the memtable";
    EXPECT_EQ(walked, memtable->entry_count());
    total += walked;
  }
  // One round in four writes two entries, so each writer adds a quarter more: 2000 + 500 = 2500,
  // and 10000 for four writers.
  EXPECT_EQ(total, static_cast<std::size_t>(kWriters * (per_writer + per_writer / 4)));
}

}  // namespace
}  // namespace zududor::engine::mem
