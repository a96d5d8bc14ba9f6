// Recovery of the version set from a database directory: new databases, lost CURRENT,
// damaged manifests, missing SST files, counters, and reopening after many flushes and
// compactions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/sst/sst_reader.h"
#include "engine/version/current.h"
#include "engine/version/manifest_writer.h"
#include "engine/version/version_set.h"
#include "engine/wal/wal_file.h"
#include "version_test_util.h"

namespace zududor::engine::version {
namespace {

using mem::ValueType;
using sst::testing::read_file;
using sst::testing::write_file;
using testing::DbDir;
using testing::Entries;
using testing::ikey;
using testing::level_numbers;

std::size_t manifest_records(const std::filesystem::path& path) {
  auto source = wal::WalFileSource::open(path);
  EXPECT_TRUE(source);
  wal::WalReader reader(std::move(*source));
  std::size_t count = 0;
  for (auto record = reader.next_record(); record && *record; record = reader.next_record()) ++count;
  return count;
}

Status apply(VersionSet& set, VersionEdit edit) {
  std::vector<VersionEdit> edits;
  edits.push_back(std::move(edit));
  return set.log_and_apply_batch(std::move(edits));
}

VersionEdit files_edit(std::uint32_t cf, std::vector<std::pair<std::uint32_t, FileMetaPtr>> files) {
  VersionEdit edit;
  edit.cf_id = cf;
  for (auto& [level, file] : files) edit.new_files.push_back({level, std::move(file)});
  return edit;
}

TEST(RecoveryTest, EmptyDirectoryBecomesANewDatabase) {
  DbDir db;
  const auto set = db.load_ok();
  ASSERT_TRUE(set);
  EXPECT_EQ(read_file(db.current_path()), "MANIFEST-000001\n");
  EXPECT_EQ(manifest_records(db.manifest_path()), 2u);
  ASSERT_NE(set->get_cfd(0), nullptr);
  EXPECT_EQ(set->get_cfd(0)->name(), "cf_system");
  EXPECT_EQ(set->get_cfd(0)->cf_type(), mem::CfType::System);
  ASSERT_NE(set->get_cfd(1), nullptr);
  EXPECT_EQ(set->get_cfd(1)->name(), "cf_user");
  EXPECT_EQ(set->get_cfd(1)->cf_type(), mem::CfType::User);
  EXPECT_EQ(set->column_families().size(), 2u);
  EXPECT_EQ(set->next_file_number(), 1u);
  EXPECT_EQ(set->last_sequence(), 0u);
  EXPECT_EQ(set->manifest_sequence(), 0u);
  EXPECT_EQ(set->min_log_number(), 0u);
  EXPECT_EQ(set->alloc_cf_id(), 2u);
}

TEST(RecoveryTest, LostOrBlankCurrentIsRewrittenAndTheManifestReplayed) {
  DbDir db;
  {
    const auto set = db.load_ok();
    ASSERT_TRUE(apply(*set, testing::add_file_edit(1, 2, db.write_table(4, {{ikey("a", 1), "v"}}))));
  }
  for (const char* content : {static_cast<const char*>(nullptr), " \t\n"}) {
    if (content) {
      write_file(db.current_path(), content);
    } else {
      std::filesystem::remove(db.current_path());
    }
    const auto set = db.load_ok();
    ASSERT_TRUE(set);
    EXPECT_EQ(read_file(db.current_path()), "MANIFEST-000001\n");
    EXPECT_EQ(level_numbers(*set->get_cfd(1)->current())[2], (std::vector<std::uint64_t>{4}));
  }
}

TEST(RecoveryTest, ManifestStateAndCounters) {
  DbDir db;
  {
    auto writer = ManifestWriter::open(db.manifest_path());
    ASSERT_TRUE(writer);
    for (const auto& [id, name] : {std::pair{1u, "cf_user"}, {5u, "five"}, {9u, "nine"}}) {
      VersionEdit add;
      add.cf_id = id;
      add.is_cf_add = true;
      add.cf_name = name;
      ASSERT_TRUE(writer->add_record(add));
    }
    VersionEdit drop;
    drop.cf_id = 9;
    drop.is_cf_drop = true;
    ASSERT_TRUE(writer->add_record(drop));
    VersionEdit c1;
    c1.next_file = 7;
    c1.last_seq = 30;
    c1.min_log = 2;
    ASSERT_TRUE(writer->add_record(c1));
    VersionEdit c2;
    c2.next_file = 4;
    c2.last_seq = 10;
    ASSERT_TRUE(writer->add_record(c2));
  }
  ASSERT_TRUE(write_current(db.config().path));
  const auto size = std::filesystem::file_size(db.manifest_path());

  const auto set = db.load_ok();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->next_file_number(), 7u);
  EXPECT_EQ(set->last_sequence(), 30u);
  EXPECT_EQ(set->manifest_sequence(), 30u);
  EXPECT_EQ(set->min_log_number(), 2u);
  // The system family was never recorded: recreated in memory, nothing written.
  ASSERT_NE(set->get_cfd(0), nullptr);
  EXPECT_EQ(set->get_cfd(0)->name(), "cf_system");
  EXPECT_EQ(set->get_cfd(0)->current()->total_files(), 0u);
  EXPECT_EQ(std::filesystem::file_size(db.manifest_path()), size);
  EXPECT_EQ(set->get_cfd(9), nullptr);
  // Ids are never handed out twice, not even the dropped 9.
  EXPECT_EQ(set->alloc_cf_id(), 10u);
  EXPECT_EQ(set->alloc_cf_id(), 11u);
}

TEST(RecoveryTest, FamiliesZeroOneAndFiveGiveSixNext) {
  DbDir db;
  {
    const auto set = db.load_ok();
    testing::RecordingPublisher publisher;
    ASSERT_TRUE(set->insert_cf(ColumnFamilyData::create(5, mem::CfType::User, "five", db.table_cache(), nullptr),
                               publisher));
  }
  const auto set = db.load_ok();
  EXPECT_EQ(set->alloc_cf_id(), 6u);
  EXPECT_EQ(set->alloc_cf_id(), 7u);
}

// Every entry of the SST directory, name -> content.
std::map<std::string, std::string> sst_files(const DbDir& db) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(db.config().sst_dir)) {
    files.emplace(entry.path().filename().string(), entry.is_directory() ? "<directory>" : read_file(entry.path()));
  }
  return files;
}

// A graph SST of `bytes` recorded like the graph flush records one.
FileMetaData write_graph_sst(const DbDir& db, std::uint64_t number, std::string_view bytes) {
  const FileMetaData meta(number, bytes.size(), 1, std::string(kGraphSstSmallestKey),
                          std::string(kGraphSstLargestKey));
  write_file(db.config().sst_dir / meta.file_name(), bytes);
  return meta;
}

// A database whose user family records tables 10 to 13 at level 1 and graph SST 14 at level 0.
void record_tables_and_a_graph_sst(DbDir& db) {
  const auto set = db.load_ok();
  VersionEdit edit;
  edit.cf_id = 1;
  for (std::uint64_t number = 10; number <= 13; ++number) {
    const FileMetaData f = db.write_table(number, {{ikey(fmt::format("k{}", number), 1), "v"}});
    edit.add_file(1, f.number(), f.file_size(), f.num_entries(), f.smallest(), f.largest());
  }
  const FileMetaData graph = write_graph_sst(db, 14, "graph bytes");
  edit.add_file(0, graph.number(), graph.file_size(), graph.num_entries(), graph.smallest(), graph.largest());
  ASSERT_TRUE(apply(*set, edit));
}

// A recorded file that is gone or whose size changed is an error: dropping it from the
// versions would lose its data without anyone seeing it missing. Nothing is written or
// deleted by the refused open.
TEST(RecoveryTest, RecordedFilesMustBeThereWithTheirRecordedSize) {
  struct Case {
    const char* what;
    std::function<void(const DbDir&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"table removed", [](const DbDir& db) { std::filesystem::remove(db.sst_path(12)); },
       "SST file 000012.sst of column family 1 (level 1) is recorded in the manifest but missing"},
      {"graph SST removed", [](const DbDir& db) { std::filesystem::remove(db.config().sst_dir / "000014.gsst"); },
       "SST file 000014.gsst of column family 1 (level 0) is recorded in the manifest but missing"},
      {"table cut short",
       [](const DbDir& db) {
         std::filesystem::resize_file(db.sst_path(11), std::filesystem::file_size(db.sst_path(11)) - 1);
       },
       "SST file 000011.sst of column family 1 (level 1) holds"},
      {"table grown", [](const DbDir& db) { std::ofstream(db.sst_path(13), std::ios::app) << 'x'; },
       "SST file 000013.sst of column family 1 (level 1) holds"},
      {"a directory under a table's name",
       [](const DbDir& db) {
         std::filesystem::remove(db.sst_path(10));
         std::filesystem::create_directory(db.sst_path(10));
       },
       "000010.sst\" is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DbDir db;
    record_tables_and_a_graph_sst(db);
    if (::testing::Test::HasFatalFailure()) return;
    c.damage(db);
    const auto files = sst_files(db);
    const std::string manifest = read_file(db.manifest_path());
    for (int open = 0; open < 2; ++open) {  // nothing is recorded: the next open finds the same
      const auto set = db.load();
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind(), DBError::Kind::Corruption);
      EXPECT_NE(set.error().message().find(c.message), std::string::npos) << set.error().to_string();
      EXPECT_EQ(sst_files(db), files);
      EXPECT_EQ(read_file(db.manifest_path()), manifest);
    }
  }
}

// A crash after a record became durable but before its files were renamed: recovery
// finishes the renaming. A pending file of the wrong size is not taken for the recorded one.
TEST(RecoveryTest, RecordedFilesStillUnderTheirPendingNameAreRenamedIntoPlace) {
  for (const bool wrong_size : {false, true}) {
    SCOPED_TRACE(wrong_size ? "wrong size" : "recorded size");
    DbDir db;
    record_tables_and_a_graph_sst(db);
    if (::testing::Test::HasFatalFailure()) return;
    const auto dir = db.config().sst_dir;
    for (const char* name : {"000011.sst", "000014.gsst"}) {
      std::filesystem::rename(dir / name, dir / pending_file_name(name));
    }
    if (wrong_size) std::ofstream(dir / "000014.gsst.pending", std::ios::app) << 'x';
    const auto set = db.load();
    if (wrong_size) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind(), DBError::Kind::Corruption) << set.error().to_string();
      EXPECT_TRUE(std::filesystem::exists(dir / "000014.gsst.pending"));
      continue;
    }
    ASSERT_TRUE(set) << set.error().to_string();
    EXPECT_EQ(level_numbers(*(*set)->get_cfd(1)->current())[1], (std::vector<std::uint64_t>{10, 11, 12, 13}));
    EXPECT_EQ(read_file(dir / "000014.gsst"), "graph bytes");
    EXPECT_TRUE(std::filesystem::exists(dir / "000011.sst"));
    EXPECT_FALSE(std::filesystem::exists(dir / "000011.sst.pending"));
    EXPECT_TRUE((*set)->obsolete_at_open().empty());
  }
}

// A table or graph SST under its final name was listed by a durable record. When no intact
// record lists or removed it, records were lost: the open is refused and every file stays,
// whatever its number.
TEST(RecoveryTest, FilesNoIntactRecordAccountsForFailTheOpenAndStay) {
  for (const char* name : {"000900.sst", "000002.sst", "000003.gsst", "+5.sst"}) {
    SCOPED_TRACE(name);
    DbDir db;
    record_tables_and_a_graph_sst(db);
    if (::testing::Test::HasFatalFailure()) return;
    write_file(db.config().sst_dir / name, "unrecorded");
    const auto files = sst_files(db);
    const std::string manifest = read_file(db.manifest_path());
    const auto set = db.load();
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), DBError::Kind::Corruption);
    EXPECT_NE(set.error().message().find(name), std::string::npos) << set.error().to_string();
    EXPECT_EQ(sst_files(db), files);
    EXPECT_EQ(read_file(db.manifest_path()), manifest);
  }
}

// A manifest that lost every record (empty, or torn inside its first record) and a directory
// without any manifest: the tables in the SST directory are not orphans of an empty database.
TEST(RecoveryTest, ManifestWithoutTheRecordsOfTablesOnDiskFailsTheOpen) {
  for (const int kept : {-1, 0, 5}) {  // no manifest at all; an empty one; 5 bytes of it
    SCOPED_TRACE(kept);
    DbDir db;
    record_tables_and_a_graph_sst(db);
    if (::testing::Test::HasFatalFailure()) return;
    if (kept < 0) {
      std::filesystem::remove(db.manifest_path());
      std::filesystem::remove(db.current_path());
    } else {
      write_file(db.manifest_path(), read_file(db.manifest_path()).substr(0, static_cast<std::size_t>(kept)));
    }
    const auto files = sst_files(db);
    const auto set = db.load();
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), DBError::Kind::Corruption) << set.error().to_string();
    EXPECT_EQ(sst_files(db), files);
    EXPECT_EQ(std::filesystem::exists(db.manifest_path()), kept >= 0) << "a refused open creates nothing";
    EXPECT_EQ(std::filesystem::exists(db.current_path()), kept >= 0);
  }
}

// Files the manifest itself removed (compaction inputs whose deletion a crash prevented, the
// files of a dropped family) and pending files no record lists (outputs a crash cut short)
// are what the database deletes once open; recorded files and other names are not.
TEST(RecoveryTest, RemovedAndUnrecordedPendingFilesAreObsolete) {
  DbDir db;
  {
    const auto set = db.load_ok();
    VersionEdit flushes;
    flushes.cf_id = 1;
    for (std::uint64_t number : {10, 11}) {
      const FileMetaData f = db.write_table(number, {{ikey(fmt::format("k{}", number), 1), "v"}});
      flushes.add_file(0, f.number(), f.file_size(), f.num_entries(), f.smallest(), f.largest());
    }
    ASSERT_TRUE(apply(*set, flushes));
    VersionEdit compaction;
    compaction.cf_id = 1;
    compaction.delete_file(0, 10);
    compaction.delete_file(0, 11);
    const FileMetaData merged = db.write_table(12, {{ikey("k10", 1), "v"}, {ikey("k11", 1), "v"}});
    compaction.add_file(1, merged.number(), merged.file_size(), merged.num_entries(), merged.smallest(),
                        merged.largest());
    ASSERT_TRUE(apply(*set, compaction));
    testing::RecordingPublisher publisher;
    ASSERT_TRUE(set->insert_cf(ColumnFamilyData::create(5, mem::CfType::User, "five", db.table_cache(), nullptr),
                               publisher));
    ASSERT_TRUE(apply(*set, testing::add_file_edit(5, 0, db.write_table(13, {{ikey("f", 1), "v"}}))));
    ASSERT_TRUE(set->remove_cf(5, publisher));
  }
  const auto dir = db.config().sst_dir;
  write_file(dir / "000020.sst.pending", "a flush cut short");
  write_file(dir / "000021.gsst.pending", "a graph flush cut short");
  write_file(dir / "notes.sst", "not a numbered file");
  write_file(dir / "000022.sst.tmp", "not one of ours");
  const auto set = db.load_ok();
  ASSERT_TRUE(set);
  std::vector<std::string> obsolete;
  for (const SstDirectoryEntry& entry : set->obsolete_at_open()) obsolete.push_back(entry.name);
  std::sort(obsolete.begin(), obsolete.end());
  EXPECT_EQ(obsolete, (std::vector<std::string>{"000010.sst", "000011.sst", "000013.sst", "000020.sst.pending",
                                                "000021.gsst.pending"}));
  EXPECT_EQ(level_numbers(*set->get_cfd(1)->current())[1], (std::vector<std::uint64_t>{12}));
  // Numbers seen on disk are never handed out again.
  EXPECT_GE(set->next_file_number(), 21u);
}

TEST(RecoveryTest, TornManifestTailIsTheEnd) {
  DbDir db;
  {
    const auto set = db.load_ok();
    ASSERT_TRUE(apply(*set, testing::add_file_edit(1, 1, db.write_table(4, {{ikey("a", 1), "v"}}))));
    ASSERT_TRUE(apply(*set, testing::add_file_edit(1, 1, db.write_table(5, {{ikey("c", 1), "v"}}))));
  }
  // A crash during the last append: its record is cut short, and its table never got its
  // final name.
  const std::string bytes = read_file(db.manifest_path());
  write_file(db.manifest_path(), bytes.substr(0, bytes.size() - 5));
  std::filesystem::rename(db.sst_path(5), db.config().sst_dir / pending_file_name(sst_file_name(5)));
  {
    const auto set = db.load_ok();
    ASSERT_TRUE(set);
    EXPECT_EQ(level_numbers(*set->get_cfd(1)->current())[1], (std::vector<std::uint64_t>{4}));
    ASSERT_EQ(set->obsolete_at_open().size(), 1u);
    EXPECT_EQ(set->obsolete_at_open()[0].name, "000005.sst.pending");
    ASSERT_TRUE(apply(*set, testing::add_file_edit(1, 1, db.write_table(6, {{ikey("e", 1), "v"}}))));
  }
  // Records appended after the tear replay as well.
  const auto set = db.load_ok();
  ASSERT_TRUE(set);
  EXPECT_EQ(level_numbers(*set->get_cfd(1)->current())[1], (std::vector<std::uint64_t>{4, 6}));
}

TEST(RecoveryTest, UndecodableRecordFailsTheOpen) {
  DbDir db;
  { ASSERT_TRUE(db.load_ok()); }
  {
    auto sink = wal::WalFileSink::open_for_append(db.manifest_path(), 8192);
    ASSERT_TRUE(sink);
    wal::WalFileSink* file = sink->get();
    const std::uint64_t length = file->length();
    wal::WalWriter writer(std::move(*sink), length);
    ASSERT_TRUE(writer.append(std::string("\x09", 1)));
    ASSERT_TRUE(file->sync());
  }
  const auto set = db.load();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(), "Corruption: unknown VersionEdit tag 9");
}

TEST(RecoveryTest, SequenceNumbersSurviveAReopen) {
  DbDir db;
  {
    const auto set = db.load_ok();
    const std::uint64_t base = set->reserve_sequences(100);
    EXPECT_EQ(base, 0u);
    // A flush records its table without naming a sequence. The newest entry is inside the
    // file: its boundary keys carry older sequences.
    const FileMetaData f = db.write_table(3, {{ikey("a", 60), "v"}, {ikey("k", 100), "v"}, {ikey("z", 60), "v"}});
    ASSERT_TRUE(set->install_table_with_min_log(1, mem::CfType::User, 3, db.sst_path(3), f.num_entries(),
                                                f.file_size(), f.smallest(), f.largest(), std::nullopt));
  }
  {
    const auto set = db.load_ok();
    EXPECT_EQ(set->last_sequence(), 100u);
    EXPECT_EQ(set->manifest_sequence(), 100u);
  }
  // A manifest that recorded no sequence at all: the files' keys still raise the counter.
  {
    std::filesystem::remove(db.sst_path(3));  // the new manifest does not record it
    auto writer = ManifestWriter::open(db.manifest_path());
    ASSERT_TRUE(writer);
    VersionEdit add;
    add.cf_id = 1;
    add.is_cf_add = true;
    add.cf_name = "cf_user";
    ASSERT_TRUE(writer->add_record(add));
    const FileMetaData f = db.write_table(4, {{ikey("a", 70), "v"}, {ikey("z", 77), "v"}});
    ASSERT_TRUE(writer->add_record(files_edit(1, {{0, std::make_shared<const FileMetaData>(f)}})));
  }
  const auto set = db.load_ok();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->last_sequence(), 77u);
  // No record named a file counter either: the recorded file's number raises it.
  EXPECT_EQ(set->next_file_number(), 4u);
  EXPECT_EQ(set->new_file_number(), 5u);
}

// --- Reopening after many flushes and compactions ------------------------------------------

struct Entry {
  std::string user_key;
  std::uint64_t seq;
  ValueType type;
  std::string value;
};

// Drives a column family the way a database does: batches of writes flushed into level-0
// files, compactions that merge files down a level (newest version of each key kept), and
// reopens in between; checks every key against a model after each reopen.
class ReopenModel {
 public:
  explicit ReopenModel(DbDir& db) : db_(db), set_(db.load_ok()) {}

  void flush(std::mt19937& rng) {
    std::vector<Entry> batch;
    const std::uint64_t base = set_->reserve_sequences(20);
    for (std::uint64_t i = 1; i <= 20; ++i) {
      const std::string key = fmt::format("key{:03}", rng() % 150);
      if (rng() % 5 == 0) {
        batch.push_back({key, base + i, ValueType::Delete, ""});
        model_[key] = std::nullopt;
      } else {
        const std::string value = fmt::format("v{}", base + i);
        batch.push_back({key, base + i, ValueType::Put, value});
        model_[key] = value;
      }
    }
    const std::uint64_t number = set_->new_file_number();
    const FileMetaData f = write(number, std::move(batch));
    ASSERT_TRUE(set_->install_table_with_min_log(1, mem::CfType::User, number, db_.sst_path(number),
                                                 f.num_entries(), f.file_size(), f.smallest(), f.largest(),
                                                 std::nullopt));
  }

  // Merges every file of `level` with the overlapping files of the level below into files of
  // at most 40 entries there, as a leveled compaction does.
  void compact(std::uint32_t level) {
    const VersionPtr version = set_->get_cfd(1)->current();
    const auto& upper = version->files(level);
    if (upper.empty()) return;
    std::string lo = upper.front()->smallest(), hi = upper.front()->largest();
    for (const FileMetaPtr& f : upper) {
      if (mem::compare_internal_keys(f->smallest(), lo) < 0) lo = f->smallest();
      if (mem::compare_internal_keys(f->largest(), hi) > 0) hi = f->largest();
    }
    const std::vector<FileMetaPtr> lower = version->pick_overlapping_files(level + 1, lo, hi);
    compaction::CompactionPlan plan{{level, upper}, {level + 1, lower}, level + 1, 1};
    ASSERT_TRUE(set_->try_register_compaction(plan));

    std::vector<Entry> entries;
    for (const FileMetaPtr& f : plan.all_input_files()) read_all(f->number(), entries);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return mem::mvcc_compare(a.user_key, a.seq, a.type, b.user_key, b.seq, b.type) < 0;
    });
    VersionEdit edit;
    edit.cf_id = 1;
    for (const FileMetaPtr& f : upper) edit.delete_file(level, f->number());
    for (const FileMetaPtr& f : lower) edit.delete_file(level + 1, f->number());
    std::vector<Entry> output;
    const auto cut = [&] {
      const std::uint64_t number = set_->new_file_number();
      const FileMetaData f = write(number, std::exchange(output, {}));
      edit.add_file(level + 1, number, f.file_size(), f.num_entries(), f.smallest(), f.largest());
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0 && entries[i].user_key == entries[i - 1].user_key) continue;  // an older version
      output.push_back(entries[i]);
      if (output.size() >= 40) cut();
    }
    if (!output.empty()) cut();
    edit.next_file = set_->next_file_number() + 1;
    edit.last_seq = set_->manifest_sequence();
    ASSERT_TRUE(apply(*set_, edit));
    set_->finish_compaction(plan);
    for (const FileMetaPtr& f : plan.all_input_files()) std::filesystem::remove(db_.sst_path(f->number()));
  }

  void reopen() {
    const std::uint64_t stored = set_->last_sequence();
    set_.reset();
    db_.reset_table_cache();
    set_ = db_.load_ok();
    ASSERT_TRUE(set_);
    EXPECT_GE(set_->last_sequence(), max_written_seq_) << "stored sequences would be handed out again";
    EXPECT_LE(set_->last_sequence(), stored);
  }

  void check() {
    const VersionPtr version = set_->get_cfd(1)->current();
    for (std::uint32_t level = 1; level < kNumLevels; ++level) {
      const auto& files = version->files(level);
      for (std::size_t i = 1; i < files.size(); ++i) {
        ASSERT_LT(mem::extract_user_key(files[i - 1]->largest()), mem::extract_user_key(files[i]->smallest()))
            << "overlap at L" << level;
      }
    }
    for (const auto& [key, value] : model_) {
      const auto found = version->get(key);
      ASSERT_TRUE(found) << found.error().to_string();
      if (value) {
        ASSERT_TRUE(*found && (*found)->is_found()) << key;
        EXPECT_EQ((*found)->value, *value) << key;
      } else {
        EXPECT_TRUE(!*found || (*found)->is_deleted()) << key;
      }
    }
  }

  VersionSet& set() { return *set_; }

 private:
  FileMetaData write(std::uint64_t number, std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return mem::mvcc_compare(a.user_key, a.seq, a.type, b.user_key, b.seq, b.type) < 0;
    });
    Entries table;
    for (const Entry& e : entries) {
      table.emplace_back(ikey(e.user_key, e.seq, e.type), e.value);
      max_written_seq_ = std::max(max_written_seq_, e.seq);
    }
    return db_.write_table(number, table);
  }

  void read_all(std::uint64_t number, std::vector<Entry>& out) {
    auto reader = db_.table_cache()->find_table_by_number(number);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto it = sst::SstReader::iter(*reader);
    for (it->seek_to_first(); it->valid(); it->next()) {
      const auto parsed = mem::InternalKey::decode(it->key());
      ASSERT_TRUE(parsed);
      out.push_back({std::string(parsed->user_key), parsed->sequence, parsed->type, std::string(it->value())});
    }
    ASSERT_TRUE(it->status()) << it->status().error().to_string();
  }

  DbDir& db_;
  std::shared_ptr<VersionSet> set_;
  std::map<std::string, std::optional<std::string>> model_;
  std::uint64_t max_written_seq_ = 0;
};

TEST(RecoveryTest, ReopenAfterManyFlushesAndCompactionsKeepsEveryValue) {
  DbDir db;
  ReopenModel model(db);
  std::mt19937 rng(20260214);
  for (int round = 0; round < 60; ++round) {
    model.flush(rng);
    if (::testing::Test::HasFatalFailure()) return;
    if (model.set().get_cfd(1)->current()->num_files(0) >= 4) model.compact(0);
    if (round % 7 == 6) model.compact(1);
    if (round % 11 == 10) model.compact(2);
    if (round % 5 == 4) {
      model.reopen();
      model.check();
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  model.reopen();
  model.check();
}

}  // namespace
}  // namespace zududor::engine::version
