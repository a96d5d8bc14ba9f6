// Column families, statistics, and the end of a database's life.
#include <fmt/format.h>

#include <set>

#include "db/db_impl.h"
#include "util/logging/logging.h"

namespace zududor::db {

namespace {

constexpr std::string_view kLogTarget = "zududor::db::db_impl";

using engine::mem::MemTablePtr;

std::string_view cf_type_name(CfType type) {
  switch (type) {
    case CfType::System: return "System";
    case CfType::User: return "User";
    case CfType::Graph: return "Graph";
  }
  // Reached only by a value that matches no case above; the log then shows it as "User".
  return "User";
}

}  // namespace

// ---- column families ----

Result<ColumnFamilyPtr> DBImpl::create_column_family(std::string_view name, MergeOperatorPtr merge_operator) {
  return create_column_family_with_type(name, std::move(merge_operator), CfType::User);
}

Result<ColumnFamilyPtr> DBImpl::create_column_family_with_type(std::string_view name, MergeOperatorPtr merge_operator,
                                                               CfType cf_type) {
  std::lock_guard lock(admin_mutex_);  // the name test and the insertion as one step
  for (const ColumnFamilyPtr& existing : versions_->get_all_cfds()) {
    if (existing->name() == name) {
      LOG_WARN("[DB] create_column_family: CF '{}' already exists", name);
      return fail(DBError::column_family_exists(std::string(name)));
    }
  }
  // Taken only after the name test, so a duplicate name uses up no id.
  const std::uint32_t id = versions_->alloc_cf_id();
  LOG_INFO("[DB] creating column family '{}' with id={} type={}", name, id, cf_type_name(cf_type));
  ColumnFamilyPtr cf = engine::version::ColumnFamilyData::create(id, cf_type, std::string(name),
                                                                 versions_->table_cache(), std::move(merge_operator));
  // A failure here returns before the memtables and the read views learn of the id, so neither has
  // to be undone.
  ZUDUDOR_TRY(versions_->insert_cf(cf, *this));
  memtables_->insert_cf(id, versions_->manifest_sequence());
  {
    // Taken inside admin_mutex_, as in drop_column_family; keep that order. Flush installs and
    // compaction results also change the read views under install_mutex_, so these updates happen
    // one at a time.
    std::lock_guard install_lock(install_mutex_);
    read_views_.versions_changed({cf});
  }
  LOG_DEBUG("[DB] column family '{}' (id={}) created successfully", name, id);
  return cf;
}

Status DBImpl::drop_column_family(std::uint32_t cf_id) {
  std::lock_guard lock(admin_mutex_);
  LOG_INFO("[DB] dropping column family id={}", cf_id);
  // When the removal fails, the memtables and read views stay as they were and the family remains
  // usable.
  ZUDUDOR_TRY(versions_->remove_cf(cf_id, *this));
  memtables_->delete_cf(cf_id);
  read_views_.remove(cf_id);
  {
    // Tables written for its memtables are never recorded now (the next open deletes them).
    std::lock_guard install_lock(install_mutex_);
    // A flush still running may add an entry after this. install_flushed then finds no memtables
    // for the family and erases the entry, which works because delete_cf has already run.
    std::erase_if(flushed_, [&](const auto& entry) { return entry.first->cf_id() == cf_id; });
  }
  // Wakes wait_until_retired, which reports success once the family's memtables are gone.
  install_cv_.notify_all();
  LOG_DEBUG("[DB] column family id={} dropped", cf_id);
  return {};
}

Result<ColumnFamilyPtr> DBImpl::get_cfd(std::uint32_t cf_id) const {
  const auto families = cf_snapshot_.load();
  const auto it = families->find(cf_id);
  if (it == families->end()) return fail(DBError::unknown_column_family(std::to_string(cf_id)));
  return it->second;
}

// An unknown id passes with OK; only a family that exists and lacks an operator is refused here.
Status DBImpl::refuse_merge_without_operator(std::uint32_t cf_id) const {
  const auto cf = get_cfd(cf_id);
  if (cf && !(*cf)->merge_operator()) {
    return fail(DBError::no_merge_operator(fmt::format("CF id {} does not have merge operator", cf_id)));
  }
  return {};
}

Result<engine::version::VersionPtr> DBImpl::current_version(std::uint32_t cf_id) const {
  ZUDUDOR_ASSIGN_OR_RETURN(const ColumnFamilyPtr cf, get_cfd(cf_id));
  return cf->current();
}

std::vector<CfStats> DBImpl::get_stats() const {
  const auto families = cf_snapshot_.load();
  // Loaded separately from the families, so a family being created or dropped may be missing here;
  // its memtable figures then keep their defaults.
  const auto memtables = memtables_->view();
  std::vector<CfStats> all;
  all.reserve(families->size());
  for (const auto& [id, cf] : *families) {
    CfStats stats;
    stats.cf_id = id;
    stats.cf_name = cf->name();
    stats.cf_type = cf->cf_type();
    if (const auto it = memtables->find(id); it != memtables->end()) {
      it->second->visit_newest_first([&](const engine::mem::SkipListMemTable& memtable) {
        stats.memtable_memory_bytes += memtable.approximate_memory_usage();
        stats.memtable_entry_count += memtable.entry_count();
        return false;
      });
    }
    const engine::version::VersionPtr version = cf->current();
    for (std::uint32_t level = 0; level < engine::version::kNumLevels; ++level) {
      for (const auto& file : version->files(level)) {
        ++stats.sst_file_count;
        stats.sst_total_bytes += file->file_size();
        // Entries are summed per table, so a key stored in two tables counts twice. The totals are
        // not numbers of distinct keys.
        stats.sst_entry_count += file->num_entries();
      }
    }
    all.push_back(std::move(stats));
  }
  return all;
}

Status DBImpl::compact_range(std::uint32_t, std::string_view, std::string_view) {
  return fail(DBError::other("compact_range is not supported"));
}

// ---- closing ----

void DBImpl::close() {
  // Only the first caller does the work. A second one returns at once, perhaps before the first
  // has finished.
  if (closed_.exchange(true)) return;
  LOG_INFO("[DB] closing database");
  versions_->set_release_listener({});
  {
    // wait_until_retired tests closed_ while holding this mutex. Taking it after the flag is set
    // means a waiter has either seen the flag or is already asleep and gets the notification.
    std::lock_guard lock(install_mutex_);  // so that no waiter misses the news
  }
  install_cv_.notify_all();
  // Stalled writers sleep under stall_mutex_ instead, for at most 10 ms at a time, and then test
  // closed_ again.
  stall_cv_.notify_all();
  bg_worker_->shutdown();
  (void)versions_->sync_manifest();
  if (wal_) (void)wal_->current()->flush();
  // The directory lock goes last, after the manifest and log have been written out.
  std::lock_guard lock(dir_lock_mutex_);
  dir_lock_.reset();
}

void DBImpl::flush_and_close() {
  if (closed_.load(std::memory_order_acquire)) return;
  // From here failed flushes are no longer retried and no new compactions are scheduled.
  closing_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(install_mutex_);  // background retries stop waiting
  }
  install_cv_.notify_all();

  const auto report = [](const DBError& error) {
    LOG_ERROR("[DB] flush before close failed: {}", error.debug());
  };
  // Keeps the first failure only. Later steps still run, so one failing family does not keep the
  // others from being written.
  std::optional<DBError> failure;

  // Freeze every active memtable that holds data; a graph group freezes as a whole.
  std::set<std::string> groups;
  const auto active = memtables_->view();
  for (const auto& [cf_id, cf] : *active) {
    if (auto group = memtables_->graph_group_for_cf(cf_id)) {
      // One member with data is enough to freeze the group, and the set makes that happen once
      // however many members hold data.
      if (cf->active->entry_count() > 0) groups.insert(std::move(*group));
      continue;
    }
    if (cf->active->entry_count() == 0) continue;
    LOG_INFO("[DB] close: flushing active memtable cf={}", cf_id);
    const std::uint32_t id = cf_id;
    // With pick=false the memtable is only frozen and left waiting; the loop after the worker's
    // shutdown picks it.
    auto frozen = sequencer_->freeze([&](std::uint64_t q) { return freeze_active_at(id, q, 0, /*pick=*/false); });
    if (!frozen && !failure) failure = std::move(frozen).error();
  }
  for (const std::string& group : groups) {
    if (auto frozen = freeze_graph_group(group, 0); !frozen && !failure) failure = std::move(frozen).error();
  }

  // Flushes already queued finish first; after that nothing else flushes, and whatever waits
  // (the memtables just frozen, and any that a failed flush left behind) is written here.
  bg_worker_->shutdown();
  std::vector<MemTablePtr> ordinary;
  std::map<std::string, std::vector<MemTablePtr>> graph;
  const auto frozen = memtables_->view();
  for (const auto& [cf_id, cf] : *frozen) {
    if (auto group = memtables_->graph_group_for_cf(cf_id)) {
      auto& members = graph[*group];
      members.insert(members.end(), cf->flushing.begin(), cf->flushing.end());
      continue;
    }
    // The returned pointers are dropped on purpose: picking lists each memtable as flushing, and
    // the lists are read below. Using only the returned ones would miss memtables that a failed
    // flush had already picked.
    while (memtables_->pick_flush_candidate(cf_id)) {
    }
  }
  // A fresh view, because the previous one was taken before the picks.
  const auto picked = memtables_->view();
  for (const auto& [cf_id, cf] : *picked) {
    if (!memtables_->graph_group_for_cf(cf_id)) ordinary.insert(ordinary.end(), cf->flushing.begin(), cf->flushing.end());
  }
  // Tables that an earlier attempt wrote but could not record are not written again, only
  // installed.
  if (Status flushed = flush_memtables_once(ordinary); !flushed && !failure) failure = std::move(flushed).error();
  for (const auto& [group, memtables] : graph) {
    if (Status flushed = graph_flush_once(memtables); !flushed && !failure) failure = std::move(flushed).error();
  }

  // The caller gets no status; a failure shows only in the log, and the database closes either
  // way.
  if (failure) {
    report(*failure);
  } else {
    closing_.store(false, std::memory_order_release);
    (void)versions_->sync_manifest();
  }
  // Stops the worker a second time, so its shutdown must tolerate repeated calls.
  close();
}

}  // namespace zududor::db
