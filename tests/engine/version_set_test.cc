// The version set: column-family registry, logging and applying edits, compaction
// registration, snapshots and the set of live files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/version/manifest_reader.h"
#include "engine/version/sst_directory.h"
#include "engine/version/version_set.h"
#include "engine/wal/wal_file.h"
#include "version_test_util.h"

namespace zududor::engine::version {
namespace {

using compaction::CompactionPlan;
using testing::DbDir;
using testing::ikey;
using testing::meta;
using testing::RecordingPublisher;

// Runs a version set against a real database directory and checks three things after each step:
// the versions in memory, the records in the manifest, and the files reported live or running.
// Edits go through log_and_apply_batch, which records them in the manifest before installing new
// versions; refused calls are checked to leave the installed versions alone. Compaction plans are
// registered before their work and finished afterwards, and the registered inputs count as live
// files. This helper reads the manifest back as decoded edits, in log order, stopping at the end
// or at the first record it cannot read.
std::vector<VersionEdit> manifest_edits(const std::filesystem::path& path) {
  auto source = wal::WalFileSource::open(path);
  EXPECT_TRUE(source);
  wal::WalReader reader(std::move(*source));
  std::vector<VersionEdit> edits;
  for (;;) {
    auto record = reader.next_record();
    if (!record || !*record) break;
    auto edit = decode_version_edit(**record);
    EXPECT_TRUE(edit);
    edits.push_back(std::move(*edit));
  }
  return edits;
}

// Each pair is a level and a file. The list is taken by value so that the file pointers can be
// moved into the edit.
VersionEdit with_files(std::uint32_t cf, std::vector<std::pair<std::uint32_t, FileMetaPtr>> files) {
  VersionEdit edit;
  edit.cf_id = cf;
  for (auto& [level, file] : files) edit.new_files.push_back({level, std::move(file)});
  return edit;
}

// Wraps one edit as a batch, the only form the set takes, and passes its status on.
Status apply(VersionSet& set, VersionEdit edit) {
  std::vector<VersionEdit> edits;
  edits.push_back(std::move(edit));
  return set.log_and_apply_batch(std::move(edits));
}

// Each test starts with a newly loaded database holding families 0 and 1. db_ is declared before
// set_, so the set is destroyed first and the directory object outlives it.
class VersionSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = db_.load_ok();
    ASSERT_TRUE(set_);
  }

  std::uintmax_t manifest_size() const { return std::filesystem::file_size(db_.manifest_path()); }
  // The returned pointer keeps that version alive through later edits. The family must exist,
  // because get_cfd gives null for a dropped one.
  VersionPtr current(std::uint32_t cf) const { return set_->get_cfd(cf)->current(); }
  // The version's own metadata of file `number` at `level`.
  FileMetaPtr file(std::uint32_t cf, std::uint32_t level, std::uint64_t number) const {
    // Looks in the current version at the time of the call, so a file must be fetched before the
    // edit that deletes it. The tests read and set compaction flags on this object, not on the one
    // passed in the edit.
    for (const FileMetaPtr& f : current(cf)->files(level)) {
      if (f->number() == number) return f;
    }
    ADD_FAILURE() << "no file " << number << " at L" << level;
    return nullptr;
  }
  CompactionPlan plan(std::uint32_t cf, std::uint32_t level, std::vector<FileMetaPtr> upper,
                      std::vector<FileMetaPtr> lower = {}) const {
    // The output level is the one below the inputs: a plan at level 0 takes its lower files from
    // level 1 and writes there.
    return CompactionPlan{{level, std::move(upper)}, {level + 1, std::move(lower)}, level + 1, cf};
  }

  DbDir db_;
  std::shared_ptr<VersionSet> set_;
  RecordingPublisher publisher_;
};

TEST_F(VersionSetTest, AddingAndRemovingColumnFamilies) {
  const std::uint32_t id = set_->alloc_cf_id();
  // A new database already uses ids 0 and 1.
  EXPECT_EQ(id, 2u);
  const auto graph = ColumnFamilyData::create(id, mem::CfType::Graph, "g:social:adj", db_.table_cache(), nullptr);
  ASSERT_TRUE(set_->insert_cf(graph, publisher_));
  EXPECT_EQ(set_->get_cfd(id), graph);
  EXPECT_EQ(graph->graph_role(), sst::graph_sst::GraphRole::Adj);
  EXPECT_EQ(publisher_.published.back(), (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(manifest_edits(db_.manifest_path()).back().cf_name, "g:social:adj");

  // The size is the witness for the next two calls: a refused insert or removal must not append a
  // record, nor publish a new set of families.
  const auto size = manifest_size();
  const auto again = set_->insert_cf(ColumnFamilyData::create(id, mem::CfType::User, "x", nullptr, nullptr), publisher_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DBError::Kind::ColumnFamilyExists);
  EXPECT_EQ(again.error().message(), "ColumnFamilyId 2 already exists");
  const auto unknown = set_->remove_cf(7, publisher_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), DBError::Kind::UnknownColumnFamily);
  EXPECT_EQ(unknown.error().message(), "ColumnFamilyId 7 not found");
  EXPECT_EQ(manifest_size(), size);
  EXPECT_EQ(publisher_.published.size(), 1u);
  const auto by_id = set_->column_family_by_id(7);
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().to_string(), "Invalid column family: CF id 7 not found");

  const auto removed = set_->remove_cf(id, publisher_);
  ASSERT_TRUE(removed);
  // Removal hands back the same object that was inserted, so a holder can go on using it after the
  // set has forgotten it.
  EXPECT_EQ(*removed, graph);
  EXPECT_EQ(set_->get_cfd(id), nullptr);
  EXPECT_EQ(publisher_.published.back(), (std::set<std::uint32_t>{0, 1}));
  const VersionEdit drop = manifest_edits(db_.manifest_path()).back();
  EXPECT_TRUE(drop.is_cf_drop);
  EXPECT_EQ(drop.cf_type, mem::CfType::User);  // whatever the dropped family's type
  // Dropping family 2 does not free its id; the counter moves on, so records of the old family
  // cannot be taken for those of a new one.
  EXPECT_EQ(set_->alloc_cf_id(), 3u);
}

TEST_F(VersionSetTest, LogAndApplyInstallsInOrderAndRaisesCounters) {
  // An empty batch succeeds and logs nothing, as the count of five records below confirms.
  ASSERT_TRUE(set_->log_and_apply_batch({}));
  set_->raise_next_file_number(9);
  set_->reserve_sequences(40);
  // Taken before the batch to show that installing builds new versions and leaves this one
  // unchanged.
  const VersionPtr before = current(1);

  VersionEdit first = with_files(1, {{0, meta(3, "a", "c")}});
  first.next_file = 5;
  first.min_log = 6;
  VersionEdit second = with_files(1, {{1, meta(4, "d", "f")}});
  // Deletes the file that the edit before it adds. Only applying the batch in order leaves level 0
  // empty; the reverse order would leave file 3 there.
  second.delete_file(0, 3);
  second.last_seq = 12;  // a compaction's edit records its own value
  VersionEdit system = with_files(0, {{0, meta(8, "s", "t")}});
  std::vector<VersionEdit> batch;
  batch.push_back(first);
  batch.push_back(second);
  batch.push_back(system);
  ASSERT_TRUE(set_->log_and_apply_batch(std::move(batch)));

  EXPECT_EQ(set_->next_file_number(), 9u);  // next_file 5 never lowers it
  EXPECT_EQ(set_->min_log_number(), 6u);
  EXPECT_EQ(before->total_files(), 0u);  // readers keep the version they hold
  EXPECT_EQ(testing::level_numbers(*current(1))[0], (std::vector<std::uint64_t>{}));
  EXPECT_EQ(testing::level_numbers(*current(1))[1], (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(current(0)->num_files(0), 1u);

  // Edits that add files record the last sequence they cover.
  const std::vector<VersionEdit> logged = manifest_edits(db_.manifest_path());
  ASSERT_EQ(logged.size(), 5u);  // the two adds of a new database, then the batch
  // The first and third edits set no last_seq and get the 40 reserved above, while the second
  // keeps its 12. The set's own manifest sequence stays at 40, not lowered by the 12 in between.
  EXPECT_EQ(logged[2].last_seq, 40u);
  EXPECT_EQ(logged[3].last_seq, 12u);
  EXPECT_EQ(logged[4].last_seq, 40u);
  EXPECT_EQ(set_->manifest_sequence(), 40u);
}

// A flush can finish after its family is gone. Its edit must succeed without being logged, or the
// manifest would hold a file change after the drop of that family.
TEST_F(VersionSetTest, FileChangesOfDroppedFamiliesStayOutOfTheManifest) {
  const std::uint32_t id = set_->alloc_cf_id();
  ASSERT_TRUE(set_->insert_cf(ColumnFamilyData::create(id, mem::CfType::User, "doomed", db_.table_cache(), nullptr),
                              publisher_));
  ASSERT_TRUE(set_->remove_cf(id, publisher_));
  const auto size = manifest_size();
  // A flush that ended after the drop.
  ASSERT_TRUE(apply(*set_, with_files(id, {{0, meta(5, "a", "b")}})));
  EXPECT_EQ(manifest_size(), size);
  // The manifest replays.
  set_.reset();
  // Replay meets the add and the drop of the family and no file change after them, so loading
  // succeeds and the family stays absent.
  const auto reopened = db_.load_ok();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->get_cfd(id), nullptr);
}

TEST_F(VersionSetTest, RegisteringCompactions) {
  // Files 2 and 4 both hold user key k, at levels 0 and 1, and files 6 and 7 are neighbours whose
  // keys share a prefix. The cases below rest on these overlaps.
  ASSERT_TRUE(apply(*set_, with_files(1, {{0, meta(1, "a", "f")},
                                          {0, meta(2, "k", "k")},
                                          {1, meta(3, "a", "c")},
                                          {1, meta(4, "k", "m")},
                                          {1, meta(5, "x", "z")},
                                          {2, meta(6, "pq", "pq")},
                                          {2, meta(7, "pqr", "pqs")}})));
  ASSERT_TRUE(apply(*set_, with_files(0, {{1, meta(8, "a", "z")}})));

  EXPECT_FALSE(set_->try_register_compaction(plan(1, 1, {})));  // no input files

  // Covers user keys a to f in family 1 and stays registered until near the end, so the plans in
  // between are all judged against it as well.
  const CompactionPlan first = plan(1, 0, {file(1, 0, 1)}, {file(1, 1, 3)});
  ASSERT_TRUE(set_->try_register_compaction(first));
  EXPECT_TRUE(file(1, 0, 1)->being_compacted());
  EXPECT_TRUE(file(1, 1, 3)->being_compacted());
  EXPECT_EQ(set_->running_files(1), (std::set<std::uint64_t>{1, 3}));
  EXPECT_EQ(set_->running_files(0), (std::set<std::uint64_t>{}));

  // A shared input file, and a disjoint plan whose range meets the running one.
  EXPECT_FALSE(set_->try_register_compaction(plan(1, 1, {file(1, 1, 3)})));
  // Key b lies inside the running range a to f, and number 99 is in no version, so there are two
  // grounds for refusal.
  EXPECT_FALSE(set_->try_register_compaction(plan(1, 1, {meta(99, "b", "b")})));  // stale as well
  // Another column family never conflicts.
  EXPECT_TRUE(set_->try_register_compaction(plan(0, 1, {file(0, 1, 8)})));

  // Versions of one user key in two plans conflict even though their internal-key ranges do
  // not meet (a newer version sorts first): both would write k into level 1.
  const CompactionPlan newer_k = plan(1, 0, {file(1, 0, 2)});
  // A copy of the metadata instead of the version's own object. Registration still accepts it, so
  // inputs are matched by file number and not by pointer, and finishing must leave the version's
  // own flag clear.
  const CompactionPlan older_k = plan(1, 1, {std::make_shared<const FileMetaData>(*file(1, 1, 4))});
  // Accepted beside the first plan because k to m does not meet a to f. The next plan covers only
  // k, which lies inside k to m, and is refused.
  ASSERT_TRUE(set_->try_register_compaction(older_k));
  EXPECT_FALSE(set_->try_register_compaction(newer_k));
  set_->finish_compaction(older_k);
  EXPECT_FALSE(file(1, 1, 4)->being_compacted());

  // "pq" is a prefix of "pqr": the two level-2 files do not meet in user-key order.
  const CompactionPlan pq = plan(1, 2, {file(1, 2, 6)});
  const CompactionPlan pqr = plan(1, 2, {file(1, 2, 7)});
  ASSERT_TRUE(set_->try_register_compaction(pq));
  EXPECT_TRUE(set_->try_register_compaction(pqr));
  set_->finish_compaction(pq);
  set_->finish_compaction(pqr);

  // A plan whose upper file a concurrent compaction removed is stale.
  const CompactionPlan stale = plan(1, 1, {file(1, 1, 5)});
  VersionEdit moved;
  moved.cf_id = 1;
  moved.delete_file(1, 5);
  ASSERT_TRUE(apply(*set_, moved));
  EXPECT_FALSE(set_->try_register_compaction(stale));
  EXPECT_FALSE(set_->try_register_compaction(plan(1, 6, {file(1, 0, 2)})));  // lower level 7

  // Files 1 and 3 are still in place, as the edit above removed only file 5, so the flag of file 1
  // can be checked on the current version.
  set_->finish_compaction(first);
  EXPECT_FALSE(file(1, 0, 1)->being_compacted());
  EXPECT_EQ(set_->running_files(1), (std::set<std::uint64_t>{}));
  // Finishing clears the flags even when no running compaction matches.
  file(1, 0, 2)->set_being_compacted(true);
  // This plan was refused earlier and is not running, yet finishing it must clear the flag set by
  // hand above. Otherwise file 2 would stay marked with no running compaction to release it.
  set_->finish_compaction(newer_k);
  EXPECT_FALSE(file(1, 0, 2)->being_compacted());
}

TEST_F(VersionSetTest, LiveFilesIncludeVersionsReadersHoldAndRunningInputs) {
  ASSERT_TRUE(apply(*set_, with_files(1, {{0, meta(1, "a", "c")}, {0, meta(2, "d", "f")}})));
  // Holds the version that lists files 1 and 2, as a long read would.
  VersionPtr held = current(1);
  const CompactionPlan running = plan(1, 0, {file(1, 0, 2)});
  ASSERT_TRUE(set_->try_register_compaction(running));
  VersionEdit compaction = with_files(1, {{1, meta(3, "a", "c")}});
  compaction.delete_file(0, 1);
  ASSERT_TRUE(apply(*set_, compaction));
  // File 1 is gone from the current version but `held` lists it, file 2 is both current and a
  // running input, and file 3 is new. A caller that deletes files outside this set must not remove
  // 1 yet.
  EXPECT_EQ(set_->live_sst_file_numbers(), (std::set<std::uint64_t>{1, 2, 3}));
  set_->finish_compaction(running);
  EXPECT_EQ(set_->live_sst_file_numbers(), (std::set<std::uint64_t>{1, 2, 3}));  // `held` still lists 1
  VersionEdit second = with_files(1, {});
  // From here neither file 1 nor file 2 is in the current version or a running plan; the old
  // version alone keeps both live.
  second.delete_file(0, 2);
  ASSERT_TRUE(apply(*set_, second));
  EXPECT_EQ(set_->live_sst_file_numbers(), (std::set<std::uint64_t>{1, 2, 3}));
  // A second reference takes over before the first is dropped, so the version lives until the last
  // holder lets go, whoever took it first.
  VersionPtr reader = held;
  held.reset();
  EXPECT_EQ(set_->live_sst_file_numbers(), (std::set<std::uint64_t>{1, 2, 3}));
  reader.reset();
  // Dropping the last reference is enough: files 1 and 2 leave the set without any call that tells
  // it so.
  EXPECT_EQ(set_->live_sst_file_numbers(), (std::set<std::uint64_t>{3}));
}

TEST_F(VersionSetTest, EditAddingFilesIsRefusedWhenTheirDirectoryCannotBeSynced) {
  // Without the directory its sync fails. That has to happen before the record is written, so the
  // refused edit leaves both the manifest and the version as they were.
  std::filesystem::remove_all(db_.config().sst_dir);
  const auto size = manifest_size();
  const auto refused = apply(*set_, with_files(1, {{0, meta(3, "a", "b")}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DBError::Kind::Io);
  EXPECT_EQ(current(1)->total_files(), 0u);
  EXPECT_EQ(manifest_size(), size);
  VersionEdit counters_only;
  // An edit without new files does not need the directory. That it succeeds also shows that the
  // refusal above did not block the set for later edits.
  counters_only.next_file = 3;
  EXPECT_TRUE(apply(*set_, counters_only));
}

TEST_F(VersionSetTest, NewFilesGetTheirFinalNameOnlyOnceRecorded) {
  const std::filesystem::path dir = db_.config().sst_dir;
  // Tables are built under a pending name, and applying the edit that adds them moves them to the
  // final one. Until then the final name does not exist.
  const auto pending = [&](std::uint64_t number) { return dir / pending_file_name(sst_file_name(number)); };
  const FileMetaData f7 = sst::testing::build_table(pending(7), 7, {{ikey("a", 1), "v"}});
  ASSERT_TRUE(apply(*set_, testing::add_file_edit(1, 0, f7)));
  EXPECT_TRUE(std::filesystem::exists(db_.sst_path(7)));
  EXPECT_FALSE(std::filesystem::exists(pending(7)));
  EXPECT_EQ(current(1)->num_files(0), 1u);

  // A file already holding the final name is never replaced. The record is durable, but its
  // file is not in place: nothing is installed, and no later file change is logged.
  const FileMetaData f8 = sst::testing::build_table(pending(8), 8, {{ikey("b", 2), "v"}});
  // Occupies the final name of file 8, so the step after the manifest record fails.
  sst::testing::write_file(db_.sst_path(8), "somebody else's");
  const auto refused = apply(*set_, testing::add_file_edit(1, 0, f8));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DBError::Kind::Io) << refused.error().to_string();
  EXPECT_EQ(sst::testing::read_file(db_.sst_path(8)), "somebody else's");
  EXPECT_TRUE(std::filesystem::exists(pending(8)));
  EXPECT_EQ(current(1)->num_files(0), 1u);
  // Measured only after the refused edit, whose record is already in the manifest. What must not
  // grow the file is the next edit.
  const auto size = manifest_size();
  const FileMetaData f9 = db_.write_table(9, {{ikey("c", 3), "v"}});
  const auto later = apply(*set_, testing::add_file_edit(1, 0, f9));
  ASSERT_FALSE(later);
  // The first failure sticks: an edit for an unrelated table gets the same error back and is not
  // logged. Going on would add records behind one whose file was never put in place.
  EXPECT_EQ(later.error().to_string(), refused.error().to_string());
  EXPECT_EQ(manifest_size(), size);
}

// Four writers commit to one family each while a reader watches the versions. Afterwards the
// manifest is replayed and compared with memory, which holds only if edits are logged and
// installed in the same order within each family.
TEST_F(VersionSetTest, ConcurrentEditsInstallEveryFileOnceAndInOrder) {
  constexpr int kWriters = 4;
  constexpr int kEditsPerWriter = 40;
  // Starts at 2 because families 0 and 1 exist already. Ids 0 to 3 also serve as indexes into
  // `seen` below.
  for (std::uint32_t id = 2; id < kWriters; ++id) {
    ASSERT_TRUE(set_->insert_cf(ColumnFamilyData::create(id, mem::CfType::User, fmt::format("cf{}", id),
                                                         db_.table_cache(), nullptr),
                                publisher_));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (std::uint32_t cf = 0; cf < kWriters; ++cf) {
    // The family id is captured by value, since the loop variable changes while the thread runs;
    // the rest is shared by reference.
    threads.emplace_back([&, cf] {
      for (int i = 0; i < kEditsPerWriter; ++i) {
        // File numbers come from one counter shared by the writers, so they must be unique across
        // families, not just within one.
        const std::uint64_t number = set_->new_file_number();
        set_->reserve_sequences(1);
        ASSERT_TRUE(apply(*set_, with_files(cf, {{0, meta(number, "a", "b")}})));
      }
    });
  }
  threads.emplace_back([&] {
    std::vector<std::size_t> seen(kWriters, 0);
    while (!done.load()) {
      for (const ColumnFamilyPtr& cf : set_->get_all_cfds()) {
        const std::size_t files = cf->current()->num_files(0);
        ASSERT_GE(files, seen[cf->id()]);  // a version never goes back
        seen[cf->id()] = files;
      }
      (void)set_->live_sst_file_numbers();
    }
  });
  // The reader loops until `done` is set, so the writers are joined first, then the flag is
  // raised, and only then is the reader joined. Joining it earlier would wait forever.
  for (int i = 0; i < kWriters; ++i) threads[i].join();
  done = true;
  threads.back().join();

  const MergeOperatorMap no_operators;
  ReplayContext replayed(no_operators, nullptr);
  auto reader = ManifestReader::open(db_.manifest_path());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->replay(replayed));
  std::set<std::uint64_t> numbers;
  for (std::uint32_t cf = 0; cf < kWriters; ++cf) {
    EXPECT_EQ(current(cf)->num_files(0), static_cast<std::size_t>(kEditsPerWriter));
    // Compares the replayed levels with those in memory, file by file.
    EXPECT_EQ(testing::level_numbers(*replayed.column_families.at(cf)->current()),
              testing::level_numbers(*current(cf)));
    for (const FileMetaPtr& f : current(cf)->files(0)) numbers.insert(f->number());
  }
  // The set folds duplicates, so 4 * 40 = 160 distinct numbers means that no file was lost or
  // listed twice.
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kWriters * kEditsPerWriter));
  // Each edit reserved one sequence before it was applied, so the highest value recorded must be
  // 160 however the threads interleaved.
  EXPECT_EQ(set_->manifest_sequence(), static_cast<std::uint64_t>(kWriters * kEditsPerWriter));
}

// Registrations are counted per sequence: 10 is registered twice, so one unregister leaves it the
// smallest and only the second lets 30 take over. With none left the result is the largest 64-bit
// value, which kNoSnapshot names.
TEST(SnapshotManagerTest, CountsRegistrations) {
  SnapshotManager snapshots;
  EXPECT_EQ(snapshots.smallest_snapshot_seq(), std::numeric_limits<std::uint64_t>::max());
  snapshots.register_snapshot(10);
  snapshots.register_snapshot(10);
  snapshots.register_snapshot(30);
  snapshots.unregister(10);
  EXPECT_EQ(snapshots.smallest_snapshot_seq(), 10u);
  snapshots.unregister(10);
  EXPECT_EQ(snapshots.smallest_snapshot_seq(), 30u);
  snapshots.unregister(5);  // unknown: nothing changes
  snapshots.unregister(30);
  EXPECT_EQ(snapshots.smallest_snapshot_seq(), SnapshotManager::kNoSnapshot);
}

}  // namespace
}  // namespace zududor::engine::version
