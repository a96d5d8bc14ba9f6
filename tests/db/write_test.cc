// The write path: sequence numbers, errors that reach their writer, notifications, group
// commit under concurrency, and whole-batch visibility.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "db_test_util.h"

namespace zududor::db {
namespace {

using engine::wal::WriteBatch;
using testing::TempDir;

// Every test gets a new database with small options, family 1 from the open and a "merged" family
// that accepts merge operands. As dir_ is declared first, it is destroyed after db_.
class DbWriteTest : public ::testing::Test {
 protected:
  // Background work must end before the directory goes.
  void TearDown() override {
    if (db_) db_->close();
  }
  void SetUp() override {
    db_ = testing::open_ok(dir_.path(), testing::small_options());
    ASSERT_TRUE(db_);
    auto cf = db_->create_column_family("merged", std::make_shared<testing::AppendOperator>());
    ASSERT_TRUE(cf) << cf.error().to_string();
    // The database assigns the id, so tests use merged_ and no fixed number.
    merged_ = (*cf)->id();
  }

  TempDir dir_;
  std::shared_ptr<DBImpl> db_;
  std::uint32_t merged_ = 0;
};

TEST_F(DbWriteTest, SequenceNumbersFollowTheOperationCount) {
  // All checks are relative to this value, because creating the family in SetUp may already have
  // moved the sequence.
  const std::uint64_t start = db_->last_sequence();
  ASSERT_TRUE(db_->write(WriteBatch()));
  ASSERT_TRUE(db_->apply_batch_no_wal(WriteBatch()));
  EXPECT_EQ(db_->last_sequence(), start) << "an empty batch takes no sequence number";

  WriteBatch batch;
  batch.put_with_ttl(1, "a", "1", 0);
  batch.delete_(1, "b");
  batch.merge_with_ttl(merged_, "c", "x", 0);
  ASSERT_TRUE(db_->write(std::move(batch)));
  // Each operation takes one number, whatever its kind or family: a put, a delete and a merge in
  // one batch move the sequence by 3.
  EXPECT_EQ(db_->last_sequence(), start + 3);
  ASSERT_TRUE(db_->put(1, "d", "4"));
  EXPECT_EQ(db_->last_sequence(), start + 4);
  EXPECT_EQ(db_->get_snapshot(), start + 4);
}

TEST_F(DbWriteTest, WritesToUnknownFamiliesFailWhole) {
  // Both batches put an operation on the known family before the bad one. A write that applied
  // operations as it went would leave "known" behind, which the last check would find.
  const std::vector<std::pair<std::string, std::function<Status()>>> writes = {
      {"put", [&] { return db_->put(99, "k", "v"); }},
      {"put_with_ttl", [&] { return db_->put_with_ttl(99, "k", "v", 0); }},
      {"delete", [&] { return db_->delete_(99, "k"); }},
      {"batch across families",
       [&] {
         WriteBatch batch;
         batch.put_with_ttl(1, "known", "v", 0);
         batch.put_with_ttl(99, "k", "v", 0);
         return db_->write(std::move(batch));
       }},
      {"replicated batch",
       [&] {
         WriteBatch batch;
         batch.put_with_ttl(1, "known", "v", 0);
         batch.put_with_ttl(99, "k", "v", 0);
         return db_->apply_batch_no_wal(batch);
       }},
  };
  for (const auto& [name, write] : writes) {
    const Status status = write();
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().to_string(), "Invalid argument: unknown CF") << name;
  }
  EXPECT_EQ(testing::get_ok(*db_, 1, "known"), std::nullopt) << "no operation of a refused batch is applied";
}

TEST_F(DbWriteTest, MergeNeedsAMergeOperator) {
  // The operator is checked when the operand is written, so no operand that reads could not
  // resolve gets into family 1. An unknown family has its own message here, unlike the one that
  // put gives.
  const Status status = db_->merge(1, "k", "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "No merge operator: CF id 1 does not have merge operator");
  EXPECT_EQ(testing::get_ok(*db_, 1, "k"), std::nullopt);
  EXPECT_EQ(db_->merge(99, "k", "x").error().to_string(), "Unknown column family: 99");
}

TEST_F(DbWriteTest, EveryAppliedWriteIsPublished) {
  // The receiver must exist before the first write for its list to be received.
  auto rx = db_->subscribe_writes();
  WriteBatch batch;
  batch.put_with_ttl(1, "a", "1", 0);
  batch.delete_(1, "b");
  batch.merge_with_ttl(merged_, "c", "x", 0);
  ASSERT_TRUE(db_->write(std::move(batch)));
  ASSERT_TRUE(db_->put(1, "d", "4"));
  WriteBatch replicated;
  replicated.delete_(merged_, "e");
  ASSERT_TRUE(db_->apply_batch_no_wal(replicated));
  ASSERT_FALSE(db_->put(99, "f", "x"));  // failed writes publish nothing
  ASSERT_TRUE(db_->write(WriteBatch()));  // nor do empty ones

  // One list per batch, in write order. Each entry holds the key, the family id and whether it was
  // a delete, so a merge is reported with false, like a put.
  const std::vector<WriteNotifications> expected = {
      {{"a", 1, false}, {"b", 1, true}, {"c", merged_, false}},
      {{"d", 1, false}},
      {{"e", merged_, true}},
  };
  for (const WriteNotifications& list : expected) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got) << "missing notification";
    EXPECT_EQ(*got, list);
  }
  // An empty channel here shows that neither the failed put nor the empty batch sent a list.
  EXPECT_FALSE(rx.try_recv());
}

// Eight threads write at once, so batches of different writers may be committed together. A
// refused batch must fail for its own writer only, without failing or losing the others.
TEST_F(DbWriteTest, ConcurrentWritersEachGetTheirOwnOutcome) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 300;
  auto rx = db_->subscribe_writes();
  std::atomic<int> failures_seen{0};
  std::vector<std::thread> threads;
  const std::uint64_t start = db_->last_sequence();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        WriteBatch batch;
        // Writer 0 names an unknown family in every batch: it alone must see the failure.
        batch.put_with_ttl(t == 0 ? 99 : 1, key, "v" + std::to_string(i), 0);
        // In writer 0's batches this operation is valid by itself and must still be dropped with
        // the rest of the batch; the check on "t0/0" below covers that.
        batch.put_with_ttl(merged_, key, "w", 0);
        const Status status = db_->write(std::move(batch));
        if (t == 0) {
          if (!status && status.error().to_string() == "Invalid argument: unknown CF") ++failures_seen;
        } else {
          EXPECT_TRUE(status) << status.error().to_string();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures_seen.load(), kWrites);
  // Seven writers succeed with 300 batches of two operations, so the sequence moves by 2 * 7 * 300
  // = 4200. Refused batches take no numbers.
  EXPECT_EQ(db_->last_sequence(), start + 2 * (kThreads - 1) * kWrites);
  for (int t = 1; t < kThreads; ++t) {
    // A step of 37 samples nine keys per writer, from 0 to 296, in place of reading back all 300.
    for (int i = 0; i < kWrites; i += 37) {
      const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
      EXPECT_EQ(testing::get_ok(*db_, 1, key), "v" + std::to_string(i));
    }
  }
  EXPECT_EQ(testing::get_ok(*db_, merged_, "t0/0"), std::nullopt);
  // One list per successful batch (the channel keeps the last 256).
  std::size_t lists = 0;
  // Nothing was received while the writers ran, so most of the 2100 lists have been overwritten.
  // The receiver reports how many it missed, and 256 lists read plus 1844 missed must give the
  // full number.
  std::uint64_t lagged = 0;
  for (;;) {
    auto got = rx.try_recv();
    if (got) {
      ++lists;
      EXPECT_EQ(got->size(), 2u);
    } else if (got.error().is(util::BroadcastRecvError::Kind::Lagged)) {
      lagged += got.error().missed;
    } else {
      break;
    }
  }
  EXPECT_EQ(lists + lagged, static_cast<std::size_t>((kThreads - 1) * kWrites));
}

TEST_F(DbWriteTest, ReadersNeverSeeHalfABatch) {
  // Writers commit the pair (x/a, x/b) and (y across two families) in one batch each; a
  // reader's scan, one read at one sequence, must always see both halves equal.
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // All three writers overwrite the same two keys, so a scan that mixed two sequences would show
  // different values in the pair.
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        WriteBatch batch;
        const std::string value = std::to_string(w) + ":" + std::to_string(i);
        batch.put_with_ttl(1, "pair/a", value, 0);
        batch.put_with_ttl(1, "pair/b", value, 0);
        // Writer 2 takes the path without the log, so batches from both write paths compete with
        // each other and must be equally whole.
        const Status status = w == 2 ? db_->apply_batch_no_wal(batch) : db_->write(std::move(batch));
        EXPECT_TRUE(status);
      }
    });
  }
  std::thread reader([&] {
    std::uint64_t checked = 0;
    while (!stop.load()) {
      auto page = db_->scan(1, "pair/", "", 0);
      ASSERT_TRUE(page);
      // Before the first commit the prefix is empty, which is fine. A single entry is not: it
      // would be half of a batch, hence the check for exactly two.
      if (page->entries.empty()) continue;
      ASSERT_EQ(page->entries.size(), 2u);
      ASSERT_EQ(page->entries[0].second, page->entries[1].second) << "after " << checked << " reads";
      ++checked;
    }
  });
  for (auto& writer : writers) writer.join();
  // The reader is stopped only after the writers have ended, so it checks during the whole run.
  // With no writes left, the two separate gets below can be compared.
  stop = true;
  reader.join();
  EXPECT_EQ(testing::get_ok(*db_, 1, "pair/a"), testing::get_ok(*db_, 1, "pair/b"));
}

// Several writers share a log that runs out of room. Each must learn whether its own write was
// logged, and the database must hold exactly the writes that reported success.
TEST(DbWriteLogTest, LogFailuresReachEveryWriterAndInsertNothing) {
  TempDir dir;
  util::OpenOptions options = testing::small_options(256 << 20);
  options.enable_write_ahead_log = true;
  auto db = testing::open_ok(dir.path(), options);
  ASSERT_TRUE(db);
  // Files of this process may grow to 2 MiB: the log fills up after a few writes, and every
  // later append fails.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit fails with an error that the log can return.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  limited.rlim_cur = 2 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

  constexpr int kThreads = 6;
  constexpr int kWrites = 8;
  const std::string value(300 << 10, 'v');
  // Each thread writes its own elements without a lock. A vector of char allows that, while
  // vector<bool> packs neighbours into shared bytes.
  std::vector<std::vector<char>> ok(kThreads, std::vector<char>(kWrites));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        WriteBatch batch;
        batch.put_with_ttl(1, fmt::format("{}/{}", t, i), value, 0);
        const Status status = db->write(std::move(batch));
        ok[t][i] = status.has_value() ? 1 : 0;
        if (!status) {
          EXPECT_EQ(status.error().kind(), DBError::Kind::Io) << status.error().to_string();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The limit is lifted before the checks, so that later file writes of this process are not cut
  // off.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_handler);

  int failed = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      failed += ok[t][i] ? 0 : 1;
      // A write that failed to reach the log is not in the database either.
      EXPECT_EQ(testing::get_ok(*db, 1, fmt::format("{}/{}", t, i)).has_value(), ok[t][i] == 1) << t << "/" << i;
    }
  }
  // 2 MiB has room for six values of 300 KiB, so of the 48 writes far more than 24 must fail. This
  // proves that the limit took effect.
  EXPECT_GT(failed, kThreads * kWrites / 2);
  db->close();
}

TEST_F(DbWriteTest, SnapshotsAreCountedRegistrations) {
  // The maximum value means that no snapshot is held, so a caller that takes the minimum needs no
  // special case.
  EXPECT_EQ(db_->smallest_snapshot_seq(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(db_->put(1, "k", "v"));
  const std::uint64_t first = db_->get_snapshot();
  // No write came in between, so the second call returns the same number, but it counts as another
  // registration and needs its own release.
  EXPECT_EQ(db_->get_snapshot(), first);
  ASSERT_TRUE(db_->put(1, "k", "w"));
  const std::uint64_t second = db_->get_snapshot();
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(db_->smallest_snapshot_seq(), first);
  db_->release_snapshot(first);
  EXPECT_EQ(db_->smallest_snapshot_seq(), first) << "registered twice, released once";
  db_->release_snapshot(first);
  // With the second release the count for first reaches zero, and the minimum moves up to the next
  // snapshot still held.
  EXPECT_EQ(db_->smallest_snapshot_seq(), second);
  db_->release_snapshot(second);
  EXPECT_EQ(db_->smallest_snapshot_seq(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(DbWriteTest, WritesAfterCloseAreRefused) {
  db_->close();
  // A second close must do no harm; TearDown closes once more after this test.
  db_->close();
  EXPECT_EQ(db_->put(1, "k", "v").error().to_string(), "Other: database is closed");
  // An empty batch succeeds on an open database, so this failure comes from the closed state and
  // not from the batch.
  EXPECT_FALSE(db_->write(WriteBatch()));
  EXPECT_FALSE(db_->flush(1));
}

}  // namespace
}  // namespace zududor::db
