// VersionSet: the one owner of a database's column families and their versions.
//
// It keeps the registry of column families, the manifest writer, the file-number, sequence
// and log-number counters, the registry of running compactions and the snapshot registry.
// Every change of a column family's files goes through log_and_apply_batch: the edits are
// made durable in the manifest first and installed as new versions afterwards, in the order
// they were logged.
//
// Locking: one mutex serialises the manifest, the column-family registry, the running
// compactions and version installation. Versions are read without it (each column family
// publishes its current version atomically). The counters are atomics outside the mutex.
// SnapshotManager has its own mutex and never takes this one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/mem/cf_type.h"
#include "engine/sst/table_cache.h"
#include "engine/version/column_family.h"
#include "engine/version/compaction/plan.h"
#include "engine/version/manifest_writer.h"
#include "engine/version/merge_operator.h"
#include "engine/version/snapshot.h"
#include "engine/version/sst_directory.h"
#include "engine/version/version.h"
#include "engine/version/version_edit.h"
#include "error/db_error.h"
#include "util/db_config_file.h"

namespace zududor::engine::version {

// What the version set tells the database when its column families change: the database
// republishes the map that its lock-free readers use. Called under the version set's mutex;
// it must not call back into the version set.
class ColumnFamilyPublisher {
 public:
  virtual void publish_cf_snapshot(const ColumnFamilyMap& families) = 0;

 protected:
  ~ColumnFamilyPublisher() = default;
};

// A registered compaction: its input files (upper, then lower, in plan order), their key
// range (internal keys), its two levels and its column family.
struct RunningCompaction {
  std::vector<std::uint64_t> input_files;
  std::string smallest;
  std::string largest;
  std::uint32_t upper_level = 0;
  std::uint32_t lower_level = 0;
  std::uint32_t cf_id = 0;
};

class VersionSet {
 public:
  static constexpr std::uint32_t kSystemCfId = 0;
  static constexpr std::uint32_t kUserCfId = 1;
  static constexpr std::string_view kSystemCfName = "cf_system";
  static constexpr std::string_view kUserCfName = "cf_user";

  // Builds the version set of the database described by `config` (recovery): creates the
  // manifest and CURRENT of a new database, rewrites a lost CURRENT, or replays the manifest;
  // makes sure "cf_system" (id 0) and "cf_user" (id 1) exist; reopens the manifest for
  // appending. Column families get the merge operator registered under their name. The
  // sequence counters start at the largest sequence the manifest records or that the recorded
  // files' keys carry, so new writes always shadow stored ones; the file counter at least at
  // the largest file number recorded or present in the SST directory.
  //
  // The SST directory must agree with the replayed manifest (see sst_directory.h), or the
  // open fails before anything is written, cut or deleted:
  //  - Corruption when a recorded file is missing or its size differs from the record;
  //  - Corruption when a table or graph SST is on disk that no intact record lists or
  //    removed (records were lost), and when a directory without manifest holds tables;
  //  - Io when the directory cannot be listed or a file cannot be checked.
  // A recorded file still under its pending name is renamed into place.
  static Result<std::shared_ptr<VersionSet>> load_with_merge_operators(
      const util::DbConfig& config, std::shared_ptr<const sst::TableCache> table_cache,
      const MergeOperatorMap& merge_operators);

  const util::DbConfig& config() const { return *config_; }
  const std::shared_ptr<const sst::TableCache>& table_cache() const { return table_cache_; }
  const std::shared_ptr<SnapshotManager>& snapshots() const { return snapshots_; }

  // --- Counters -------------------------------------------------------------------------
  // The last file number handed out.
  std::uint64_t next_file_number() const { return next_file_number_.load(std::memory_order_acquire); }
  // Hands out a new file number (the counter, incremented).
  std::uint64_t new_file_number() { return next_file_number_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Raises the file counter to at least `number` (a file found on disk).
  void raise_next_file_number(std::uint64_t number);
  // The last sequence number handed out.
  std::uint64_t last_sequence() const { return last_sequence_.load(std::memory_order_acquire); }
  // Reserves `count` sequence numbers with one atomic add and returns the last number before
  // them: the reserved numbers are the result + 1 to the result + count.
  std::uint64_t reserve_sequences(std::uint64_t count) {
    return last_sequence_.fetch_add(count, std::memory_order_acq_rel);
  }
  // The last sequence number recorded in the manifest.
  std::uint64_t manifest_sequence() const { return manifest_sequence_.load(std::memory_order_acquire); }
  std::uint64_t min_log_number() const { return min_log_number_.load(std::memory_order_acquire); }

  // --- Column families ------------------------------------------------------------------
  // Hands out the next column-family id (never one that the manifest ever named).
  std::uint32_t alloc_cf_id();
  ColumnFamilyPtr get_cfd(std::uint32_t id) const;  // null when unknown
  // InvalidColumnFamily "CF id {} not found" when unknown.
  Result<ColumnFamilyPtr> column_family_by_id(std::uint32_t id) const;
  std::vector<ColumnFamilyPtr> get_all_cfds() const;
  std::vector<std::uint32_t> column_families() const;
  // Records the add in the manifest, registers the column family and publishes the new map.
  // ColumnFamilyExists "ColumnFamilyId {} already exists" (nothing written) for a known id;
  // a manifest failure leaves the registry unchanged.
  Status insert_cf(ColumnFamilyPtr cf, ColumnFamilyPublisher& publisher);
  // Records the drop (type byte User, whatever the family's type), unregisters the column
  // family and publishes the new map; returns it. Its files stay on disk. UnknownColumnFamily
  // "ColumnFamilyId {} not found" (nothing written) for an unknown id.
  Result<ColumnFamilyPtr> remove_cf(std::uint32_t id, ColumnFamilyPublisher& publisher);

  // --- Versions and the manifest --------------------------------------------------------
  // Logs the edits, makes them durable with one sync (after syncing the SST directory when
  // they add files, so that the files' names are durable first), gives the new files their
  // final names (publish_pending_file), then installs the edits in order: each
  // registered column family named by an edit gets apply_edit(current, edit) as its new
  // version, and the counters are raised to the edits' values (atomic maxima).
  //
  // An edit that adds files and carries no last_seq records the current last_sequence: it
  // covers every entry the new files can hold (their memtables were frozen, their inputs
  // recorded, before), so that a reopen never hands out a stored sequence number again.
  // An edit that changes the files of an unregistered column family (a flush or compaction
  // that ended after the family was dropped) is left out of the manifest and not applied:
  // the manifest stays replayable.
  //
  // Io on a manifest failure; then nothing is installed and no counter moves (records already
  // written stay in the file, and the manifest refuses further appends). Io as well when a new
  // file cannot be given its final name after its record became durable: the versions are then
  // behind the manifest, so every later call fails the same way until a reopen, whose recovery
  // finishes the renaming.
  Status log_and_apply_batch(std::vector<VersionEdit> edits);

  // The edit that records a flushed table at level 0 of a column family, with `min_log`.
  VersionEdit build_install_edit(std::uint32_t cf_id, mem::CfType cf_type, std::uint64_t file_number,
                                 const std::filesystem::path& path, std::uint64_t num_entries, std::uint64_t file_size,
                                 std::string smallest, std::string largest, std::optional<std::uint64_t> min_log);
  // build_install_edit, then log_and_apply_batch of that edit.
  Status install_table_with_min_log(std::uint32_t cf_id, mem::CfType cf_type, std::uint64_t file_number,
                                    const std::filesystem::path& path, std::uint64_t num_entries,
                                    std::uint64_t file_size, std::string smallest, std::string largest,
                                    std::optional<std::uint64_t> min_log);
  // Writes the manifest's buffered bytes and syncs them. Io on failure.
  Status sync_manifest();

  // The files recovery found obsolete in the SST directory: tables and graph SSTs that the
  // manifest removed but that are still on disk, and pending files no record lists. The
  // database deletes them once it is open.
  const std::vector<SstDirectoryEntry>& obsolete_at_open() const { return obsolete_at_open_; }

  // Every file number a reader may still open: the files of every version still alive (the
  // current ones and older ones that readers or plans hold) and the inputs of running
  // compactions. A file outside this set is safe to delete once the edit that removed it is
  // durable.
  std::set<std::uint64_t> live_sst_file_numbers() const;
  // Calls `listener` whenever a version installed since open is released for good (its last
  // reference dropped): the files only it listed may have become deletable. The call runs on
  // the releasing thread, possibly under the version set's mutex or a reader's locks, so the
  // listener must be quick, must not block, and must not call back into the version set.
  // An empty listener detaches it; once that returns, no call is running or starts.
  void set_release_listener(std::function<void()> listener);

  // --- Compactions ----------------------------------------------------------------------
  // Registers a plan unless it is empty, stale (an input no longer in its level of the
  // current version; logged), names a level past 6, or conflicts with a running compaction
  // of the same column family (a shared input file, or key ranges that share a user key).
  // On success marks every input file as being compacted.
  bool try_register_compaction(const compaction::CompactionPlan& plan);
  // Ends a registration: clears the inputs' being-compacted flags and removes the running
  // compaction with exactly the plan's input numbers. Call it whatever the outcome.
  void finish_compaction(const compaction::CompactionPlan& plan);
  // The input file numbers of the running compactions of a column family.
  std::set<std::uint64_t> running_files(std::uint32_t cf_id) const;

  // Internal: built by load_with_merge_operators.
  struct State;
  explicit VersionSet(State state);

 private:
  // Publishes `version` as the family's current one, tracked for live_sst_file_numbers and
  // the release listener.
  void install_locked(ColumnFamilyData& cf, VersionPtr version);

  std::shared_ptr<const util::DbConfig> config_;
  std::shared_ptr<const sst::TableCache> table_cache_;
  std::shared_ptr<SnapshotManager> snapshots_;
  std::atomic<std::uint64_t> next_file_number_;
  std::atomic<std::uint64_t> last_sequence_;
  std::atomic<std::uint64_t> manifest_sequence_;
  std::atomic<std::uint64_t> min_log_number_;

  mutable std::mutex mutex_;
  ManifestWriter manifest_;
  std::vector<RunningCompaction> running_;
  ColumnFamilyMap column_families_;
  std::uint32_t next_cf_id_;
  // Every version installed since open that may still be alive, for live_sst_file_numbers.
  std::vector<std::weak_ptr<const Version>> installed_;
  struct ReleaseHook;
  std::shared_ptr<ReleaseHook> release_hook_;  // shared with every tracked version
  // Set when durable records could not be followed by the renaming of their files.
  std::optional<DBError> unpublished_;

  const std::vector<SstDirectoryEntry> obsolete_at_open_;
};

// The recovered state a VersionSet starts from.
struct VersionSet::State {
  std::shared_ptr<const util::DbConfig> config;
  std::shared_ptr<const sst::TableCache> table_cache;
  ManifestWriter manifest;
  ColumnFamilyMap column_families;
  std::uint32_t next_cf_id = 0;
  std::uint64_t next_file = 1;
  std::uint64_t last_sequence = 0;
  std::uint64_t min_log = 0;
  std::vector<SstDirectoryEntry> obsolete_at_open;
};

}  // namespace zududor::engine::version
