// Compaction executors: carry out one registered compaction plan of one column family.
//
// CompactionExecutor::from_config builds the executor of the database's compaction style
// afresh for every scheduled compaction. UniversalCompactionExecutor only refuses: universal
// compaction is not supported, and the universal strategy never yields a plan to execute.
//
// LevelCompactionExecutor: a plan with no lower file whose upper files share no user key
// (CompactionPlan::is_trivial_move) is a trivial move: the files change level without being
// read. Level-0 files are moved so only when the column family stores its tables
// uncompressed, as flushes write them; otherwise the move rewrites them compressed. Any other plan is a k-way merge of all input
// files (a heap over their iterators, newest version first within each user key) through the
// Accumulator into new SST files at the output level, cut at the first user-key boundary
// after the target file size (a user key never spans two files). When the lower level
// contributes several files the key space may be split at user keys into sub-ranges merged
// on parallel threads, all joined before execute() returns.
//
// Durability: every output file is synced when it is finished. Recording the result
// (VersionSet::log_and_apply_batch) syncs the SST directory before it appends the edit, and
// the inputs are deleted only once the edit is durable and no reader can open them any more.
//
// Failure: an input that is missing, cannot be opened or stops with a read error, a key that
// cannot be decoded, an output that cannot be written, or an aborted sub-range ends the
// compaction with that error and removes every output file it created. Nothing is half
// written: no output is returned without every key of its range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/mem/cf_type.h"
#include "engine/sst/sst_reader.h"
#include "engine/version/column_family.h"
#include "engine/version/compaction/plan.h"
#include "engine/version/version_edit.h"
#include "engine/version/version_set.h"
#include "error/db_error.h"
#include "util/options.h"
#include "util/rate_limiter.h"

namespace zududor::engine::version::compaction {

struct CompactionResult {
  // The new files of the output level, in key order.
  std::vector<FileMetaPtr> new_files;
  // Files removed per level.
  std::map<std::uint32_t, std::vector<FileMetaPtr>> removed_files;
  // Files both removed and new (trivial moves): they must not be deleted from disk.
  std::vector<std::uint64_t> trivially_moved;

  // The edit recording this result for column family `cf_id`: every removed file deleted
  // from its level, every new file added at `output_level`, and the two counters. Nothing
  // when the result neither removes nor adds a file.
  std::optional<VersionEdit> compaction_result_to_edit(std::uint32_t cf_id, mem::CfType cf_type,
                                                       std::uint32_t output_level, std::uint64_t next_file,
                                                       std::uint64_t last_seq) const;
};

// A key range of one merge run: user keys from `start` (inclusive) to `end` (exclusive);
// absent bounds are open.
struct SubRange {
  std::optional<std::string> start;
  std::optional<std::string> end;
};

// The sub-ranges a merge is split into, from the data blocks of its inputs (in any order):
// taken in user-key order, the blocks are cut where their running byte total first reaches
// each of 1/n, 2/n, ... of the whole (n = `max_subcompactions`), at the last user key of the
// block that reaches it, so that the runs read about equal bytes. At most n ranges; fewer
// when a cut's key would not lie above the previous cut's (the first's above the first
// block's), or when it would leave no block after it.
std::vector<SubRange> compute_sub_ranges(std::vector<sst::DataBlockEnd> blocks, std::uint64_t max_subcompactions);

class CompactionExecutor {
 public:
  virtual ~CompactionExecutor() = default;

  // The executor of the database's compaction style for column family `cf`: a level
  // executor with the settings of `config` (see LevelCompactionExecutor::Settings), or the
  // universal executor.
  static std::shared_ptr<const CompactionExecutor> from_config(const util::DbConfig& config, ColumnFamilyPtr cf,
                                                               std::shared_ptr<VersionSet> version_set);

  // The files the plan adds and removes, or the error that ended the compaction; on error
  // nothing the compaction wrote is left referenced. New files are written under their
  // pending names: the manifest record that installs the result gives them their final ones.
  virtual Result<CompactionResult> execute(const CompactionPlan& plan) const = 0;
};

class LevelCompactionExecutor final : public CompactionExecutor {
 public:
  struct Settings {
    std::filesystem::path sst_dir;
    // The table settings of the column family's kind (block size, restart interval, filter
    // policy, compression).
    util::ColumnFamilyOptions table_options;
    std::uint64_t target_file_size = 0;
    std::uint64_t max_subcompactions = 1;
    // Charged with every finished output file; null means unthrottled.
    std::shared_ptr<util::RateLimiter> rate_limiter;

    // The settings of a database: its SST directory, the record of the column family's type
    // (system_cf for System, user_cf otherwise), user_cf's target file size, the sub-range
    // limit, and a new limiter when compaction_rate_limit_bytes_per_sec is set.
    static Settings from_config(const util::DbConfig& config, mem::CfType cf_type);
  };

  LevelCompactionExecutor(ColumnFamilyPtr cf, std::shared_ptr<VersionSet> version_set, Settings settings);

  Result<CompactionResult> execute(const CompactionPlan& plan) const override;

  // Merges `inputs` (plan order: upper files, then lower files) restricted to `range` into
  // new files at `output_level`; returns them in creation order. On failure the files this
  // run created are removed.
  Result<std::vector<FileMetaPtr>> build_sst_files(std::span<const FileMetaPtr> inputs, std::uint32_t output_level,
                                                   const SubRange& range) const;

 private:
  // compute_sub_ranges over the data blocks of `inputs`; the errors of opening a table and
  // reading its index.
  Result<std::vector<SubRange>> sub_ranges_of(std::span<const FileMetaPtr> inputs) const;
  Result<std::vector<FileMetaPtr>> merge_sub_ranges(std::span<const FileMetaPtr> inputs, std::uint32_t output_level,
                                                    const std::vector<SubRange>& ranges) const;
  void remove_outputs(std::span<const FileMetaPtr> files) const;

  ColumnFamilyPtr cf_;
  std::shared_ptr<VersionSet> version_set_;
  Settings settings_;
};

class UniversalCompactionExecutor final : public CompactionExecutor {
 public:
  // Always DBError::Other: universal compaction is not supported.
  Result<CompactionResult> execute(const CompactionPlan& plan) const override;
};

}  // namespace zududor::engine::version::compaction
