// Helpers for the version, version-set and recovery tests: a database directory with its
// layout and table cache, SST files written through the real table builder, and a column-
// family publisher that remembers what it was told.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/sst/table_cache.h"
#include "engine/version/version_set.h"
#include "sst_test_util.h"
#include "util/db_config_file.h"

namespace zududor::engine::version::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A database directory laid out as a database opens it: CURRENT in it, "sst" and "manifest"
// below it.
class DbDir {
 public:
  DbDir() {
    config_.path = dir_.path() / "db";
    config_.wal_dir = config_.path / "wal";
    config_.sst_dir = config_.path / "sst";
    config_.manifest_dir = config_.path / "manifest";
    std::filesystem::create_directories(config_.sst_dir);
    reset_table_cache();
  }

  const util::DbConfig& config() const { return config_; }
  const std::shared_ptr<sst::TableCache>& table_cache() const { return table_cache_; }
  std::filesystem::path manifest_path() const { return config_.manifest_dir / "MANIFEST-000001"; }
  std::filesystem::path current_path() const { return config_.path / "CURRENT"; }
  std::filesystem::path sst_path(std::uint64_t number) const { return config_.sst_dir / sst_file_name(number); }

  // A fresh table cache, as a new process would have.
  void reset_table_cache() { table_cache_ = std::make_shared<sst::TableCache>(config_.sst_dir, nullptr, nullptr, 0); }

  Result<std::shared_ptr<VersionSet>> load(const MergeOperatorMap& operators = {}) {
    return VersionSet::load_with_merge_operators(config_, table_cache_, operators);
  }
  std::shared_ptr<VersionSet> load_ok(const MergeOperatorMap& operators = {}) {
    auto set = load(operators);
    EXPECT_TRUE(set) << set.error().to_string();
    return set ? *set : nullptr;
  }

  // Writes SST `number` holding `entries` (internal keys in order) and returns its metadata.
  FileMetaData write_table(std::uint64_t number, const Entries& entries) {
    return sst::testing::build_table(sst_path(number), number, entries);
  }

 private:
  sst::testing::TempDir dir_;
  util::DbConfig config_;
  std::shared_ptr<sst::TableCache> table_cache_;
};

inline std::string ikey(std::string_view user, std::uint64_t seq, mem::ValueType type = mem::ValueType::Put) {
  return mem::InternalKey::encode(user, seq, type);
}

// An edit of `cf` that adds `meta` at `level`.
inline VersionEdit add_file_edit(std::uint32_t cf, std::uint32_t level, const FileMetaData& meta) {
  VersionEdit edit;
  edit.cf_id = cf;
  edit.add_file(level, meta.number(), meta.file_size(), meta.num_entries(), meta.smallest(), meta.largest());
  return edit;
}

// A metadata record without a file behind it: number and user-key range at sequence 1.
inline FileMetaPtr meta(std::uint64_t number, std::string_view smallest_user, std::string_view largest_user,
                        std::uint64_t file_size = 100) {
  return std::make_shared<const FileMetaData>(number, file_size, 1, ikey(smallest_user, 1), ikey(largest_user, 1));
}

class RecordingPublisher final : public ColumnFamilyPublisher {
 public:
  void publish_cf_snapshot(const ColumnFamilyMap& families) override {
    std::set<std::uint32_t> ids;
    for (const auto& [id, cf] : families) ids.insert(id);
    published.push_back(std::move(ids));
  }
  std::vector<std::set<std::uint32_t>> published;
};

// The file numbers of each level of `version`.
inline std::vector<std::vector<std::uint64_t>> level_numbers(const Version& version) {
  std::vector<std::vector<std::uint64_t>> levels(kNumLevels);
  for (std::uint32_t level = 0; level < kNumLevels; ++level) {
    for (const FileMetaPtr& f : version.files(level)) levels[level].push_back(f->number());
  }
  return levels;
}

}  // namespace zududor::engine::version::testing
