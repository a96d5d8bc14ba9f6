// DBImpl: a database in one directory, the one implementation of DB.
//
// What it owns: the version set (column families, SST files per level, the manifest), the
// memtable set, the block and table caches, the optional write-ahead log, the flush and
// compaction threads, and the broadcast channel of write notifications. Users hold it by
// shared pointer; background work reaches it through weak references only.
//
// Its jobs are split over one source file each:
//   db_impl_open.cc       open and recovery, orphan cleanup, end of life
//   db_impl_write.cc      the write path: group commit, the uncontended path, Raft applies,
//                         write notifications
//   db_impl_admission.cc  memtable admission: freezes, level-0 slowdown and stop
//   db_impl_read.cc       get, scan, delete_by_prefix, snapshots
//   db_impl_flush.cc      flushes, their installation in age order, compaction results,
//                         obsolete files
//   db_impl_graph.cc      graph groups and the graph flush
//   db_impl_admin.cc      column families, statistics, close
//
// Visibility. Writes reserve sequence numbers and publish them, in order, once inserted
// (WriteSequencer). Every read loads its column family's read view (memtables and version
// as one, read_view.h) and then the published sequence, and sees whole batches only: every
// write completed before the read began, and none that its view does not hold.
//
// Durability. The database's own write-ahead log is never read back: what a reopen finds is
// what the manifest records, that is every memtable whose flush completed (Raft replays the
// rest for replicated databases). A flush writes and syncs its table, records it in the
// manifest (synced, after the directory), and only then retires the memtable; a flush that
// fails is retried with a growing delay until it succeeds or the database closes; files are
// deleted only once no live version or reader lists them. One directory is opened by one
// database at a time (a lock file).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/db_trait.h"
#include "db/dir_lock.h"
#include "db/file_manager.h"
#include "db/read_view.h"
#include "db/wal_rotator.h"
#include "db/write_notification.h"
#include "db/write_sequencer.h"
#include "engine/background/database.h"
#include "engine/background/worker.h"
#include "engine/mem/memtable_set.h"
#include "engine/sst/graph_sst/role_map.h"
#include "engine/sst/table_cache.h"
#include "engine/version/version_set.h"
#include "util/broadcast.h"
#include "util/db_config_file.h"
#include "util/options.h"

namespace zududor::db {

// One column family's statistics.
struct CfStats {
  std::uint32_t cf_id = 0;
  std::string cf_name;
  // Memory and entries of its active, immutable and flushing memtables.
  std::uint64_t memtable_memory_bytes = 0;
  std::uint64_t memtable_entry_count = 0;
  // Files of its current version, all levels, with their sizes and entry counts.
  std::uint64_t sst_file_count = 0;
  std::uint64_t sst_total_bytes = 0;
  std::uint64_t sst_entry_count = 0;
  CfType cf_type = CfType::User;
};

// A page of a prefix scan.
struct ScanResult {
  std::vector<std::pair<std::string, std::string>> entries;  // key order
  // The last key returned when the page is full or ended at its byte bound (pass it back to
  // continue), else empty.
  std::string next_cursor;
};

class DBImpl final : public DB,
                     public engine::background::BackgroundDatabase,
                     public engine::version::ColumnFamilyPublisher,
                     public std::enable_shared_from_this<DBImpl> {
 public:
  using WriteNotifier = util::Broadcast<WriteNotifications>;

  // Scan limits: 0 asks for kDefaultScanLimit pairs; more than kMaxScanLimit are capped.
  static constexpr std::uint32_t kDefaultScanLimit = 100;
  static constexpr std::uint32_t kMaxScanLimit = 10000;
  // delete_by_prefix commits its deletes in batches of at most this many.
  static constexpr std::size_t kDeleteBatchSize = 1000;
  // Writers wait while a column family has this many memtables waiting for a flush.
  static constexpr std::size_t kMaxPendingMemtables = 16;
  // A group commit takes at most this many queued writers.
  static constexpr std::size_t kMaxGroupSize = 256;

  // ---- open ----
  // Opens or creates the database at `path` with the options of its configuration file
  // ("config.yaml", else "config.json", else "config.ini"), or the built-in defaults when it
  // has none. A configuration file that cannot be read or fitted to the schema fails the
  // open with its Config error.
  static Result<std::shared_ptr<DBImpl>> open(const std::filesystem::path& path);
  // Opens or creates the database with exactly these options; no configuration file is read.
  static Result<std::shared_ptr<DBImpl>> open_with_options(const std::filesystem::path& path,
                                                           const util::OpenOptions& options);
  // The same with a compaction style other than the default level style.
  static Result<std::shared_ptr<DBImpl>> open_with_options(const std::filesystem::path& path,
                                                           const util::OpenOptions& options,
                                                           const util::CompactionStyleConfigFile& compaction_style);
  // The full open: column families get the merge operator registered under their name.
  static Result<std::shared_ptr<DBImpl>> open_internal(const std::filesystem::path& path,
                                                       const engine::version::MergeOperatorMap& merge_operators,
                                                       std::optional<util::OpenOptions> options);
  // The largest number among the files "{n}{extension}" of `dir`; 0 when none.
  static std::uint64_t scan_max_file_number(const std::filesystem::path& dir, std::string_view extension);

  // A database still open at its end of life stops its threads and syncs its manifest.
  ~DBImpl() override;

  // ---- DB ----
  Result<ColumnFamilyPtr> create_column_family(std::string_view name, MergeOperatorPtr merge_operator) override;
  Result<ColumnFamilyPtr> create_column_family_with_type(std::string_view name, MergeOperatorPtr merge_operator,
                                                         CfType cf_type) override;
  Status drop_column_family(std::uint32_t cf_id) override;
  Status put(std::uint32_t cf_id, std::string_view key, std::string_view value) override;
  Status put_with_ttl(std::uint32_t cf_id, std::string_view key, std::string_view value,
                      std::uint64_t expire_at) override;
  Status delete_(std::uint32_t cf_id, std::string_view key) override;
  Status delete_range(std::uint32_t cf_id, std::string_view begin, std::string_view end) override;
  Status write(engine::wal::WriteBatch batch) override;
  Status merge(std::uint32_t cf_id, std::string_view key, std::string_view operand) override;
  Result<std::optional<std::string>> get(std::uint32_t cf_id, std::string_view key) override;
  Status iterator(std::uint32_t cf_id) override;
  Status flush(std::uint32_t cf_id) override;
  Status compact_range(std::uint32_t cf_id, std::string_view begin, std::string_view end) override;
  std::uint64_t get_snapshot() override;
  void release_snapshot(std::uint64_t sequence) override;
  std::uint64_t smallest_snapshot_seq() const override;
  Status flush_memtable(const engine::mem::MemTablePtr& memtable) override;
  void register_graph_group(std::string_view name, std::span<const std::uint32_t> cf_ids) override;
  void register_graph_config(std::string_view name, const engine::sst::graph_sst::GraphFlushConfig& config) override;
  void close() override;

  // ---- writes beyond DB ----
  // Inserts a batch that Raft has replicated: no write-ahead log, no writer queue; admitted,
  // sequenced, published and notified like any write.
  Status apply_batch_no_wal(const engine::wal::WriteBatch& batch);
  // Admits a write of `weight` bytes into the column family's active memtable: throttles
  // while level 0 is backed up, freezes the memtable when the write would fill it and hands
  // it to the flush threads, and waits while too many memtables wait for a flush.
  // InvalidArgument "unknown CF" for a family the memtable set does not hold.
  Status make_room_for_cf(std::uint32_t cf_id, std::uint64_t weight);

  // ---- reads beyond DB ----
  // Up to `limit` live pairs (0 means 100, at most 10000) whose keys begin with `prefix`, in
  // key order, starting after `cursor` when it is not empty, else at the prefix. Sees the
  // memtables and every level; values are resolved as get resolves them. An unknown column
  // family is empty. The page also ends after the pair that brings its keys and values to
  // `max_bytes` or more (so that large values are not all read at once); a page that ends
  // there ends with a cursor like a full one.
  Result<ScanResult> scan(std::uint32_t cf_id, std::string_view prefix, std::string_view cursor,
                          std::uint32_t limit, std::size_t max_bytes = SIZE_MAX);
  // Deletes every live key that begins with `prefix` through the write path, in batches of
  // 1000, and returns how many it deleted. Other "delete_by_prefix: prefix must be
  // non-empty" for an empty prefix; an unknown column family gives 0.
  Result<std::uint32_t> delete_by_prefix(std::uint32_t cf_id, std::string_view prefix);
  // The sequence reads see now: every write up to it is complete.
  std::uint64_t last_sequence() const { return sequencer_->visible(); }
  // The family's published read view (memtables and version as one); UnknownColumnFamily (the
  // id) when it has none. A read loads its views first and its sequence (last_sequence, or an
  // older registered snapshot) after them (read_view.h), then walks them with DbIterator.
  Result<ReadViewPtr> read_view(std::uint32_t cf_id) const;

  // ---- column families and statistics ----
  // UnknownColumnFamily (the id) when the column family does not exist.
  Result<ColumnFamilyPtr> get_cfd(std::uint32_t cf_id) const;
  // NoMergeOperator "CF id {} does not have merge operator" when the family exists and has no
  // merge operator: its operands would be read in place of the value beneath them. An unknown
  // family passes, for the write that names it to refuse.
  Status refuse_merge_without_operator(std::uint32_t cf_id) const;
  Result<engine::version::VersionPtr> current_version(std::uint32_t cf_id) const;
  std::vector<CfStats> get_stats() const;
  // Bytes of the tables that memtable flushes and compactions have written since open (tables
  // moved to another level without being rewritten add nothing): with the bytes the user
  // wrote, the write amplification.
  std::uint64_t table_bytes_written() const { return table_bytes_written_.load(std::memory_order_relaxed); }
  // Whether the column family has a compaction to run now: a level over its trigger or
  // target, or, once every write it took is in its tables (writes_settled), the strategy's
  // quiet compaction. False for graph families and unknown ones.
  bool compaction_due(std::uint32_t cf_id) const;
  // Whether tables that installed compactions replaced are still on disk: listed by a version
  // someone holds, or waiting for the deletion pass that the release of the last such version
  // queues. False once every replaced table is deleted.
  bool obsolete_files_waiting() const { return obsolete_waiting_.load(std::memory_order_acquire); }

  // Freezes the column family's active memtable and lists it as flushing without writing it:
  // the caller hands it to flush_memtable or flush_memtables_batch.
  Result<engine::mem::MemTablePtr> freeze_for_flush(std::uint32_t cf_id);

  // Writes every memtable of every column family into SST files (graph groups into graph
  // SSTs), then closes. Errors are logged, not returned.
  void flush_and_close();

  // ---- write notifications ----
  // A receiver of the lists of notifications published from now on.
  WriteNotifier::Receiver subscribe_writes() const { return write_notifier_.subscribe(); }
  void notify_single_put(std::uint32_t cf_id, std::string_view key);
  void notify_write_batch(std::string_view body);

  // ---- components ----
  const std::filesystem::path& path() const { return config_->path; }
  const util::DbConfig& config() const { return *config_; }
  const util::Options& options() const { return *config_->options; }
  // Read-only: every change of the memtables goes through the database, which republishes
  // the read views with it.
  std::shared_ptr<const engine::mem::MemTableSet> memtables() const { return memtables_; }
  // The last background flush failure, while flushes keep failing; none once one succeeds.
  std::optional<DBError> background_error() const;

  // ---- BackgroundDatabase ----
  bool is_graph_cf(std::uint32_t cf_id) const override;
  // Writes the memtables into level-0 tables; retried while it fails (until close).
  Status flush_memtables_batch(std::vector<engine::mem::MemTablePtr> memtables) override;
  // Writes a frozen graph group into one graph SST; retried while it fails (until close).
  Status flush_graph_memtables_to_sst(std::vector<engine::mem::MemTablePtr> memtables) override;
  std::shared_ptr<engine::version::VersionSet> version_set() const override { return versions_; }
  Status apply_compaction_result(const engine::version::compaction::CompactionPlan& plan,
                                 const engine::version::compaction::CompactionResult& result) override;
  // Also queued by the release of a version while files wait for deletion.
  void delete_obsolete_files() override;
  bool writes_settled(std::uint32_t cf_id) const override;
  bool is_closed() const override { return closed_.load(std::memory_order_acquire); }

  // ---- ColumnFamilyPublisher ----
  void publish_cf_snapshot(const engine::version::ColumnFamilyMap& families) override;

  // The parts open builds; public only so that open can construct the database.
  struct Parts;
  explicit DBImpl(Parts parts);

 private:
  struct Writer;

  // ---- read path ----
  // The key's versions across the view's memtables and tables, merge operands resolved.
  static Result<std::optional<std::string>> resolve_key(const ReadView& view, std::uint64_t sequence,
                                                        std::string_view key);

  // ---- write path ----
  Status refuse_if_closed() const;
  Status commit_alone(const engine::wal::WriteBatch& batch);
  Status commit_queued(engine::wal::WriteBatch batch);
  Status lead_group(Writer& leader, std::unique_lock<std::mutex>& queue_lock);
  void release_leadership();
  // Admission for every column family of the batch, then the sequenced insert.
  Status admit_and_insert(const engine::wal::WriteBatch& batch);
  // Inserts the batch at `base`; InvalidArgument "unknown CF" (nothing inserted) when a
  // column family is missing from the memtable set.
  Status insert_batch(const engine::wal::WriteBatch& batch, std::uint64_t base);
  Status check_known_cfs(const engine::wal::WriteBatch& batch) const;

  // ---- admission ----
  // Level-0 tables of a version, graph SST records left out.
  static std::uint64_t level0_tables(const engine::version::Version& version);
  void throttle_level0(std::uint32_t cf_id);
  Status freeze_for_room(std::uint32_t cf_id, std::uint64_t weight, bool& frozen);
  // Every freeze goes through these two, inside sequencer_->freeze with its sequence `q`:
  // they republish the read views of the frozen families before any write can reach their
  // new memtables. The family's old active memtable goes to `immutables`, or straight to
  // `flushing` with `pick`; a graph group's go to `flushing`.
  Result<engine::mem::MemTablePtr> freeze_active_at(std::uint32_t cf_id, std::uint64_t q, std::uint64_t log_number,
                                                    bool pick);
  Result<std::vector<engine::mem::MemTablePtr>> freeze_graph_group_at(const std::string& group, std::uint64_t q,
                                                                      std::uint64_t log_number);

  // ---- flush ----
  // One attempt at writing `memtables` and installing whatever is ready.
  Status flush_memtables_once(const std::vector<engine::mem::MemTablePtr>& memtables);
  // Writes one memtable into a new level-0 table: the edit recording it, or none when the
  // memtable held nothing. Deletes what it wrote on failure.
  Result<std::optional<engine::version::VersionEdit>> write_level0_table(const engine::mem::MemTablePtr& memtable);
  // Records and retires, per column family, the flushed memtables that are next in age order.
  Status install_flushed(const std::set<std::uint32_t>& cf_ids);
  // Runs `attempt` until it succeeds or the database closes, waiting longer after each failure.
  Status retry_background_flush(std::string_view what, const std::function<Status()>& attempt);
  void set_background_error(std::optional<DBError> error);
  // Freezes the column family's active memtable (a graph group: the whole group) and writes
  // everything waiting, waiting until it is recorded.
  Status flush_now(std::uint32_t cf_id);
  // Writes memtables of one family that are listed as flushing and waits until they are
  // recorded; on failure hands them to the background flush, which retries them.
  Status flush_memtable_list(std::uint32_t cf_id, std::vector<engine::mem::MemTablePtr> memtables);
  // Hands memtables whose synchronous flush failed to the background flush, which retries.
  void retry_in_background(std::vector<engine::mem::MemTablePtr> memtables);
  Status wait_until_retired(std::uint32_t cf_id, const std::vector<engine::mem::MemTablePtr>& memtables);
  void maybe_schedule_compaction(std::uint32_t cf_id);
  // The column families of `cf_ids` that still exist.
  std::vector<ColumnFamilyPtr> live_families(const std::set<std::uint32_t>& cf_ids) const;
  void cleanup_wal();
  std::shared_ptr<DBImpl> self();
  // The version set's release listener: while compaction inputs wait for deletion, the end of
  // a version that may have listed them queues one deletion pass on the background threads
  // (the releasing thread may be a reader's, which must not wait for file deletions).
  void version_released();

  // ---- graph ----
  // Writes the group's memtables into one level-0 table per member and, when the graph
  // layout can hold the data, one graph SST; records them with one manifest write and retires
  // the memtables.
  Status graph_flush_once(const std::vector<engine::mem::MemTablePtr>& memtables);
  // Writes the graph SST of `roles` and returns the edit recording it under `first_cf`; none
  // when the graph layout refuses the data (logged).
  Result<std::optional<engine::version::VersionEdit>> write_graph_sst(
      std::uint32_t first_cf, const engine::sst::graph_sst::GraphFlushConfig& config,
      const engine::sst::graph_sst::GraphRoleMap& roles, std::uint64_t pairs);
  Result<std::vector<engine::mem::MemTablePtr>> freeze_graph_group(const std::string& group, std::uint64_t log_number);

  // ---- open ----
  // Opens with options and compaction style already chosen.
  static Result<std::shared_ptr<DBImpl>> open_resolved(const std::filesystem::path& path,
                                                       const engine::version::MergeOperatorMap& merge_operators,
                                                       const util::OpenOptions& options,
                                                       const util::CompactionStyleConfigFile& style);
  Status record_file_counter();
  void delete_orphan_ssts();

  std::shared_ptr<const util::DbConfig> config_;
  std::unique_ptr<DirectoryLock> dir_lock_;  // released at close
  std::mutex dir_lock_mutex_;
  std::shared_ptr<engine::sst::TableCache> table_cache_;
  std::shared_ptr<engine::version::VersionSet> versions_;
  std::shared_ptr<engine::mem::MemTableSet> memtables_;
  // Republished by every freeze (inside the sequencer's freeze) and every version change
  // (under install_mutex_).
  ReadViews read_views_;
  std::unique_ptr<WriteSequencer> sequencer_;
  std::unique_ptr<WalRotator> wal_;
  std::shared_ptr<engine::background::BackgroundWorker> bg_worker_;
  FileManager file_manager_;
  WriteNotifier::Sender write_notifier_;
  std::atomic<std::shared_ptr<const engine::version::ColumnFamilyMap>> cf_snapshot_;

  // Group commit.
  std::mutex queue_mutex_;
  std::deque<std::shared_ptr<Writer>> write_queue_;  // guarded by queue_mutex_
  std::atomic<std::uint64_t> pending_writers_{0};
  std::atomic<bool> write_leader_{false};

  // Column-family creation and drop, one at a time (so names stay unique).
  std::mutex admin_mutex_;

  std::mutex graph_configs_mutex_;
  // Held through each graph flush (graph_flush_once), so that they record in age order.
  std::mutex graph_flush_mutex_;
  std::unordered_map<std::string, engine::sst::graph_sst::GraphFlushConfig> graph_configs_;  // guarded

  // Writers stalled on level 0 or on pending flushes; notified by installations.
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;

  // Flushed memtables waiting for their turn to be recorded (older memtables first), the
  // background error, and the waits of synchronous flushes and retries. Held from recording
  // flushed tables to retiring their memtables, and by every republication of read views
  // after a version change, so that none reads the versions in between.
  mutable std::mutex install_mutex_;
  std::condition_variable install_cv_;
  std::map<engine::mem::MemTablePtr, std::optional<engine::version::VersionEdit>> flushed_;  // guarded
  std::optional<DBError> background_error_;                                                 // guarded

  // Files removed by installed compactions, deleted once no live version lists them.
  std::mutex obsolete_mutex_;
  std::set<std::uint64_t> obsolete_files_;  // guarded by obsolete_mutex_
  // Whether obsolete_files_ holds any, readable without the lock.
  std::atomic<bool> obsolete_waiting_{false};
  // A deletion pass is queued and has not started yet: releases add no other.
  std::atomic<bool> obsolete_pass_queued_{false};

  std::atomic<std::uint64_t> table_bytes_written_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace zududor::db
