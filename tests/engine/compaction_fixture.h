// A database directory with a real version set for the compaction and background tests:
// tables written through the TableBuilder and recorded in the manifest, plans executed and
// installed, and the versions read back entry by entry.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compaction_test_util.h"
#include "engine/sst/sst_reader.h"
#include "engine/sst/table_cache.h"
#include "engine/version/compaction/executor.h"
#include "engine/version/version_set.h"
#include "sst_test_util.h"
#include "util/db_config_file.h"
#include "util/options.h"

namespace zududor::engine::version::compaction::testing {

// One stored version of a user key.
struct StoredEntry {
  std::string user_key;
  std::uint64_t seq = 0;
  mem::ValueType type = mem::ValueType::Put;
  // For Merge and PutWithTTL entries the value starts with an eight-byte fixed64 expiry, which
  // visible_at strips; a Put value is the user's bytes as they are.
  std::string value;
};

// Keeps one temporary directory for its whole life, while open() replaces the configuration, table
// cache and version set on top of it. add_table() and run() install edits, so a VersionPtr taken
// earlier from current() still shows the older file lists.
class CompactionFixture {
 public:
  static constexpr std::uint32_t kCf = VersionSet::kUserCfId;

  explicit CompactionFixture(
      util::OpenOptions options = small_options(),
      util::CompactionStyleConfigFile style = util::CompactionStyleConfigFile::default_level_style()) {
    open(std::move(options), std::move(style));
  }

  // Small tables so that a few hundred entries give several data blocks and output files.
  static util::OpenOptions small_options() {
    util::OpenOptions options;
    options.user_cf.target_file_size = 4096;
    options.user_cf.block_size = 512;
    options.user_cf.compression = util::CompressionType::NoCompression;
    return options;
  }

  void open(util::OpenOptions options, const util::CompactionStyleConfigFile& style) {
    version_set_.reset();
    config_ = util::DbConfig::from_open_options(dir_.path(), style, options);
    ASSERT_TRUE(config_.create_dirs());
    table_cache_ = std::make_shared<const sst::TableCache>(config_.sst_dir, nullptr, nullptr, 0);
    MergeOperatorMap operators{{std::string(VersionSet::kUserCfName), std::make_shared<AppendOperator>()}};
    auto loaded = VersionSet::load_with_merge_operators(config_, table_cache_, operators);
    // A streamed message is evaluated only when the assertion fails, so error() is read only from
    // a failed result; ASSERT_TRUE then returns before the dereference below.
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    version_set_ = std::move(*loaded);
  }

  VersionSet& version_set() { return *version_set_; }
  const std::shared_ptr<VersionSet>& version_set_ptr() { return version_set_; }
  const util::DbConfig& config() const { return config_; }
  ColumnFamilyPtr cf() { return version_set_->get_cfd(kCf); }
  VersionPtr current() { return cf()->current(); }

  // Writes `entries` (any order; sorted here) as a new table and records it at `level`.
  FileMetaPtr add_table(std::uint32_t level, std::vector<StoredEntry> entries) {
    // A table stores its entries in internal-key order: user key ascending, then the newer version
    // first, so k@5, a@3, k@9 become a@3, k@9, k@5.
    std::sort(entries.begin(), entries.end(), [](const StoredEntry& a, const StoredEntry& b) {
      return mem::mvcc_compare(a.user_key, a.seq, a.type, b.user_key, b.seq, b.type) < 0;
    });
    const std::uint64_t number = version_set_->new_file_number();
    sst::testing::TableOptions table;
    table.block_size = 512;
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const StoredEntry& e : entries) encoded.emplace_back(mem::InternalKey::encode(e.user_key, e.seq, e.type), e.value);
    version::FileMetaData meta = sst::testing::build_table(config_.sst_dir / sst_file_name(number), number, encoded, table);
    VersionEdit edit;
    edit.cf_id = kCf;
    edit.add_file(level, meta.number(), meta.file_size(), meta.num_entries(), meta.smallest(), meta.largest());
    std::uint64_t last_seq = 0;
    // Sorting is by key first, so the highest sequence can stand anywhere: for a@3, b@1 the last
    // entry would give 1 instead of 3.
    for (const StoredEntry& e : entries) last_seq = std::max(last_seq, e.seq);
    edit.last_seq = last_seq;
    // Raised before the edit is installed, so that the counter is not below a sequence already
    // stored in a table.
    raise_last_sequence(last_seq);
    const Status applied = version_set_->log_and_apply_batch({edit});
    EXPECT_TRUE(applied) << applied.error().to_string();
    for (const FileMetaPtr& f : current()->files(level)) {
      if (f->number() == number) return f;
    }
    ADD_FAILURE() << "table not installed";
    return nullptr;
  }

  void raise_last_sequence(std::uint64_t seq) {
    const std::uint64_t last = version_set_->last_sequence();
    // Only moves the counter up: from 10 to 25 it reserves 15. The condition also keeps the
    // unsigned subtraction from wrapping when `seq` is below the last sequence.
    if (seq > last) version_set_->reserve_sequences(seq - last);
  }

  LevelCompactionExecutor executor(std::shared_ptr<util::RateLimiter> limiter = nullptr) {
    auto settings = LevelCompactionExecutor::Settings::from_config(config_, cf()->cf_type());
    if (limiter) settings.rate_limiter = std::move(limiter);
    return LevelCompactionExecutor(cf(), version_set_, std::move(settings));
  }

  // Registers, executes and installs `plan`; returns the result.
  Result<CompactionResult> run(const CompactionPlan& plan) {
    EXPECT_TRUE(version_set_->try_register_compaction(plan));
    auto result = executor().execute(plan);
    // A failed execution installs nothing and goes back to the caller as the result; an empty edit
    // is skipped in the same way.
    if (result) {
      const auto edit = result->compaction_result_to_edit(plan.cf_id, cf()->cf_type(), plan.output_level,
                                                          version_set_->new_file_number(),
                                                          version_set_->manifest_sequence());
      if (edit) {
        const Status applied = version_set_->log_and_apply_batch({*edit});
        EXPECT_TRUE(applied) << applied.error().to_string();
      }
    }
    // Needed on the failure path too, since it ends the registration made at the top.
    version_set_->finish_compaction(plan);
    return result;
  }

  // Every entry of every file of `version`, file by file.
  std::vector<StoredEntry> all_entries(const Version& version) const {
    std::vector<StoredEntry> out;
    for (std::uint32_t level = 0; level < kNumLevels; ++level) {
      for (const FileMetaPtr& file : version.files(level)) {
        for (StoredEntry& e : read_table(file->number())) out.push_back(std::move(e));
      }
    }
    return out;
  }

  std::vector<StoredEntry> read_table(std::uint64_t number) const {
    std::vector<StoredEntry> out;
    auto reader = sst::SstReader::open(config_.sst_dir / sst_file_name(number), number, nullptr, nullptr);
    EXPECT_TRUE(reader) << reader.error().to_string();
    if (!reader) return out;
    auto it = sst::SstReader::iter(*reader);
    for (it->seek_to_first(); it->valid(); it->next()) {
      auto key = mem::InternalKey::decode(it->key());
      EXPECT_TRUE(key);
      out.push_back({std::string(key->user_key), key->sequence, key->type, std::string(it->value())});
    }
    // The loop ends as soon as valid() is false, so the status is what shows whether the scan
    // stopped early on an error.
    EXPECT_TRUE(it->status());
    return out;
  }

  // SST files present in the directory.
  std::size_t sst_files_on_disk() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(config_.sst_dir)) {
      // Counts by extension alone, so a table that the current version no longer lists is counted
      // for as long as its file remains.
      if (entry.path().extension() == ".sst") ++count;
    }
    return count;
  }

 private:
  // Declared first and so destroyed last, after the version set and table cache that work on files
  // in it.
  sst::testing::TempDir dir_;
  util::DbConfig config_;
  std::shared_ptr<const sst::TableCache> table_cache_;
  std::shared_ptr<VersionSet> version_set_;
};

// What a reader at `snapshot` sees in `entries` (all stored versions, in any order): per user
// key, the newest visible version decides; merge operands fold onto the version below them
// with AppendOperator; expired values and operands read as deleted and absent.
inline std::map<std::string, std::string> visible_at(std::vector<StoredEntry> entries, std::uint64_t snapshot,
                                                     std::uint64_t now_ms) {
  std::sort(entries.begin(), entries.end(), [](const StoredEntry& a, const StoredEntry& b) {
    return mem::mvcc_compare(a.user_key, a.seq, a.type, b.user_key, b.seq, b.type) < 0;
  });
  const AppendOperator op;
  std::map<std::string, std::string> visible;
  // Each pass handles the run [i, end) of one user key, newest version first. Take k with Merge@9
  // c, Merge@7 b, Put@5 a, Put@3 z: the operands become {c, b}, the base a, and Put@3 is not
  // reached. At snapshot 7 the operand c is left out.
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i;
    while (end < entries.size() && entries[end].user_key == entries[i].user_key) ++end;
    std::vector<std::string> operands;
    std::optional<std::string> base;
    for (std::size_t j = i; j < end; ++j) {
      const StoredEntry& e = entries[j];
      if (e.seq > snapshot) continue;
      // Values under eight bytes have no room for an expiry: they read as expiry 0 and are all
      // payload. For a Put both results go unused.
      const std::uint64_t expiry = e.value.size() >= 8 ? zududor::coding::decode_fixed64(e.value.data()) : 0;
      const std::string payload = e.value.size() >= 8 ? e.value.substr(8) : e.value;
      // Expiry 0 means no expiry, and a value is already expired in the millisecond its expiry
      // names.
      const bool expired = expiry != 0 && now_ms >= expiry;
      if (e.type == mem::ValueType::Merge) {
        if (!expired) operands.push_back(payload);
        continue;
      }
      if (e.type == mem::ValueType::Put) base = e.value;
      if (e.type == mem::ValueType::PutWithTTL && !expired) base = payload;
      // The first visible version that is not a Merge ends the scan. A Delete or an expired
      // PutWithTTL leaves the base empty, which hides every older version.
      break;
    }
    if (!operands.empty()) {
      std::vector<std::string_view> views(operands.begin(), operands.end());
      base = op.full_merge(entries[i].user_key, base ? std::optional<std::string_view>(*base) : std::nullopt, views);
    }
    if (base) visible[entries[i].user_key] = *base;
    i = end;
  }
  return visible;
}

}  // namespace zududor::engine::version::compaction::testing
