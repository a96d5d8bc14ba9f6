// Flushes: memtables written into level-0 tables, recorded in the manifest in the age order
// of their memtables, then retired; and the installation of compaction results.
//
// Age order. Two flush threads may finish two memtables of one column family in either
// order, but a level-0 table must never be recorded while an older memtable of its family
// is still unflushed: a compaction could then move the newer data below a later flush of the
// older memtable, where reads would find the older data first. So a written table waits in
// `flushed_` until every older memtable of its family is written too; whoever completes the
// oldest one records the whole run with one manifest write and retires its memtables.
// Memtables of one family hold disjoint, rising sequence ranges (WriteSequencer), so their
// first sequence orders them.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "db/db_impl.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/block/filter_block_builder.h"
#include "engine/sst/file_writer.h"
#include "engine/sst/table_builder.h"
#include "engine/version/compaction/accumulator.h"
#include "engine/version/compaction/strategy.h"
#include "util/clock.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::db {

namespace {

constexpr std::string_view kLogTarget = "zududor::db::db_impl";
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(100);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(10'000);
constexpr auto kRetiredPoll = std::chrono::milliseconds(100);

using engine::mem::MemTablePtr;
using engine::version::VersionEdit;

// The memtables of a family that wait for a flush, oldest first.
std::vector<MemTablePtr> waiting_oldest_first(const engine::mem::CfMemTables& cf) {
  std::vector<MemTablePtr> waiting(cf.immutables);
  waiting.insert(waiting.end(), cf.flushing.begin(), cf.flushing.end());
  std::sort(waiting.begin(), waiting.end(),
            [](const MemTablePtr& a, const MemTablePtr& b) { return a->first_sequence() < b->first_sequence(); });
  return waiting;
}

bool waiting_for_flush(const engine::mem::CfMemTables& cf, const MemTablePtr& memtable) {
  return std::find(cf.immutables.begin(), cf.immutables.end(), memtable) != cf.immutables.end() ||
         std::find(cf.flushing.begin(), cf.flushing.end(), memtable) != cf.flushing.end();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// ---- DB::flush and DB::flush_memtable ----

Status DBImpl::flush(std::uint32_t cf_id) {
  LOG_INFO("[DB] manual flush requested for cf={}", cf_id);
  ZUDUDOR_TRY(refuse_if_closed());
  return flush_now(cf_id);
}

Status DBImpl::flush_now(std::uint32_t cf_id) {
  if (const std::optional<std::string> group = memtables_->graph_group_for_cf(cf_id)) {
    ZUDUDOR_ASSIGN_OR_RETURN(std::vector<MemTablePtr> memtables, freeze_graph_group(*group, 0));
    Status flushed = graph_flush_once(memtables);
    if (!flushed) retry_in_background(std::move(memtables));
    return flushed;
  }
  ZUDUDOR_ASSIGN_OR_RETURN(
      const MemTablePtr frozen,
      sequencer_->freeze([&](std::uint64_t q) { return freeze_active_at(cf_id, q, 0, /*pick=*/false); }));
  std::vector<MemTablePtr> memtables;
  while (MemTablePtr memtable = memtables_->pick_flush_candidate(cf_id)) memtables.push_back(std::move(memtable));
  if (!memtables.empty()) ZUDUDOR_TRY(flush_memtable_list(cf_id, std::move(memtables)));
  // A flush running at the same time may have picked the frozen memtable first. The flush
  // covers every write completed before it only once that memtable is recorded (the older
  // ones are recorded before it), so wait for it in every case.
  return wait_until_retired(cf_id, {frozen});
}

Result<MemTablePtr> DBImpl::freeze_for_flush(std::uint32_t cf_id) {
  ZUDUDOR_TRY(refuse_if_closed());
  return sequencer_->freeze([&](std::uint64_t q) { return freeze_active_at(cf_id, q, 0, /*pick=*/true); });
}

Status DBImpl::flush_memtable(const MemTablePtr& memtable) {
  return flush_memtable_list(memtable->cf_id(), {memtable});
}

Status DBImpl::flush_memtable_list(std::uint32_t cf_id, std::vector<MemTablePtr> memtables) {
  if (Status flushed = flush_memtables_once(memtables); !flushed) {
    retry_in_background(std::move(memtables));
    return flushed;
  }
  return wait_until_retired(cf_id, memtables);
}

void DBImpl::retry_in_background(std::vector<MemTablePtr> memtables) {
  // The memtables stay listed as flushing: nothing else would ever write them, and newer
  // flushes of their families could not be recorded before them.
  if (const std::shared_ptr<DBImpl> db = self(); db && !closing_.load(std::memory_order_acquire)) {
    bg_worker_->schedule_flush(db, std::move(memtables));
  }
}

Status DBImpl::wait_until_retired(std::uint32_t cf_id, const std::vector<MemTablePtr>& memtables) {
  std::unique_lock lock(install_mutex_);
  for (;;) {
    const auto cf = memtables_->get_cf(cf_id);
    if (!cf) return {};  // dropped meanwhile
    const bool waiting = std::any_of(memtables.begin(), memtables.end(),
                                     [&](const MemTablePtr& m) { return waiting_for_flush(*cf, m); });
    if (!waiting) return {};
    // Recorded after an older memtable that a background flush has not written yet.
    if (background_error_) return fail(*background_error_);
    if (closed_.load(std::memory_order_acquire)) {
      return fail(DBError::other("database closed before the flush was recorded"));
    }
    install_cv_.wait_for(lock, kRetiredPoll);
  }
}

// ---- background flushes ----

Status DBImpl::flush_memtables_batch(std::vector<MemTablePtr> memtables) {
  return retry_background_flush("flush", [&] { return flush_memtables_once(memtables); });
}

Status DBImpl::retry_background_flush(std::string_view what, const std::function<Status()>& attempt) {
  auto delay = kFirstRetryDelay;
  for (;;) {
    Status done = attempt();
    if (done) {
      set_background_error(std::nullopt);
      return done;
    }
    set_background_error(done.error());
    // The flush thread's own reference is the last one when every user has let go: retrying
    // would keep a released database alive for good.
    const bool released = weak_from_this().use_count() <= 1;
    if (released || closing_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire)) {
      LOG_ERROR("[DB] {} failed while closing, not retried: {}", what, done.error().to_string());
      return done;
    }
    LOG_ERROR("[DB] {} failed, retrying in {} ms: {}", what, delay.count(), done.error().to_string());
    {
      std::unique_lock lock(install_mutex_);
      install_cv_.wait_for(lock, delay, [&] {
        return closing_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire);
      });
    }
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
}

void DBImpl::set_background_error(std::optional<DBError> error) {
  std::lock_guard lock(install_mutex_);
  background_error_ = std::move(error);
}

std::optional<DBError> DBImpl::background_error() const {
  std::lock_guard lock(install_mutex_);
  return background_error_;
}

// ---- writing and installing ----

Status DBImpl::flush_memtables_once(const std::vector<MemTablePtr>& memtables) {
  std::set<std::uint32_t> cf_ids;
  std::optional<DBError> failure;
  for (const MemTablePtr& memtable : memtables) {
    cf_ids.insert(memtable->cf_id());
    {
      std::lock_guard lock(install_mutex_);
      if (flushed_.contains(memtable)) continue;  // written by an earlier attempt
    }
    // Its family was dropped, or another flush recorded it meanwhile: nothing left to write.
    const auto cf = memtables_->get_cf(memtable->cf_id());
    if (!cf || !waiting_for_flush(*cf, memtable)) continue;
    auto edit = write_level0_table(memtable);
    if (!edit) {
      failure = std::move(edit).error();
      break;
    }
    std::lock_guard lock(install_mutex_);
    flushed_.emplace(memtable, std::move(*edit));
  }
  // Install what is ready even after a failure: tables written before it stay good.
  Status installed = install_flushed(cf_ids);
  if (failure) return fail(std::move(*failure));
  return installed;
}

Result<std::optional<VersionEdit>> DBImpl::write_level0_table(const MemTablePtr& memtable) {
  const std::uint32_t cf_id = memtable->cf_id();
  ZUDUDOR_ASSIGN_OR_RETURN(const ColumnFamilyPtr cf, versions_->column_family_by_id(cf_id));
  const std::uint64_t number = versions_->new_file_number();
  // Written under its pending name; the manifest record that lists it gives it its final one.
  const std::filesystem::path path =
      config_->sst_dir / engine::version::pending_file_name(engine::version::sst_file_name(number));
  LOG_DEBUG("[DB] flushing memtable cf={} to SST file_number={} path={}", cf_id, number, text::debug_path(path));

  const util::ColumnFamilyOptions& table =
      cf->cf_type() == CfType::System ? options().system_cf : options().user_cf;
  ZUDUDOR_ASSIGN_OR_RETURN(auto file, engine::sst::BufferedFileWriter::create(path));
  std::optional<engine::sst::block::FilterBlockBuilder> filter;
  if (table.filter_policy && !options().skip_flush_filters) filter.emplace(table.filter_policy);
  engine::sst::TableBuilder builder(number, std::move(file), table.block_size,
                                    static_cast<std::uint32_t>(table.block_restart_interval), std::move(filter),
                                    util::CompressionType::NoCompression);
  // Versions no reader can see any more (overwritten with no live snapshot between them)
  // are dropped as a compaction drops them: every entry of a frozen memtable was visible
  // before the flush began, so a read of the table is never older than the newest version.
  // Older tables may still hold the key, so tombstones and lone merge operands stay.
  engine::version::compaction::Accumulator acc(versions_->snapshots()->live_sequences(),
                                               cf->merge_operator().get(), util::now_millis());
  std::uint64_t added = 0;
  bool have_key = false;
  bool hidden = false;  // the current key's remaining versions are hidden from every reader
  auto write_key = [&]() -> Status {
    if (Result<std::uint64_t> written = acc.flush_to(builder); !written) {
      remove_quietly(path);
      return fail(std::move(written).error());
    }
    return {};
  };
  for (engine::mem::MemTableCursor cursor = memtable->iter(); cursor.valid(); cursor.next(), ++added) {
    const engine::mem::MemTableEntry entry = cursor.entry();
    if (!have_key || entry.user_key != acc.user_key()) {
      if (have_key) ZUDUDOR_TRY(write_key());
      acc.start(entry.user_key, /*base_level=*/false);
      have_key = true;
      hidden = false;
    }
    if (!hidden) hidden = acc.absorb(entry.sequence, entry.type, entry.value);
  }
  if (have_key) ZUDUDOR_TRY(write_key());
  LOG_DEBUG("[DB] flush: cf={} file_number={} memtable_entry_count={} iter_entry_count={}", cf_id, number,
            memtable->entry_count(), added);
  // Read before the memtable is retired, so the edit never claims its log is obsolete.
  const std::uint64_t min_log = memtables_->min_log_number();
  auto meta = std::move(builder).finish();
  if (!meta) {
    remove_quietly(path);
    if (meta.error().is(DBError::Kind::EmptyTable)) return std::optional<VersionEdit>{};
    return fail(std::move(meta).error());
  }
  LOG_DEBUG("[DB] flush: cf={} file_number={} sst_num_entries={} sst_file_size={}", cf_id, number,
            meta->num_entries(), meta->file_size());
  table_bytes_written_.fetch_add(meta->file_size(), std::memory_order_relaxed);
  return std::optional<VersionEdit>(versions_->build_install_edit(
      cf_id, cf->cf_type(), number, path, meta->num_entries(), meta->file_size(), meta->smallest(), meta->largest(),
      min_log != 0 ? std::optional<std::uint64_t>(min_log) : std::nullopt));
}

Status DBImpl::install_flushed(const std::set<std::uint32_t>& cf_ids) {
  std::vector<VersionEdit> edits;
  std::vector<MemTablePtr> retiring;
  std::set<std::uint32_t> with_tables;
  {
    std::lock_guard lock(install_mutex_);
    const auto view = memtables_->view();
    for (const std::uint32_t cf_id : cf_ids) {
      const auto it = view->find(cf_id);
      if (it == view->end()) {
        // Dropped: its tables are never recorded (the next open deletes them).
        std::erase_if(flushed_, [&](const auto& entry) { return entry.first->cf_id() == cf_id; });
        continue;
      }
      for (const MemTablePtr& memtable : waiting_oldest_first(*it->second)) {
        const auto flushed = flushed_.find(memtable);
        if (flushed == flushed_.end()) break;  // an older memtable is not written yet
        if (flushed->second) {
          edits.push_back(*flushed->second);
          with_tables.insert(cf_id);
        }
        retiring.push_back(memtable);
      }
    }
    if (retiring.empty()) return {};
    // Recorded first, retired after, and readers get the new tables and lose the memtables
    // in one step: they find each entry in the memtable or in the table, never in both and
    // never in neither.
    ZUDUDOR_TRY(versions_->log_and_apply_batch(edits));
    read_views_.versions_changed(live_families(cf_ids), [&] {
      for (const MemTablePtr& memtable : retiring) {
        (void)memtables_->finish_flush_by_ptr(memtable->cf_id(), memtable);  // fails only for a dropped family
        flushed_.erase(memtable);
      }
    });
  }
  install_cv_.notify_all();
  stall_cv_.notify_all();
  for (const VersionEdit& edit : edits) {
    for (const auto& added : edit.new_files) (void)table_cache_->find_table(*added.meta);  // warm-up only
  }
  for (const std::uint32_t cf_id : with_tables) maybe_schedule_compaction(cf_id);
  cleanup_wal();
  return {};
}

std::vector<ColumnFamilyPtr> DBImpl::live_families(const std::set<std::uint32_t>& cf_ids) const {
  std::vector<ColumnFamilyPtr> families;
  for (const std::uint32_t cf_id : cf_ids) {
    if (auto cf = get_cfd(cf_id)) families.push_back(std::move(*cf));
  }
  return families;
}

bool DBImpl::writes_settled(std::uint32_t cf_id) const {
  const auto memtables = memtables_->get_cf(cf_id);
  return memtables && memtables->immutables.empty() && memtables->flushing.empty() &&
         memtables->active->entry_count() == 0;
}

bool DBImpl::compaction_due(std::uint32_t cf_id) const {
  const auto cf = get_cfd(cf_id);
  if (!cf || (*cf)->cf_type() == CfType::Graph || is_graph_cf(cf_id)) return false;
  const auto strategy = engine::version::compaction::CompactionStrategy::from_config(*config().compaction_style,
                                                                                      options());
  const engine::version::VersionPtr current = (*cf)->current();
  const auto running = versions_->running_files(cf_id);
  return strategy->needs_compaction(*current, running, {}, {}) ||
         (writes_settled(cf_id) && strategy->pick_quiet_compaction(*current, running, cf_id));
}

void DBImpl::maybe_schedule_compaction(std::uint32_t cf_id) {
  if (closing_.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire)) return;
  if (!compaction_due(cf_id)) return;
  if (const std::shared_ptr<DBImpl> db = self()) {
    bg_worker_->schedule_compaction(db, engine::background::CompactionRequest(cf_id));
  }
}

void DBImpl::cleanup_wal() {
  if (!wal_) return;
  if (const std::uint64_t min_log = memtables_->min_log_number(); min_log != 0) wal_->cleanup(min_log);
}

// ---- compaction results ----

Status DBImpl::apply_compaction_result(const engine::version::compaction::CompactionPlan& plan,
                                       const engine::version::compaction::CompactionResult& result) {
  LOG_INFO("[DB] applying compaction result cf={} upper_level={} -> lower_level={} new_files={} removed_levels={}",
           plan.cf_id, plan.upper.level, plan.lower.level, result.new_files.size(), result.removed_files.size());
  const std::uint64_t next_file = versions_->new_file_number();
  const std::uint64_t sequence = versions_->manifest_sequence();
  const auto cf = get_cfd(plan.cf_id);
  if (!cf) return fail(DBError::invalid_column_family(fmt::format("CF id {} not found", plan.cf_id)));
  // Counted before the new version is visible, so whoever sees the version sees the count.
  for (const auto& file : result.new_files) {
    if (std::find(result.trivially_moved.begin(), result.trivially_moved.end(), file->number()) ==
        result.trivially_moved.end()) {
      table_bytes_written_.fetch_add(file->file_size(), std::memory_order_relaxed);
    }
  }
  if (auto edit = result.compaction_result_to_edit(plan.cf_id, (*cf)->cf_type(), plan.output_level, next_file,
                                                   sequence)) {
    std::vector<VersionEdit> edits;
    edits.push_back(std::move(*edit));
    ZUDUDOR_TRY(versions_->log_and_apply_batch(std::move(edits)));
    {
      std::lock_guard lock(install_mutex_);
      read_views_.versions_changed({*cf});
    }
    ZUDUDOR_TRY(versions_->sync_manifest());
  }
  // The inputs stay on disk until no version or reader lists them (delete_obsolete_files).
  {
    std::lock_guard lock(obsolete_mutex_);
    for (const auto& [level, files] : result.removed_files) {
      for (const auto& file : files) {
        const bool moved = std::find(result.trivially_moved.begin(), result.trivially_moved.end(), file->number()) !=
                           result.trivially_moved.end();
        if (moved) {
          LOG_DEBUG("[DB] compaction: skipping delete of trivially-moved SST file_number={}", file->number());
        } else {
          obsolete_files_.insert(file->number());
        }
      }
    }
    obsolete_waiting_.store(!obsolete_files_.empty(), std::memory_order_release);
  }
  for (const auto& file : result.new_files) (void)table_cache_->find_table(*file);  // warm-up only
  LOG_DEBUG("[DB] compaction result applied for cf={}", plan.cf_id);
  stall_cv_.notify_all();
  return {};
}

void DBImpl::delete_obsolete_files() {
  // Cleared before the live files are read: a version released after that read queues the
  // next pass.
  obsolete_pass_queued_.store(false, std::memory_order_seq_cst);
  std::lock_guard lock(obsolete_mutex_);
  if (obsolete_files_.empty()) return;
  const std::set<std::uint64_t> live = versions_->live_sst_file_numbers();
  for (auto it = obsolete_files_.begin(); it != obsolete_files_.end();) {
    const std::uint64_t number = *it;
    if (live.contains(number)) {
      ++it;
      continue;
    }
    LOG_DEBUG("[DB] compaction: deleting obsolete SST file_number={}", number);
    table_cache_->evict(number);
    if (Status deleted = file_manager_.delete_sst(number); !deleted) {
      // Left on disk; the next open deletes it as an orphan.
      LOG_WARN("[DB] failed to delete obsolete SST file_number={}: {}", number, deleted.error().to_string());
    }
    it = obsolete_files_.erase(it);
  }
  obsolete_waiting_.store(!obsolete_files_.empty(), std::memory_order_release);
}

void DBImpl::version_released() {
  if (!obsolete_waiting_.load(std::memory_order_acquire)) return;
  if (obsolete_pass_queued_.exchange(true, std::memory_order_seq_cst)) return;
  bg_worker_->schedule_obsolete_file_deletion(weak_from_this());
}

}  // namespace zududor::db
