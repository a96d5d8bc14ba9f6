// Version: an immutable picture of one column family's SST files, seven levels of them.
//
// Level 0 holds the files written by memtable flushes; they may overlap one another and are
// kept in ascending order of their largest user key (equal keys in insertion order). Levels 1
// to 6 hold compaction outputs, kept in ascending internal-key order of their smallest key
// (equal keys in insertion order); the files of one such level never share a user key.
//
// A version never changes once built: every flush, compaction or recovery step builds a new
// one from the previous version and a VersionEdit, while readers keep the version they hold.
// Versions and file metadata are shared by reference count and read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/sst/block/data_block.h"
#include "engine/sst/table_cache.h"
#include "engine/version/file_meta.h"
#include "engine/version/version_edit.h"
#include "error/db_error.h"

namespace zududor::engine::version {

constexpr std::uint32_t kNumLevels = 7;

class Version;
using VersionPtr = std::shared_ptr<const Version>;
using LookupResult = sst::block::LookupResult;

class Version {
 public:
  using LevelFiles = std::vector<FileMetaPtr>;

  // Seven empty levels; lookups open files through `table_cache`.
  static VersionPtr new_empty(std::shared_ptr<const sst::TableCache> table_cache);

  // `base` with the edit's deleted files removed and then its new files added (so an edit
  // that deletes and adds one number in one level keeps the file), each level re-sorted
  // stably. Entries for levels above 6 are ignored. New files get metadata that shares the
  // edit's being-compacted flag.
  static VersionPtr apply_edit(const Version& base, const VersionEdit& edit);

  // The newest entry of `user_key` in this version's files, a deletion included, or nothing.
  //
  // Level 0 is consulted newest file first among the files whose user-key range holds the
  // key, so a newer flush always shadows an older one. Level-0 files come from memtable
  // flushes, and the memtables of a column family hold disjoint, increasing ranges of
  // sequence numbers, so the sequence of any key orders two level-0 files by age (the file
  // number does not: two flush threads may number their files in either order); the
  // smallest key's sequence is used, the file number breaking ties. Levels 1 to 6 follow in
  // order, each reading at most the one file whose range holds the key.
  //
  // A file that cannot be opened or read is an error, never "not here": skipping it could
  // return an older version of the key from a deeper level. Graph SST records hold no
  // lookups and are skipped.
  Result<std::optional<LookupResult>> get(std::string_view user_key) const;

  // The tables whose user-key range holds `user_key`, newest first, in the order get()
  // consults them: the level-0 tables newest first, then at most one table per deeper level.
  // Graph SST records are left out.
  std::vector<FileMetaPtr> files_holding(std::string_view user_key) const;

  // The lookup of one file: its newest entry of `user_key`, or nothing when it has none.
  static Result<std::optional<LookupResult>> get_from_sst(const sst::TableCache& table_cache, const FileMetaData& file,
                                                          std::string_view user_key);

  // The files of `level` whose user-key range meets the user-key range of [begin, end]
  // (internal keys; a key shorter than 8 bytes is its own user key), in the level's order.
  // User keys decide, not internal-key order: a file holding an older version of `end`'s user
  // key sorts after `end` yet must be compacted with it, or two files of one level would hold
  // the same user key. Levels above 6 yield nothing.
  std::vector<FileMetaPtr> pick_overlapping_files(std::uint32_t level, std::string_view begin,
                                                  std::string_view end) const;

  // The files of `level` (0 to 6) in the level's order.
  const LevelFiles& files(std::uint32_t level) const { return levels_.at(level); }
  std::size_t num_files(std::uint32_t level) const { return levels_.at(level).size(); }
  // The sum of the sizes of the files of `level`.
  std::uint64_t level_bytes(std::uint32_t level) const;
  std::size_t total_files() const;
  const std::shared_ptr<const sst::TableCache>& table_cache() const { return table_cache_; }

  // Internal: use new_empty and apply_edit.
  Version(std::shared_ptr<const sst::TableCache> table_cache, std::array<LevelFiles, kNumLevels> levels);

 private:
  // Calls `visit` (const FileMetaPtr&) -> bool on the files of files_holding, in that order,
  // until it returns true; returns whether one did. Builds no list unless level 0 holds
  // candidates, which it must order.
  template <class Visit>
  bool visit_files_holding(std::string_view user_key, Visit&& visit) const;

  std::shared_ptr<const sst::TableCache> table_cache_;
  std::array<LevelFiles, kNumLevels> levels_;
};

}  // namespace zududor::engine::version
