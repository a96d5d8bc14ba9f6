// Recovery of the version set from a database directory: new databases, lost CURRENT,
// damaged manifests, missing SST files, counters, and reopening after many flushes and
// compactions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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
using testing::meta;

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

TEST(RecoveryTest, MissingSstFilesAreDroppedFromTheirVersions) {
  DbDir db;
  const FileMetaData f10 = db.write_table(10, {{ikey("a", 1), "1"}});
  const FileMetaData f11 = db.write_table(11, {{ikey("c", 1), "1"}});
  const FileMetaData f12 = db.write_table(12, {{ikey("e", 1), "1"}});
  const FileMetaData f13 = db.write_table(13, {{ikey("g", 1), "1"}});
  {
    const auto set = db.load_ok();
    VersionEdit edit;
    edit.cf_id = 1;
    for (const FileMetaData* f : {&f10, &f11, &f12, &f13}) {
      edit.add_file(1, f->number(), f->file_size(), f->num_entries(), f->smallest(), f->largest());
    }
    ASSERT_TRUE(apply(*set, edit));
  }
  std::filesystem::remove(db.sst_path(12));
  const auto size = std::filesystem::file_size(db.manifest_path());
  for (int open = 0; open < 2; ++open) {  // nothing is recorded: the next open finds the same
    const auto set = db.load_ok();
    ASSERT_TRUE(set);
    EXPECT_EQ(level_numbers(*set->get_cfd(1)->current())[1], (std::vector<std::uint64_t>{10, 11, 13}));
    EXPECT_EQ(std::filesystem::file_size(db.manifest_path()), size);
  }
}

TEST(RecoveryTest, TornManifestTailIsTheEnd) {
  DbDir db;
  {
    const auto set = db.load_ok();
    ASSERT_TRUE(apply(*set, testing::add_file_edit(1, 1, db.write_table(4, {{ikey("a", 1), "v"}}))));
    ASSERT_TRUE(apply(*set, testing::add_file_edit(1, 1, db.write_table(5, {{ikey("c", 1), "v"}}))));
  }
  // A crash during the last append: its record is cut short.
  const std::string bytes = read_file(db.manifest_path());
  write_file(db.manifest_path(), bytes.substr(0, bytes.size() - 5));
  {
    const auto set = db.load_ok();
    ASSERT_TRUE(set);
    EXPECT_EQ(level_numbers(*set->get_cfd(1)->current())[1], (std::vector<std::uint64_t>{4}));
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
  EXPECT_EQ(set->last_sequence(), 77u);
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
