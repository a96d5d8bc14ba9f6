/*
 * Changes a database's column families and file lists so that a crash can be replayed: the
 * manifest record comes first, the change in memory second. Families enter and leave through
 * insert_cf and remove_cf, while file changes pass through log_and_apply_batch, which builds new
 * versions and hands them to install_locked. There each version is wrapped so that its release can
 * be noticed, on which live_sst_file_numbers and the release listener depend. A compaction holds
 * its inputs from try_register_compaction until finish_compaction. The listener has a mutex of its
 * own, because versions are also released on threads that do not hold mutex_.
 */
#include "engine/version/version_set.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/mem/internal_key.h"
#include "engine/version/compaction/key_bounds.h"
#include "util/file_util.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::version {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::version::version_set";

// Atomic maximum. A failed exchange reloads `current`, so the loop ends either with `value` stored
// or with a value at least as large found there. With the counter at 7, a value of 5 changes
// nothing and 9 makes it 9, even if another thread raises it to 8 in between.
void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load(std::memory_order_acquire);
  while (current < value && !counter.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
}

// Linear scan by file number. `level` must be below kNumLevels, which try_register_compaction
// checks before it calls this.
bool level_holds(const Version& version, std::uint32_t level, std::uint64_t number) {
  const auto& files = version.files(level);
  return std::any_of(files.begin(), files.end(), [&](const FileMetaPtr& f) { return f->number() == number; });
}

}  // namespace

// The release listener, kept alive by every tracked version, which may outlive the set.
struct VersionSet::ReleaseHook {
  std::mutex mutex;
  std::function<void()> listener;  // guarded by mutex

  // The listener runs with the mutex held, so that replacing it waits for a call in progress. A
  // listener that called set_release_listener itself would therefore deadlock.
  void released() {
    std::lock_guard lock(mutex);
    if (listener) listener();
  }
};

// Both sequence counters start equal. Afterwards reserve_sequences moves last_sequence_ ahead, and
// manifest_sequence_ follows when an edit with a last_seq is applied.
VersionSet::VersionSet(State state)
    : config_(std::move(state.config)),
      table_cache_(std::move(state.table_cache)),
      snapshots_(std::make_shared<SnapshotManager>()),
      next_file_number_(state.next_file),
      last_sequence_(state.last_sequence),
      manifest_sequence_(state.last_sequence),
      min_log_number_(state.min_log),
      manifest_(std::move(state.manifest)),
      column_families_(std::move(state.column_families)),
      next_cf_id_(state.next_cf_id),
      release_hook_(std::make_shared<ReleaseHook>()),
      obsolete_at_open_(std::move(state.obsolete_at_open)) {
  // Installs each recovered version again, this time wrapped, so that it is tracked like later
  // ones. No lock is needed, as no other thread can know the object yet.
  for (const auto& [id, cf] : column_families_) install_locked(*cf, cf->current());
}

void VersionSet::raise_next_file_number(std::uint64_t number) { raise_to(next_file_number_, number); }

// --- Column families -----------------------------------------------------------------------

std::uint32_t VersionSet::alloc_cf_id() {
  std::lock_guard lock(mutex_);
  // The counter holds the next free id, unlike next_file_number_, which holds the last number
  // handed out.
  return next_cf_id_++;
}

// The returned pointer shares ownership, so the family stays usable for the caller even if
// remove_cf unregisters it meanwhile.
ColumnFamilyPtr VersionSet::get_cfd(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = column_families_.find(id);
  return it == column_families_.end() ? nullptr : it->second;
}

Result<ColumnFamilyPtr> VersionSet::column_family_by_id(std::uint32_t id) const {
  if (ColumnFamilyPtr cf = get_cfd(id)) return cf;
  return fail(DBError::invalid_column_family(fmt::format("CF id {} not found", id)));
}

std::vector<ColumnFamilyPtr> VersionSet::get_all_cfds() const {
  std::lock_guard lock(mutex_);
  std::vector<ColumnFamilyPtr> all;
  all.reserve(column_families_.size());
  for (const auto& [id, cf] : column_families_) all.push_back(cf);
  return all;
}

std::vector<std::uint32_t> VersionSet::column_families() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> ids;
  ids.reserve(column_families_.size());
  for (const auto& [id, cf] : column_families_) ids.push_back(id);
  return ids;
}

Status VersionSet::insert_cf(ColumnFamilyPtr cf, ColumnFamilyPublisher& publisher) {
  LOG_INFO("[VersionSet] inserting CF id={} name='{}'", cf->id(), cf->name());
  std::lock_guard lock(mutex_);
  if (column_families_.contains(cf->id())) {
    LOG_WARN("[VersionSet] CF id={} already exists", cf->id());
    return fail(DBError::column_family_exists(fmt::format("ColumnFamilyId {} already exists", cf->id())));
  }
  VersionEdit edit;
  edit.cf_id = cf->id();
  edit.cf_type = cf->cf_type();
  edit.is_cf_add = true;
  edit.cf_name = cf->name();
  // The record is written under the same lock as the registration, so a file edit for this family,
  // which needs it registered, comes after its add in the manifest.
  ZUDUDOR_TRY(manifest_.add_record(edit));
  // An id handed out elsewhere than alloc_cf_id must not come back from it later.
  next_cf_id_ = std::max(next_cf_id_, cf->id() + 1);
  // Must come before the emplace, which moves `cf` away, and before publishing, so that readers of
  // the new map find a tracked version.
  install_locked(*cf, cf->current());
  column_families_.emplace(cf->id(), std::move(cf));
  publisher.publish_cf_snapshot(column_families_);
  return {};
}

Result<ColumnFamilyPtr> VersionSet::remove_cf(std::uint32_t id, ColumnFamilyPublisher& publisher) {
  LOG_INFO("[VersionSet] removing CF id={}", id);
  std::lock_guard lock(mutex_);
  const auto it = column_families_.find(id);
  if (it == column_families_.end()) {
    LOG_WARN("[VersionSet] CF id={} not found for removal", id);
    return fail(DBError::unknown_column_family(fmt::format("ColumnFamilyId {} not found", id)));
  }
  VersionEdit edit;
  edit.cf_id = id;
  edit.cf_type = mem::CfType::User;  // the type of a drop is not interpreted
  edit.is_cf_drop = true;
  ZUDUDOR_TRY(manifest_.add_record(edit));
  // Taken out of the map first, because erase destroys the entry and could drop the last reference
  // to the family.
  ColumnFamilyPtr removed = std::move(it->second);
  column_families_.erase(it);
  publisher.publish_cf_snapshot(column_families_);
  return removed;
}

// --- Versions and the manifest -------------------------------------------------------------

void VersionSet::install_locked(ColumnFamilyData& cf, VersionPtr version) {
  // Every reference handed out from here on shares one count, whose end destroys the version
  // and then tells the listener: by then no weak reference of installed_ can lock it.
  const Version* raw = version.get();
  // The deleter ignores its argument and destroys the version by dropping `held`. The explicit
  // reset matters: the deleter may live on as long as a weak reference in installed_ does, and
  // would keep the version with it. `hook` is shared because a reader may release the version
  // after the set is gone.
  VersionPtr tracked(raw, [held = std::move(version), hook = release_hook_](const Version*) mutable {
    held.reset();
    hook->released();
  });
  // Pruning at each install keeps the list near the number of versions still alive.
  std::erase_if(installed_, [](const std::weak_ptr<const Version>& v) { return v.expired(); });
  installed_.push_back(tracked);
  // If nobody else holds the replaced version, it can be released right here, and the listener
  // then runs with mutex_ held.
  cf.install_version(std::move(tracked));
}

void VersionSet::set_release_listener(std::function<void()> listener) {
  std::lock_guard lock(release_hook_->mutex);
  release_hook_->listener = std::move(listener);
}

// The mutex is held from the first check to the last install, so a family cannot be dropped
// between the check and its record. `logged` points into `edits`, which must not grow or shrink
// meanwhile.
Status VersionSet::log_and_apply_batch(std::vector<VersionEdit> edits) {
  if (edits.empty()) return {};
  std::lock_guard lock(mutex_);
  if (unpublished_) return fail(*unpublished_);
  std::vector<VersionEdit*> logged;
  bool adds_files = false;
  for (VersionEdit& edit : edits) {
    LOG_DEBUG("[VersionSet] log_and_apply cf={} is_cf_add={} is_cf_drop={} add_files={} del_files={}", edit.cf_id,
              edit.is_cf_add, edit.is_cf_drop, edit.new_files.size(), edit.deleted_files.size());
    // Only file changes need a registered family. An edit that carries just counters, such as
    // min_log, is logged and applied whatever its cf_id. An edit left out here loses its counters
    // too.
    if (edit.changes_files() && !column_families_.contains(edit.cf_id)) {
      LOG_WARN("[VersionSet] leaving out file changes for unregistered CF id={} (dropped meanwhile)", edit.cf_id);
      continue;
    }
    if (!edit.new_files.empty()) {
      adds_files = true;
      if (!edit.last_seq) edit.last_seq = last_sequence();
    }
    logged.push_back(&edit);
  }
  // A batch whose edits were all left out succeeds without touching the manifest.
  if (logged.empty()) return {};
  // The new files were synced by their builders; their names must be durable as well before
  // any record that points at them can reach the disk.
  if (adds_files) ZUDUDOR_TRY(util::sync_dir(config_->sst_dir));
  for (const VersionEdit* edit : logged) ZUDUDOR_TRY(manifest_.append(*edit));
  // The point of no return: once this succeeds, a reopen replays the edits, whatever happens
  // below.
  ZUDUDOR_TRY(manifest_.sync());
  for (const VersionEdit* edit : logged) {
    for (const NewFileEntry& added : edit->new_files) {
      // Renaming only after the sync means that a crash in between leaves a recorded file under
      // its pending name, which recovery can finish, and not a table under its final name that no
      // record lists, which recovery refuses.
      if (Status published = publish_pending_file(config_->sst_dir, *added.meta); !published) {
        LOG_ERROR("[VersionSet] recorded SST file {} cannot be renamed into place: {}; no further file changes "
                  "until the database is reopened",
                  added.meta->file_name(), published.error().to_string());
        unpublished_ = published.error();
        return published;
      }
    }
  }
  for (const VersionEdit* edit : logged) {
    if (const auto it = column_families_.find(edit->cf_id); it != column_families_.end()) {
      // current() is read anew for each edit, so edits of one family build on each other: if the
      // first adds file 12 and the second deletes it, the second starts from a version that lists
      // 12.
      install_locked(*it->second, Version::apply_edit(*it->second->current(), *edit));
    }
    if (edit->next_file) raise_to(next_file_number_, *edit->next_file);
    if (edit->last_seq) raise_to(manifest_sequence_, *edit->last_seq);
    // Edits need not carry rising values: min_log 9 followed by 7 leaves the counter at 9.
    if (edit->min_log) raise_to(min_log_number_, *edit->min_log);
  }
  return {};
}

// `path` serves the log line only; the edit identifies the table by its number.
VersionEdit VersionSet::build_install_edit(std::uint32_t cf_id, mem::CfType cf_type, std::uint64_t file_number,
                                           const std::filesystem::path& path, std::uint64_t num_entries,
                                           std::uint64_t file_size, std::string smallest, std::string largest,
                                           std::optional<std::uint64_t> min_log) {
  LOG_INFO("[VersionSet] building SST install edit cf={} file_number={} path={}", cf_id, file_number,
           text::debug_path(path));
  VersionEdit edit;
  edit.cf_id = cf_id;
  edit.cf_type = cf_type;
  edit.add_file(0, file_number, file_size, num_entries, std::move(smallest), std::move(largest));
  edit.min_log = min_log;
  return edit;
}

Status VersionSet::install_table_with_min_log(std::uint32_t cf_id, mem::CfType cf_type, std::uint64_t file_number,
                                              const std::filesystem::path& path, std::uint64_t num_entries,
                                              std::uint64_t file_size, std::string smallest, std::string largest,
                                              std::optional<std::uint64_t> min_log) {
  std::vector<VersionEdit> edits;
  edits.push_back(build_install_edit(cf_id, cf_type, file_number, path, num_entries, file_size, std::move(smallest),
                                     std::move(largest), min_log));
  return log_and_apply_batch(std::move(edits));
}

Status VersionSet::sync_manifest() {
  std::lock_guard lock(mutex_);
  return manifest_.sync();
}

std::set<std::uint64_t> VersionSet::live_sst_file_numbers() const {
  std::lock_guard lock(mutex_);
  std::set<std::uint64_t> live;
  const auto add_version = [&live](const Version& version) {
    for (std::uint32_t level = 0; level < kNumLevels; ++level) {
      for (const FileMetaPtr& file : version.files(level)) live.insert(file->number());
    }
  };
  for (const auto& [id, cf] : column_families_) add_version(*cf->current());
  for (const auto& weak : installed_) {
    // The lock keeps the version alive while it is read. If the last other reference goes away
    // meanwhile, the version is released at the end of this step and the listener runs under
    // mutex_.
    if (VersionPtr version = weak.lock()) add_version(*version);
  }
  // Inputs stay live until finish_compaction, even when no version lists them any more.
  for (const RunningCompaction& running : running_) live.insert(running.input_files.begin(), running.input_files.end());
  return live;
}

// --- Compactions ---------------------------------------------------------------------------

bool VersionSet::try_register_compaction(const compaction::CompactionPlan& plan) {
  LOG_DEBUG("[VersionSet] try_register_compaction cf={} upper_level={} lower_level={}", plan.cf_id, plan.upper.level,
            plan.lower.level);
  std::optional<compaction::PlanDetail> detail = plan.get_detail_info();
  if (!detail) return false;
  // Must precede the staleness check, which indexes the version's file lists by these levels.
  if (plan.upper.level >= kNumLevels || plan.lower.level >= kNumLevels) return false;
  std::lock_guard lock(mutex_);
  if (const auto it = column_families_.find(plan.cf_id); it != column_families_.end()) {
    const VersionPtr current = it->second->current();
    for (const compaction::LevelSelection* selection : {&plan.upper, &plan.lower}) {
      for (const FileMetaPtr& file : selection->files) {
        if (!level_holds(*current, selection->level, file->number())) {
          LOG_WARN("[VersionSet] rejecting stale compaction plan: file {} no longer in L{}", file->number(),
                   selection->level);
          return false;
        }
      }
    }
  }
  // Comparing user keys alone makes two entries of one key with different sequence numbers count
  // as the same key. The views point into `detail`, so they must not be used after its strings are
  // moved below.
  const std::string_view lo = mem::extract_user_key(detail->smallest);
  const std::string_view hi = mem::extract_user_key(detail->largest);
  for (const RunningCompaction& running : running_) {
    if (running.cf_id != plan.cf_id) continue;
    for (const std::uint64_t number : detail->file_numbers) {
      if (std::find(running.input_files.begin(), running.input_files.end(), number) != running.input_files.end()) {
        return false;
      }
    }
    // Levels play no part: with c to f running, a plan for f to k is refused even between other
    // levels, while g to k passes.
    if (compaction::user_ranges_overlap(lo, hi, mem::extract_user_key(running.smallest),
                                        mem::extract_user_key(running.largest))) {
      return false;
    }
  }
  // Set only after every check has passed, so a refused plan leaves no flags behind.
  for (const FileMetaPtr& file : plan.all_input_files()) file->set_being_compacted(true);
  running_.push_back(RunningCompaction{std::move(detail->file_numbers), std::move(detail->smallest),
                                       std::move(detail->largest), plan.upper.level, plan.lower.level, plan.cf_id});
  LOG_INFO("[VersionSet] compaction registered cf={} upper_level={} lower_level={}", plan.cf_id, plan.upper.level,
           plan.lower.level);
  return true;
}

// Meant for a plan that was registered: for a refused one it would clear flags that another
// compaction may have set on the same files.
void VersionSet::finish_compaction(const compaction::CompactionPlan& plan) {
  LOG_INFO("[VersionSet] finish_compaction cf={} upper_level={} lower_level={}", plan.cf_id, plan.upper.level,
           plan.lower.level);
  const std::vector<FileMetaPtr> inputs = plan.all_input_files();
  // Flags are cleared while the registration still blocks these files. In the reverse order, a new
  // compaction could register one of them and then have its flag cleared here.
  for (const FileMetaPtr& file : inputs) file->set_being_compacted(false);
  std::vector<std::uint64_t> numbers;
  numbers.reserve(inputs.size());
  for (const FileMetaPtr& file : inputs) numbers.push_back(file->number());
  std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const RunningCompaction& running) {
    // The vectors compare in order, so all_input_files must give the order that was registered: 4,
    // 5, 9 does not match 5, 4, 9.
    return running.cf_id == plan.cf_id && running.input_files == numbers;
  });
}

std::set<std::uint64_t> VersionSet::running_files(std::uint32_t cf_id) const {
  std::vector<RunningCompaction> running;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the set is built without holding the mutex.
    running = running_;
  }
  std::set<std::uint64_t> files;
  for (const RunningCompaction& r : running) {
    if (r.cf_id == cf_id) files.insert(r.input_files.begin(), r.input_files.end());
  }
  return files;
}

}  // namespace zududor::engine::version
