/*
 * Carries out a compaction plan by moving files unchanged or by merging them into new tables, and
 * describes the outcome as a CompactionResult that can become a version edit. A merge may be split
 * into key ranges that run on their own threads; each range reads all inputs through one merging
 * iterator, passes every key through an Accumulator and writes the survivors with an OutputWriter.
 * Nothing here installs the result. Until a run succeeds, its output files belong to the
 * OutputWriter, which deletes them on any early exit; merge_sub_ranges() does the same for
 * finished ranges when another one fails.
 */
#include "engine/version/compaction/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>

#include "engine/mem/internal_key.h"
#include "engine/sst/block/filter_block_builder.h"
#include "engine/sst/file_writer.h"
#include "engine/sst/iterator/internal_iter.h"
#include "engine/sst/iterator/merging_iter.h"
#include "engine/sst/sst_reader.h"
#include "engine/sst/table_builder.h"
#include "engine/version/compaction/accumulator.h"
#include "engine/version/compaction/key_bounds.h"
#include "engine/version/sst_directory.h"
#include "util/clock.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::version::compaction {

namespace {

constexpr std::string_view kLogTarget = "zududor::engine::version::compaction";

// Whether some level from `first_level` down holds a file whose user-key range covers `key`:
// then versions of the key may exist below the compaction's output.
bool deeper_levels_hold(const Version& version, std::uint32_t first_level, std::string_view key) {
  for (std::uint32_t level = first_level; level < kNumLevels; ++level) {
    const auto& files = version.files(level);
    // Finds the first file that ends at or after `key`, which requires each level's files to be in
    // key order without overlap. For a file covering c to m, key f is held, key b stops at the
    // file but lies before it, and key p passes it by. A covered key need not really be present; a
    // wrong yes merely keeps a tombstone longer, while a wrong no could bring deleted data back.
    const auto it = std::partition_point(files.begin(), files.end(),
                                         [&](const FileMetaPtr& f) { return largest_user_key(*f) < key; });
    if (it != files.end() && !(key < smallest_user_key(**it))) return true;
  }
  return false;
}

// The live snapshots, ascending; empty when none is registered.
std::vector<std::uint64_t> live_snapshots(const VersionSet& version_set) {
  return version_set.snapshots()->live_sequences();
}

// Where output file `number` is written: under its pending name, which the manifest record that
// installs the result replaces with the final one (sst_directory.h).
std::filesystem::path output_path(const LevelCompactionExecutor::Settings& settings, std::uint64_t number) {
  return settings.sst_dir / pending_file_name(sst_file_name(number));
}

// The output files of one merge run: opened on demand, cut at user-key boundaries.
class OutputWriter {
 public:
  OutputWriter(VersionSet& version_set, const LevelCompactionExecutor::Settings& settings)
      : version_set_(version_set), settings_(settings) {}

  // Removes every file of this run unless release() handed them over.
  ~OutputWriter() {
    // The unfinished file is not in finished_ yet, so it is handled separately, by the number kept
    // in open_number_.
    if (builder_) close_abandoned();
    for (const FileMetaPtr& file : finished_) remove_quietly(file->number());
  }

  Status write_key(Accumulator& acc) {
    // A key that resolves to nothing opens no file, so a run in which every key disappears
    // produces no output at all.
    if (acc.resolve().empty()) return {};
    if (!builder_) ZUDUDOR_TRY(open());
    ZUDUDOR_TRY(acc.flush_to(*builder_));
    return {};
  }

  // Called between user keys: finishes the open file once its size (as written, after
  // compression) reached the target.
  Status cut_if_full() {
    // The target is a threshold and not a hard limit: the file may exceed it by the last key
    // written. Cutting only here keeps all versions of a user key in one file, so the files of a
    // run do not overlap.
    if (builder_ && builder_->estimated_file_size() >= settings_.target_file_size) return finish();
    return {};
  }

  Status finish() {
    if (!builder_) return {};
    // The builder is moved out because finish() consumes it. From here on builder_ is empty, so
    // the destructor would no longer delete this file, and the failure path below must do it.
    sst::TableBuilder builder = std::move(*builder_);
    builder_.reset();
    auto meta = std::move(builder).finish();
    if (!meta) {
      remove_quietly(open_number_);
      return std::unexpected(std::move(meta).error());
    }
    finished_.push_back(std::make_shared<const FileMetaData>(std::move(*meta)));
    // The limiter is charged once per finished file with its whole size, not block by block; a
    // null limiter means no limit.
    if (settings_.rate_limiter) settings_.rate_limiter->request(finished_.back()->file_size());
    return {};
  }

  // Leaves finished_ empty, which is what stops the destructor from deleting the files handed
  // over.
  std::vector<FileMetaPtr> release() { return std::exchange(finished_, {}); }

 private:
  Status open() {
    // The number is remembered before the file is created, since both cleanup paths derive the
    // file's path from it.
    open_number_ = version_set_.new_file_number();
    ZUDUDOR_ASSIGN_OR_RETURN(auto writer, sst::BufferedFileWriter::create(output_path(settings_, open_number_)));
    std::optional<sst::block::FilterBlockBuilder> filter;
    if (settings_.table_options.filter_policy) filter.emplace(settings_.table_options.filter_policy);
    builder_.emplace(open_number_, std::move(writer), settings_.table_options.block_size,
                     static_cast<std::uint32_t>(settings_.table_options.block_restart_interval), std::move(filter),
                     settings_.table_options.compression);
    return {};
  }

  void close_abandoned() {
    builder_.reset();  // closes the file without finishing it
    remove_quietly(open_number_);
  }

  void remove_quietly(std::uint64_t number) const {
    std::error_code ec;
    // The error_code overload reports failures without throwing, which matters because the
    // destructor calls this. The error is ignored.
    std::filesystem::remove(output_path(settings_, number), ec);
  }

  VersionSet& version_set_;
  // Held by reference, so the settings must outlive the writer; here they are a member of the
  // executor whose method creates it.
  const LevelCompactionExecutor::Settings& settings_;
  std::optional<sst::TableBuilder> builder_;
  std::uint64_t open_number_ = 0;
  std::vector<FileMetaPtr> finished_;
};

}  // namespace

// Returns no edit when there is nothing to change. A level that maps to an empty file list does
// not count as a removal, so it alone yields none. For a trivial move the same file number is
// deleted at its old level and added at the output level within one edit.
std::optional<VersionEdit> CompactionResult::compaction_result_to_edit(std::uint32_t cf_id, mem::CfType cf_type,
                                                                       std::uint32_t output_level,
                                                                       std::uint64_t next_file,
                                                                       std::uint64_t last_seq) const {
  const bool removes = std::any_of(removed_files.begin(), removed_files.end(),
                                   [](const auto& level_files) { return !level_files.second.empty(); });
  if (!removes && new_files.empty()) return std::nullopt;
  VersionEdit edit;
  edit.cf_id = cf_id;
  edit.cf_type = cf_type;
  for (const auto& [level, files] : removed_files) {
    for (const FileMetaPtr& file : files) edit.delete_file(level, file->number());
  }
  for (const FileMetaPtr& file : new_files) edit.new_files.push_back({output_level, file});
  edit.next_file = next_file;
  edit.last_seq = last_seq;
  return edit;
}

// Cuts the key space where the running block size passes each n-th part of the total. With blocks
// ending at a, b, c and d, 10 bytes each, and n = 3, the marks are about 13.3 and 26.7, so the
// cuts fall at b (20) and c (30). The ranges are: below b, from b to below c, and from c on. Sizes
// only steer the balance; the ranges cover all keys whatever the sizes are.
std::vector<SubRange> compute_sub_ranges(std::vector<sst::DataBlockEnd> blocks, std::uint64_t max_subcompactions) {
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const sst::DataBlockEnd& a, const sst::DataBlockEnd& b) { return a.user_key < b.user_key; });
  double total = 0.0;
  for (const sst::DataBlockEnd& block : blocks) total += static_cast<double>(block.size);
  const std::uint64_t n = std::max<std::uint64_t>(max_subcompactions, 1);

  std::vector<SubRange> ranges;
  std::optional<std::string> start;
  double running = 0.0;
  // Stops one short of n, because the open-ended range added after the loop is the last one.
  for (std::size_t i = 0; i < blocks.size() && ranges.size() + 1 < n; ++i) {
    running += static_cast<double>(blocks[i].size);
    const double due = total * static_cast<double>(ranges.size() + 1) / static_cast<double>(n);
    // No cut is made once the running sum reaches the total, as no block bytes would be left to
    // balance. This also gives a single range when all sizes are zero.
    if (running < due || running >= total) continue;
    std::string& boundary = blocks[i].user_key;
    // Every range holds some key: a cut lies above the previous one, the first above the first
    // block's last key.
    if (!((start ? *start : blocks.front().user_key) < boundary)) continue;
    ranges.push_back({start, boundary});
    // The range above holds its own copy of the key, so it can be moved out of the block. The
    // first block's key, still needed for comparison until the first cut, is never moved, because
    // a boundary must be strictly greater than it.
    start = std::move(boundary);
  }
  // Without any cut this is one range with neither a start nor an end, which covers everything.
  ranges.push_back({std::move(start), std::nullopt});
  return ranges;
}

LevelCompactionExecutor::Settings LevelCompactionExecutor::Settings::from_config(const util::DbConfig& config,
                                                                                 mem::CfType cf_type) {
  const util::Options& options = *config.options;
  Settings settings;
  settings.sst_dir = config.sst_dir;
  settings.table_options = cf_type == mem::CfType::System ? options.system_cf : options.user_cf;
  settings.target_file_size = options.user_cf.target_file_size;
  settings.max_subcompactions = options.max_subcompactions;
  // Zero leaves the limiter null, which turns limiting off. Otherwise all sub-ranges of an
  // executor share this one limiter through its settings.
  if (options.compaction_rate_limit_bytes_per_sec != 0) {
    settings.rate_limiter = std::make_shared<util::RateLimiter>(options.compaction_rate_limit_bytes_per_sec);
  }
  return settings;
}

std::shared_ptr<const CompactionExecutor> CompactionExecutor::from_config(const util::DbConfig& config,
                                                                         ColumnFamilyPtr cf,
                                                                         std::shared_ptr<VersionSet> version_set) {
  if (config.compaction_style->universal()) return std::make_shared<const UniversalCompactionExecutor>();
  LevelCompactionExecutor::Settings settings = LevelCompactionExecutor::Settings::from_config(config, cf->cf_type());
  return std::make_shared<const LevelCompactionExecutor>(std::move(cf), std::move(version_set), std::move(settings));
}

Result<CompactionResult> UniversalCompactionExecutor::execute(const CompactionPlan& plan) const {
  return fail(DBError::other(fmt::format("universal compaction is not supported (cf={})", plan.cf_id)));
}

LevelCompactionExecutor::LevelCompactionExecutor(ColumnFamilyPtr cf, std::shared_ptr<VersionSet> version_set,
                                                 Settings settings)
    : cf_(std::move(cf)), version_set_(std::move(version_set)), settings_(std::move(settings)) {}

// Takes the cheap path of a trivial move when the plan allows it, and otherwise merges all inputs.
// The result only lists files to add and to remove; the input files stay on disk, and merged
// outputs keep their pending names.
Result<CompactionResult> LevelCompactionExecutor::execute(const CompactionPlan& plan) const {
  LOG_INFO("[Compaction] executing level compaction cf={} L{}->L{} upper_files={} lower_files={}", plan.cf_id,
           plan.upper.level, plan.output_level, plan.upper.files.size(), plan.lower.files.size());
  CompactionResult result;
  // Flushes write level-0 tables uncompressed: moved as they are, they would keep a column
  // family that compresses its tables uncompressed for good, so they are rewritten then.
  const bool stored_as_configured =
      plan.upper.level > 0 || settings_.table_options.compression == util::CompressionType::NoCompression;
  if (plan.is_trivial_move() && stored_as_configured) {
    // The same metadata objects are reused, so the file numbers do not change. They are sorted to
    // give the list in key order, as a merge would.
    result.new_files = plan.upper.files;
    std::sort(result.new_files.begin(), result.new_files.end(), [](const FileMetaPtr& a, const FileMetaPtr& b) {
      return smallest_user_key(*a) < smallest_user_key(*b);
    });
    for (const FileMetaPtr& file : result.new_files) {
      LOG_INFO("[Compaction] trivial move: file_number={} L{}->L{} (no I/O)", file->number(), plan.upper.level,
               plan.output_level);
      result.trivially_moved.push_back(file->number());
    }
    result.removed_files[plan.upper.level] = plan.upper.files;
    LOG_INFO("[Compaction] trivial move complete cf={} files={}", plan.cf_id, result.new_files.size());
    return result;
  }

  const std::vector<FileMetaPtr> inputs = plan.all_input_files();
  // A default range has no bounds, so one run covers all keys unless the plan is split below.
  std::vector<SubRange> ranges{SubRange{}};
  if (settings_.max_subcompactions >= 2 && plan.lower.files.size() >= 2) {
    ZUDUDOR_ASSIGN_OR_RETURN(ranges, sub_ranges_of(inputs));
  }
  // A single range runs on the calling thread; threads are started only for a real split.
  ZUDUDOR_ASSIGN_OR_RETURN(result.new_files, ranges.size() == 1
                                                 ? build_sst_files(inputs, plan.output_level, ranges.front())
                                                 : merge_sub_ranges(inputs, plan.output_level, ranges));
  LOG_INFO("[Compaction] generated {} new SST file(s) at output_level={}", result.new_files.size(),
           plan.output_level);
  result.removed_files[plan.upper.level] = plan.upper.files;
  if (!plan.lower.files.empty()) result.removed_files[plan.lower.level] = plan.lower.files;
  LOG_INFO("[Compaction] compaction complete cf={} new={} removed={}", plan.cf_id, result.new_files.size(),
           plan.upper.files.size() + plan.lower.files.size());
  return result;
}

// Opens every input just to collect where its data blocks end and how large they are. The blocks
// of all files are pooled, so a cut reflects the combined size of the upper and lower inputs. Any
// input that fails to open ends the compaction before output is written.
Result<std::vector<SubRange>> LevelCompactionExecutor::sub_ranges_of(std::span<const FileMetaPtr> inputs) const {
  std::vector<sst::DataBlockEnd> blocks;
  for (const FileMetaPtr& input : inputs) {
    ZUDUDOR_ASSIGN_OR_RETURN(const auto reader,
                             sst::SstReader::open(settings_.sst_dir / input->file_name(), input->number(), nullptr,
                                                  nullptr));
    ZUDUDOR_ASSIGN_OR_RETURN(std::vector<sst::DataBlockEnd> ends, reader->data_block_ends());
    blocks.insert(blocks.end(), std::make_move_iterator(ends.begin()), std::make_move_iterator(ends.end()));
  }
  return compute_sub_ranges(std::move(blocks), settings_.max_subcompactions);
}

Result<std::vector<FileMetaPtr>> LevelCompactionExecutor::merge_sub_ranges(std::span<const FileMetaPtr> inputs,
                                                                           std::uint32_t output_level,
                                                                           const std::vector<SubRange>& ranges) const {
  LOG_INFO("[Compaction] subcompaction: splitting into {} sub-ranges (boundaries: {})", ranges.size(),
           ranges.size() - 1);
  // Sized up front so that each thread fills only its own element, without a lock and without the
  // vector moving. An element left empty means that its thread was never started.
  std::vector<std::optional<Result<std::vector<FileMetaPtr>>>> results(ranges.size());
  std::optional<DBError> start_failure;
  {
    std::vector<std::jthread> threads;
    threads.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // If a thread cannot be started, no more are tried, but those already running finish and are
      // joined before their files are removed.
      try {
        threads.emplace_back([&, i] {
          // An exception that left the thread function would terminate the process, so it is
          // turned into an error result.
          try {
            results[i].emplace(build_sst_files(inputs, output_level, ranges[i]));
          } catch (const std::exception& e) {
            results[i].emplace(fail(DBError::other(fmt::format("compaction sub-range aborted: {}", e.what()))));
          }
        });
      } catch (const std::system_error& e) {
        start_failure = DBError::other(fmt::format("cannot start a compaction sub-range thread: {}", e.what()));
        break;
      }
    }
  }  // joins every started thread

  std::vector<FileMetaPtr> files;
  // A failure to start a thread takes precedence; otherwise the error of the lowest failing range
  // is returned and later ones are dropped.
  std::optional<DBError> failure = std::move(start_failure);
  // A failed run has removed its own files; the others' are removed here.
  for (auto& result : results) {
    if (!result) continue;  // never started
    if (!*result) {
      if (!failure) failure = std::move(*result).error();
      continue;
    }
    // Ranges are visited in key order, and each one's files are too, so the combined list is in
    // key order whichever thread finished first.
    files.insert(files.end(), (*result)->begin(), (*result)->end());
  }
  if (failure) {
    remove_outputs(files);
    return fail(std::move(*failure));
  }
  return files;
}

void LevelCompactionExecutor::remove_outputs(std::span<const FileMetaPtr> files) const {
  for (const FileMetaPtr& file : files) {
    std::error_code ec;
    // Builds the same pending path the writers used. A failed removal is ignored, so the caller
    // still reports the original error.
    std::filesystem::remove(output_path(settings_, file->number()), ec);
  }
}

// Merges the part of the inputs inside `range` into new files. A key's entries are written when
// the next key appears, or after the loop for the last one. Every early return destroys the
// OutputWriter and so deletes what this run has written.
Result<std::vector<FileMetaPtr>> LevelCompactionExecutor::build_sst_files(std::span<const FileMetaPtr> inputs,
                                                                          std::uint32_t output_level,
                                                                          const SubRange& range) const {
  LOG_DEBUG("[Compaction] building SST files for output_level={} target_file_size={}", output_level,
            settings_.target_file_size);
  // One ordered stream over every input, newest version first within each user key (equal
  // keys from the earlier input, the upper files first).
  std::vector<std::unique_ptr<sst::iterator::InternalIterator>> iters;
  iters.reserve(inputs.size());
  for (const FileMetaPtr& input : inputs) {
    const std::filesystem::path path = settings_.sst_dir / input->file_name();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return fail(DBError::io(fmt::format("compaction input SST {} missing from disk (path={}), likely removed by "
                                          "a concurrent compaction on a stale version snapshot",
                                          input->file_name(), text::debug_path(path))));
    }
    ZUDUDOR_ASSIGN_OR_RETURN(auto reader, sst::SstReader::open(path, input->number(), nullptr, nullptr));
    iters.push_back(sst::SstReader::iter(std::move(reader)));
  }
  sst::iterator::MergingIterator merged(std::move(iters));
  // The start is inclusive: the seek goes to the first possible internal key of that user key, so
  // none of its versions is skipped.
  if (range.start) {
    merged.seek(first_internal_key_of(*range.start));
  } else {
    merged.seek_to_first();
  }

  // One version is held for the whole run, so the check of deeper levels gives consistent answers
  // and its metadata stays alive even if a new version is installed meanwhile.
  const VersionPtr version = cf_->current();
  std::vector<std::uint64_t> snapshots = live_snapshots(*version_set_);
  // Must be read before the list is moved into the accumulator; it is used only in the closing log
  // line.
  const std::uint64_t smallest_snapshot = snapshots.empty() ? SnapshotManager::kNoSnapshot : snapshots.front();
  // The clock is read once, so all entries of this run are tested for expiry against the same
  // moment. The raw operator pointer stays valid because cf_ owns the operator.
  Accumulator acc(std::move(snapshots), cf_->merge_operator().get(), util::now_millis());
  OutputWriter output(*version_set_, settings_);

  std::uint64_t input_entries = 0;
  bool have_key = false;
  bool hidden = false;  // the current key's remaining versions are hidden from every reader
  // An input that stops on a read error, or a key that cannot be decoded, fails the run: the
  // keys behind them must not go missing.
  for (; merged.valid(); merged.next()) {
    ZUDUDOR_ASSIGN_OR_RETURN(const mem::ParsedInternalKey entry, mem::InternalKey::decode(merged.key()));
    // The end is exclusive, and the next range starts at that very key. As boundaries are user
    // keys, all versions of a key fall into one range and can be resolved together.
    if (range.end && !(entry.user_key < *range.end)) break;
    ++input_entries;

    // Before the first key the accumulator has no key to compare with, hence the separate flag.
    if (!have_key || entry.user_key != acc.user_key()) {
      if (have_key) {
        ZUDUDOR_TRY(output.write_key(acc));
        ZUDUDOR_TRY(output.cut_if_full());
      }
      // Comes after the previous key is written, because start() discards its entries. It copies
      // the key, which must outlast the iterator's next step.
      acc.start(entry.user_key, !deeper_levels_hold(*version, output_level + 1, entry.user_key));
      have_key = true;
      hidden = false;
    }
    // Versions below a decided oldest stripe are skipped without being copied.
    if (!hidden) hidden = acc.absorb(entry.sequence, entry.type, merged.value());
  }
  // The loop ends the same way at the end of the data and on a read error, so the status must be
  // checked before the last key is written and the result accepted.
  ZUDUDOR_TRY(merged.status());
  if (have_key) ZUDUDOR_TRY(output.write_key(acc));
  ZUDUDOR_TRY(output.finish());

  std::vector<FileMetaPtr> files = output.release();
  std::uint64_t output_entries = 0;
  for (const FileMetaPtr& file : files) output_entries += file->num_entries();
  // The min keeps the unsigned subtraction from wrapping below zero: 100 read and 70 written gives
  // 30 dropped.
  LOG_INFO("[Compaction] merge stats: input_entries={} output_keys={} dropped={} snapshot_seq={}", input_entries,
           output_entries, input_entries - std::min(input_entries, output_entries), smallest_snapshot);
  return files;
}

}  // namespace zududor::engine::version::compaction
