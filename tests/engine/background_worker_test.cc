/*
 * Drives a real BackgroundWorker against a fake database and checks what the worker asks of it, in
 * which order and on which thread. Flush tests need no storage: the fake logs the batches it is
 * handed, and a gate inside the flush hook holds the flush thread so that tasks pile up behind it.
 * Compaction tests attach a fixture with a real version set, so installed results and deleted
 * files can be compared with what was written. Worker threads record under one mutex and wake the
 * test, which shuts the worker down before it reads the logs without the lock.
 */
#include "engine/background/worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/gate.h"
#include "compaction_fixture.h"
#include "util/logging/logging.h"

namespace zududor::engine::background {
namespace {

using test_support::Gate;
using version::compaction::CompactionPlan;
using version::compaction::CompactionResult;
using version::compaction::testing::CompactionFixture;
using version::compaction::testing::StoredEntry;
using version::compaction::testing::visible_at;
using Files = std::vector<version::FileMetaPtr>;

// Names of the threads of this process, as ps -L shows them.
std::multiset<std::string> thread_names() {
  // A multiset, since threads may share a name.
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ends during the scan leaves a comm file that cannot be read; it is skipped
    // rather than counted under an empty name.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

mem::MemTablePtr memtable(std::uint32_t cf_id) { return std::make_shared<mem::SkipListMemTable>(cf_id, 1); }

// Records what the workers ask of the database; flushes and installations are real when a
// version set is attached.
class FakeDatabase final : public BackgroundDatabase {
 public:
  explicit FakeDatabase(std::unique_ptr<CompactionFixture> fixture = nullptr) : fixture_(std::move(fixture)) {}
  // The worker goes first, while the fixture, the mutex and the logs its threads use still exist.
  // The callback comes after it, so a test that sees the callback knows the shutdown has returned.
  ~FakeDatabase() override {
    owned_worker_.reset();  // shuts the worker down, possibly on one of its own threads
    if (on_destroyed_) on_destroyed_();
  }

  // ---- test controls ----
  std::set<std::uint32_t> graph_cfs;
  // Called before the batch is recorded and without mutex_ held, so a hook may block for as long
  // as a test likes while wait_for still works.
  std::function<void()> before_flush;            // runs at the start of every flush call
  std::function<Status()> before_apply;           // may fail an installation
  std::atomic<bool> settled{false};               // what writes_settled answers
  // Makes the worker's lifetime part of the database's: the worker is then destroyed inside this
  // object's destructor, on whichever thread drops the last reference.
  void own_worker(std::unique_ptr<BackgroundWorker> worker) { owned_worker_ = std::move(worker); }
  void on_destroyed(std::function<void()> f) { on_destroyed_ = std::move(f); }

  // Waits until `done` holds for the recorded calls (a generous bound keeps a broken build
  // from hanging the test run).
  template <class Pred>
  bool wait_for(Pred done) {
    // The predicate runs with mutex_ held, so it may read the guarded fields directly but must not
    // call wait_for or record, which would lock the mutex again. The result is false if the bound
    // passes first.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] { return done(*this); });
  }

  // The tests read these logs either inside wait_for or, without the lock, after shutdown has
  // returned.
  std::vector<std::vector<mem::MemTablePtr>> flush_batches;  // guarded by mutex_
  std::vector<std::vector<mem::MemTablePtr>> graph_batches;  // guarded by mutex_
  std::vector<std::string> events;                           // guarded by mutex_
  int apply_calls = 0;                                       // guarded by mutex_

  // ---- BackgroundDatabase ----
  bool is_graph_cf(std::uint32_t cf_id) const override { return graph_cfs.contains(cf_id); }

  Status flush_memtables_batch(std::vector<mem::MemTablePtr> memtables) override {
    if (before_flush) before_flush();
    record([&] { flush_batches.push_back(memtables); });
    return {};
  }
  Status flush_graph_memtables_to_sst(std::vector<mem::MemTablePtr> memtables) override {
    if (before_flush) before_flush();
    record([&] { graph_batches.push_back(memtables); });
    return {};
  }

  // Needs a fixture: a database built without one has nothing to dereference here, so the tests
  // that use such databases schedule flushes only.
  std::shared_ptr<version::VersionSet> version_set() const override { return fixture_->version_set_ptr(); }

  // Runs the hook first, so an injected failure leaves the version set as it was and the same
  // inputs can be picked again. Otherwise the result becomes an edit, the edit is applied, and
  // only after that succeeds are the replaced files noted for deletion. The outcome is logged in
  // either case.
  Status apply_compaction_result(const CompactionPlan& plan, const CompactionResult& result) override {
    Status status = before_apply ? before_apply() : Status{};
    if (status) {
      auto& vs = fixture_->version_set();
      const auto edit = result.compaction_result_to_edit(plan.cf_id, mem::CfType::User, plan.output_level,
                                                         vs.new_file_number(), vs.manifest_sequence());
      if (edit) status = vs.log_and_apply_batch({*edit});
      if (status) {
        for (const auto& [level, files] : result.removed_files) {
          for (const auto& f : files) {
            // A file moved to another level without rewriting is listed as removed from its old
            // level, yet the new level uses it under the same number. Noting it here would mark a
            // table still in use for deletion.
            if (std::find(result.trivially_moved.begin(), result.trivially_moved.end(), f->number()) ==
                result.trivially_moved.end()) {
              removed_.push_back(f->number());
            }
          }
        }
      }
    }
    record([&] {
      ++apply_calls;
      events.push_back(fmt::format("apply L{}->L{} {}", plan.upper.level, plan.output_level, status ? "ok" : "failed"));
    });
    return status;
  }

  // Deletes the noted files that the version set no longer counts as live and keeps the other
  // numbers for a later call. The event tells whether the plan's files were still registered as
  // running when the worker made the call, which lets a test check that the release comes first.
  void delete_obsolete_files() override {
    auto& vs = fixture_->version_set();
    const bool released = vs.running_files(CompactionFixture::kCf).empty();
    const std::set<std::uint64_t> live = vs.live_sst_file_numbers();
    std::vector<std::uint64_t> kept;
    for (const std::uint64_t number : removed_) {
      if (live.contains(number)) {
        kept.push_back(number);
      } else {
        std::filesystem::remove(fixture_->config().sst_dir / version::sst_file_name(number));
      }
    }
    removed_ = std::move(kept);
    record([&] { events.push_back(released ? "delete after release" : "delete while registered"); });
  }

  bool writes_settled(std::uint32_t) const override { return settled.load(); }
  bool is_closed() const override { return closed_.load(); }
  void close() { closed_ = true; }

  CompactionFixture& fixture() { return *fixture_; }

 private:
  // Changes the logs under the lock and notifies after letting it go, so a woken waiter does not
  // run straight into a held mutex.
  template <class F>
  void record(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }

  std::unique_ptr<CompactionFixture> fixture_;
  std::unique_ptr<BackgroundWorker> owned_worker_;
  std::function<void()> on_destroyed_;
  std::vector<std::uint64_t> removed_;  // used by the compaction thread only
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

TEST(BackgroundWorkerTest, ThreadsCarryTheirNames) {
  BackgroundWorker worker;
  worker.start_with(2, 0);  // zero compaction threads still start one
  // Read right after start_with returns, so the threads must have their names by then.
  const auto names = thread_names();
  EXPECT_TRUE(names.contains("flush-0"));
  EXPECT_TRUE(names.contains("flush-1"));
  EXPECT_TRUE(names.contains("compaction-0"));
  EXPECT_FALSE(names.contains("compaction-1"));
  worker.shutdown();
  worker.shutdown();  // harmless
}

TEST(BackgroundWorkerTest, FlushesQueuedWhileBusyRunAsOneBatch) {
  BackgroundWorker worker;
  worker.start_with(1, 1);
  auto db = std::make_shared<FakeDatabase>();
  Gate gate;
  std::promise<void> entered;
  // True for the first flush alone: std::exchange hands back the old value and stores false, so
  // later flushes pass straight through. Without it the second call would set the promise again,
  // which throws. A plain bool will do because there is a single flush thread.
  bool first = true;
  db->before_flush = [&] {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    gate.pass();
  };
  worker.schedule_flush(db, {memtable(1)});
  // The first task must have left the queue before the others enter it; otherwise all four could
  // merge into one batch of five memtables.
  entered.get_future().wait();
  worker.schedule_flush(db, {memtable(1)});
  worker.schedule_flush(db, {memtable(2), memtable(2)});
  worker.schedule_flush(db, {memtable(1)});
  gate.open();
  ASSERT_TRUE(db->wait_for([](FakeDatabase& d) { return d.flush_batches.size() == 2; }));
  worker.shutdown();
  EXPECT_EQ(db->flush_batches[0].size(), 1u);
  EXPECT_EQ(db->flush_batches[1].size(), 4u);  // three tasks merged, in queue order
  // The batch holds families 1, 2, 2, 1, so index 1 is the first memtable of the second queued
  // task.
  EXPECT_EQ(db->flush_batches[1][1]->cf_id(), 2u);
}

// The queue behind the held flush is family 1, then a graph group of two, then family 1 again.
TEST(BackgroundWorkerTest, GraphGroupsAreFlushedOnTheirOwn) {
  BackgroundWorker worker;
  worker.start_with(1, 1);
  auto db = std::make_shared<FakeDatabase>();
  db->graph_cfs = {7};
  Gate gate;
  std::promise<void> entered;
  bool first = true;
  db->before_flush = [&] {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    gate.pass();
  };
  worker.schedule_flush(db, {memtable(1)});
  entered.get_future().wait();
  worker.schedule_flush(db, {memtable(1)});
  worker.schedule_flush(db, {memtable(7), memtable(7)});
  worker.schedule_flush(db, {memtable(1)});
  gate.open();
  worker.shutdown();  // flush threads finish every queued flush first
  // The held flush and the two queued ones. The graph group between those two keeps them from
  // merging, so they stay batches of one where the previous test saw a single batch of four.
  ASSERT_EQ(db->flush_batches.size(), 3u);
  for (const auto& batch : db->flush_batches) EXPECT_EQ(batch.size(), 1u);
  ASSERT_EQ(db->graph_batches.size(), 1u);
  EXPECT_EQ(db->graph_batches[0].size(), 2u);
}

// A queued task must not keep its database alive. The second database loses its last outside
// reference while the flush thread is still held by the first, so its task finds nothing to flush
// when its turn comes.
TEST(BackgroundWorkerTest, FlushOfAReleasedDatabaseIsSkipped) {
  BackgroundWorker worker;
  worker.start_with(1, 1);
  auto busy = std::make_shared<FakeDatabase>();
  Gate gate;
  std::promise<void> entered;
  busy->before_flush = [&] {
    entered.set_value();
    gate.pass();
  };
  worker.schedule_flush(busy, {memtable(1)});
  entered.get_future().wait();
  auto released = std::make_shared<FakeDatabase>();
  bool flushed = false;
  released->before_flush = [&] { flushed = true; };
  worker.schedule_flush(released, {memtable(1)});
  // Has to happen before the gate opens, or the worker could take the task while the database
  // still exists.
  released.reset();
  gate.open();
  worker.shutdown();
  EXPECT_FALSE(flushed);
  EXPECT_EQ(busy->flush_batches.size(), 1u);
}

// The last reference to a database released at the end of a task: the database's destructor
// shuts its worker down on that worker's own thread, which must not wait for itself.
TEST(BackgroundWorkerTest, LastReferenceReleasedOnAWorkerThread) {
  auto db = std::make_shared<FakeDatabase>();
  auto worker = std::make_unique<BackgroundWorker>();
  worker->start_with(1, 1);
  // Taken before the move below, which leaves the local pointer empty.
  BackgroundWorker& worker_ref = *worker;
  db->own_worker(std::move(worker));
  auto gate = std::make_shared<Gate>();
  std::promise<void> entered;
  std::promise<std::thread::id> destroyed_on;
  // The gate is shared by value because the hook is destroyed with the database's members, after
  // the destructor body has already signalled the test and the test may have returned.
  db->before_flush = [&entered, gate] {
    entered.set_value();
    gate->pass();
  };
  db->on_destroyed([&destroyed_on] { destroyed_on.set_value(std::this_thread::get_id()); });
  worker_ref.schedule_flush(db, {memtable(1)});
  entered.get_future().wait();
  db.reset();  // the flush task now holds the only reference
  gate->open();
  // get() returns only once the destructor has finished shutting the worker down, and the
  // differing id shows that this happened away from the test's thread.
  EXPECT_NE(destroyed_on.get_future().get(), std::this_thread::get_id());
}

// Level targets of 2 KiB for level 1 and 1 MiB below.
util::CompactionStyleConfigFile small_levels() {
  // From 1 MiB on, each target is twice the one before, up to 16 MiB, so data this small overflows
  // level 1 and no level below it.
  return {util::CompactionStyleConfigFile::Level{{2048, 1 << 20, 1 << 21, 1 << 22, 1 << 23, 1 << 24}}};
}

// Builds a database whose level 0 is due for compaction and appends all its entries to `written`,
// which is not cleared first.
std::shared_ptr<FakeDatabase> database_with_full_level0(std::vector<StoredEntry>& written) {
  auto db = std::make_shared<FakeDatabase>(
      std::make_unique<CompactionFixture>(CompactionFixture::small_options(), small_levels()));
  std::uint64_t seq = 0;
  for (int file = 0; file < 4; ++file) {  // the trigger: 4 files
    std::vector<StoredEntry> entries;
    for (int i = 0; i < 60; ++i) {
      // 7 and 100 share no factor, so the 60 keys of one file are distinct: file 0 holds key000,
      // key007 and so on, wrapping to key005 at i = 15. The four files together cover all 100 keys
      // and overlap, and sequence numbers rise across them, so a later file holds the newer
      // version of a shared key.
      entries.push_back({fmt::format("key{:03}", (i * 7 + file) % 100), ++seq, mem::ValueType::Put,
                         fmt::format("value-{:040}", seq)});
    }
    db->fixture().add_table(0, entries);
    written.insert(written.end(), entries.begin(), entries.end());
  }
  return db;
}

// One request is enough for both steps; the worker has to go on to level 1 by itself. The 100
// surviving entries carry 52 bytes of key and value each, 5200 in all, against the 2048 allowed
// there.
TEST(BackgroundWorkerTest, CompactionIsInstalledReleasedAndContinued) {
  std::vector<StoredEntry> written;
  auto db = database_with_full_level0(written);
  BackgroundWorker worker;
  worker.start_with(1, 1);
  worker.schedule_compaction(db, CompactionRequest(CompactionFixture::kCf));
  // Level 0 into level 1, which then exceeds its 2 KiB target: level 1 follows into level 2.
  ASSERT_TRUE(db->wait_for([](FakeDatabase& d) {
    return std::find(d.events.begin(), d.events.end(), "apply L1->L2 ok") != d.events.end();
  }));
  worker.shutdown();

  // Two installations, each followed by a deletion pass.
  ASSERT_GE(db->events.size(), 4u);
  EXPECT_EQ(db->events[0], "apply L0->L1 ok");
  for (const std::string& event : db->events) EXPECT_NE(event, "delete while registered");
  const auto current = db->fixture().current();
  EXPECT_EQ(current->num_files(0), 0u);
  EXPECT_GT(current->num_files(2), 0u);
  EXPECT_TRUE(db->fixture().version_set().running_files(CompactionFixture::kCf).empty());
  const auto stored = db->fixture().all_entries(*current);
  // Merging may drop overwritten versions, so the visible contents are compared rather than the
  // raw entries.
  EXPECT_EQ(visible_at(stored, UINT64_MAX, 0), visible_at(written, UINT64_MAX, 0));
  // The level-0 inputs are gone from disk once nothing referenced them.
  EXPECT_EQ(db->fixture().sst_files_on_disk(), current->total_files());
}

// Level 0 below its trigger and level 1's target, over a level-1 table holding older
// versions of half its keys: only the quiet compaction merges them.
TEST(BackgroundWorkerTest, QuietCompactionWaitsUntilWritesSettle) {
  auto db = std::make_shared<FakeDatabase>(std::make_unique<CompactionFixture>());
  std::vector<StoredEntry> written;
  std::uint64_t seq = 0;
  // Level 1 is written first, with sequences 1 to 100 for key000 to key198 in steps of two. Level
  // 0 then gets 101 to 150 for key000 to key098, so the upper level holds the newer versions.
  for (const std::uint32_t level : {1u, 0u}) {
    std::vector<StoredEntry> entries;
    for (int i = 0; i < (level == 1 ? 100 : 50); ++i) {
      entries.push_back({fmt::format("key{:03}", 2 * i), ++seq, mem::ValueType::Put, fmt::format("value-{:040}", seq)});
    }
    db->fixture().add_table(level, entries);
    written.insert(written.end(), entries.begin(), entries.end());
  }
  BackgroundWorker worker;
  worker.start_with(1, 1);
  const auto& versions = db->fixture().version_set();
  // Picking is synchronous: no registered plan means nothing was queued.
  worker.schedule_compaction(db, CompactionRequest(CompactionFixture::kCf));
  EXPECT_TRUE(versions.running_files(CompactionFixture::kCf).empty());
  db->settled = true;
  CompactionRequest bounded(CompactionFixture::kCf);
  // Writes count as settled by now, so the bound is the one thing left that can hold the
  // compaction back.
  bounded.begin = "key000";
  worker.schedule_compaction(db, bounded);  // bounded requests never take the quiet compaction
  EXPECT_TRUE(versions.running_files(CompactionFixture::kCf).empty());
  EXPECT_EQ(db->fixture().current()->num_files(0), 1u);

  worker.schedule_compaction(db, CompactionRequest(CompactionFixture::kCf));
  ASSERT_TRUE(db->wait_for([](FakeDatabase& d) { return d.apply_calls > 0; }));
  worker.shutdown();
  EXPECT_EQ(db->events.front(), "apply L0->L1 ok");
  const auto current = db->fixture().current();
  EXPECT_EQ(current->num_files(0), 0u);
  const auto stored = db->fixture().all_entries(*current);
  // 150 entries went in and 50 of them were overwritten.
  EXPECT_EQ(stored.size(), 100u);  // one version per key
  EXPECT_EQ(visible_at(stored, UINT64_MAX, 0), visible_at(written, UINT64_MAX, 0));
}

TEST(BackgroundWorkerTest, FailedCompactionIsRetried) {
  std::vector<StoredEntry> written;
  auto db = database_with_full_level0(written);
  int attempts = 0;
  // Runs on the single compaction thread, so the counter needs no lock. The first installation
  // fails and the later ones go through.
  db->before_apply = [&]() -> Status {
    if (++attempts == 1) return fail(DBError::io("disk full"));
    return {};
  };
  BackgroundWorker worker(std::chrono::milliseconds(0));
  worker.start_with(1, 1);
  worker.schedule_compaction(db, CompactionRequest(CompactionFixture::kCf));
  // The test schedules once, so a second attempt can only come from the worker itself.
  ASSERT_TRUE(db->wait_for([](FakeDatabase& d) {
    return std::find(d.events.begin(), d.events.end(), "apply L0->L1 ok") != d.events.end();
  }));
  worker.shutdown();
  EXPECT_EQ(db->events.front(), "apply L0->L1 failed");
  EXPECT_EQ(db->fixture().current()->num_files(0), 0u);
}

TEST(BackgroundWorkerTest, NoPlanForGraphFamiliesDroppedFamiliesOrTheUniversalStyle) {
  std::vector<StoredEntry> written;
  // Without threads nothing runs: whatever schedule_compaction registers stays registered.
  BackgroundWorker worker;
  auto running = [](FakeDatabase& db) { return db.fixture().version_set().running_files(CompactionFixture::kCf); };

  auto graph = database_with_full_level0(written);
  // The level is full as in the other cases, so the family's kind alone must prevent the plan.
  graph->graph_cfs = {CompactionFixture::kCf};
  worker.schedule_compaction(graph, CompactionRequest(CompactionFixture::kCf));
  EXPECT_TRUE(running(*graph).empty());

  auto dropped = database_with_full_level0(written);
  // The request names a family other than the one holding the tables, whose full level 0 must stay
  // untouched.
  worker.schedule_compaction(dropped, CompactionRequest(42));
  EXPECT_TRUE(running(*dropped).empty());

  auto universal = std::make_shared<FakeDatabase>(std::make_unique<CompactionFixture>(
      CompactionFixture::small_options(), util::CompactionStyleConfigFile{util::CompactionStyleConfigFile::Universal{2, 1}}));
  for (int i = 0; i < 4; ++i) universal->fixture().add_table(0, {{"k", static_cast<std::uint64_t>(i + 1), mem::ValueType::Put, "v"}});
  // Due by its bounds, yet never picked; the refusal is reported once, not per attempt.
  logging::set_filter(logging::LevelFilter(logging::Level::Warn));
  ::testing::internal::CaptureStderr();
  worker.schedule_compaction(universal, CompactionRequest(CompactionFixture::kCf));
  worker.schedule_compaction(universal, CompactionRequest(CompactionFixture::kCf));
  const std::string log = ::testing::internal::GetCapturedStderr();
  logging::set_filter(logging::LevelFilter(logging::Level::Info));
  EXPECT_TRUE(running(*universal).empty());
  const std::string refusal = "universal compaction is not supported";
  const std::size_t first = log.find(refusal);
  EXPECT_NE(first, std::string::npos) << log;
  // Two attempts were made above, so a second match would mean the refusal is logged each time.
  EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << log;

  // The same level 0 under the level style is picked and registered.
  auto level = database_with_full_level0(written);
  worker.schedule_compaction(level, CompactionRequest(CompactionFixture::kCf));
  // The control case: it shows that the empty results above come from the refusals and not from
  // the worker having no threads.
  EXPECT_EQ(running(*level).size(), 4u);
}

}  // namespace
}  // namespace zududor::engine::background
