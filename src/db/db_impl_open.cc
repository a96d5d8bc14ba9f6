// Opening a database: options, directories, the lock, recovery of the version set, the
// memtables, the write-ahead log, the background threads; orphan cleanup; end of life.
#include <fmt/format.h>

#include <system_error>

#include "db/db_impl.h"
#include "engine/sst/block/block_cache.h"
#include "util/file_util.h"
#include "util/filter_policy.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::db {

namespace {

constexpr std::string_view kLogTarget = "zududor::db::db_impl";

using engine::version::VersionSet;

// The table cache reads filters written under this policy (bloom, 10 bits per key).
constexpr std::uint64_t kReadFilterBitsPerKey = 10;
constexpr std::uint8_t kReadFilterProbes = 6;
constexpr std::uint64_t kDefaultBlockCacheShards = 16;

std::string display(const std::filesystem::path& path) { return path.string(); }

}  // namespace

struct DBImpl::Parts {
  std::shared_ptr<const util::DbConfig> config;
  std::unique_ptr<DirectoryLock> dir_lock;
  std::shared_ptr<engine::sst::TableCache> table_cache;
  std::shared_ptr<VersionSet> versions;
  std::shared_ptr<engine::mem::MemTableSet> memtables;
  std::unique_ptr<WalRotator> wal;
  std::shared_ptr<engine::background::BackgroundWorker> bg_worker;
};

DBImpl::DBImpl(Parts parts)
    : config_(std::move(parts.config)),
      dir_lock_(std::move(parts.dir_lock)),
      table_cache_(std::move(parts.table_cache)),
      versions_(std::move(parts.versions)),
      memtables_(std::move(parts.memtables)),
      read_views_(memtables_),
      sequencer_(std::make_unique<WriteSequencer>(*versions_)),
      wal_(std::move(parts.wal)),
      bg_worker_(std::move(parts.bg_worker)),
      file_manager_(config_->sst_dir),
      write_notifier_(WriteNotifier::channel(256)) {
  engine::version::ColumnFamilyMap families;
  for (const ColumnFamilyPtr& cf : versions_->get_all_cfds()) families.emplace(cf->id(), cf);
  cf_snapshot_.store(std::make_shared<const engine::version::ColumnFamilyMap>(std::move(families)));
  read_views_.versions_changed(versions_->get_all_cfds());
}

DBImpl::~DBImpl() {
  versions_->set_release_listener({});
  if (closed_.exchange(true)) return;
  bg_worker_->shutdown();
  (void)versions_->sync_manifest();  // nothing can be done about a failure at this point
}

Result<std::shared_ptr<DBImpl>> DBImpl::open(const std::filesystem::path& path) {
  return open_internal(path, {}, std::nullopt);
}

Result<std::shared_ptr<DBImpl>> DBImpl::open_with_options(const std::filesystem::path& path,
                                                          const util::OpenOptions& options) {
  return open_internal(path, {}, options);
}

Result<std::shared_ptr<DBImpl>> DBImpl::open_with_options(const std::filesystem::path& path,
                                                          const util::OpenOptions& options,
                                                          const util::CompactionStyleConfigFile& compaction_style) {
  return open_resolved(path, {}, options, compaction_style);
}

std::uint64_t DBImpl::scan_max_file_number(const std::filesystem::path& dir, std::string_view extension) {
  return util::max_numbered_file(dir, extension);
}

Result<std::shared_ptr<DBImpl>> DBImpl::open_internal(const std::filesystem::path& path,
                                                      const engine::version::MergeOperatorMap& merge_operators,
                                                      std::optional<util::OpenOptions> options) {
  LOG_INFO("[DB] opening database at '{}'", display(path));

  // Options: the caller's as they are, else the configuration file's over the defaults. A
  // file that is present but faulty fails the open: running on the defaults instead would
  // put the data elsewhere or tune it otherwise than its operator wrote.
  util::CompactionStyleConfigFile style = util::CompactionStyleConfigFile::default_level_style();
  if (!options) {
    auto loaded = util::load_db_config(path);
    if (!loaded) {
      LOG_ERROR("[DB] cannot open '{}': {}", display(path), loaded.error().to_string());
      return fail(std::move(loaded).error());
    }
    LOG_DEBUG("[DB] loaded config from file for '{}'", display(path));
    options = loaded->to_open_options();
    style = loaded->to_compaction_config();
  }
  return open_resolved(path, merge_operators, *options, style);
}

Result<std::shared_ptr<DBImpl>> DBImpl::open_resolved(const std::filesystem::path& path,
                                                      const engine::version::MergeOperatorMap& merge_operators,
                                                      const util::OpenOptions& options,
                                                      const util::CompactionStyleConfigFile& style) {
  auto config = std::make_shared<const util::DbConfig>(util::DbConfig::from_open_options(path, style, options));
  ZUDUDOR_TRY(config->create_dirs());
  ZUDUDOR_ASSIGN_OR_RETURN(auto dir_lock, DirectoryLock::acquire(path));

  const bool exists = config->looks_like_existing_db();
  if (exists) {
    LOG_INFO("[DB] opening existing database at '{}'", display(path));
  } else if (options.create_if_missing) {
    LOG_INFO("[DB] creating new database at '{}'", display(path));
  } else {
    LOG_ERROR("[DB] database does not exist at '{}' and create_if_missing=false", display(path));
    return fail(DBError::other("DB does not exist"));
  }

  const util::Options& resolved = *config->options;
  ZUDUDOR_ASSIGN_OR_RETURN(auto block_cache,
                           engine::sst::block::DataBlockCache::create(
                               options.block_cache_capacity.value_or(resolved.block_cache_size),
                               options.block_cache_shards.value_or(kDefaultBlockCacheShards)));
  auto table_cache = std::make_shared<engine::sst::TableCache>(
      config->sst_dir, std::move(block_cache),
      std::make_shared<const util::BloomFilterPolicy>(kReadFilterBitsPerKey, kReadFilterProbes),
      resolved.max_open_files);
  ZUDUDOR_ASSIGN_OR_RETURN(auto versions,
                           VersionSet::load_with_merge_operators(*config, table_cache, merge_operators));

  // Recovery raised the file counter past every numbered file of the SST directory.
  std::uint64_t first_log_number = versions->new_file_number();

  std::unique_ptr<WalRotator> wal;
  if (!resolved.enable_write_ahead_log) {
    LOG_INFO("[DB] WAL disabled (distributed mode — Raft log is WAL)");
  } else if (auto rotator = WalRotator::open(config->wal_dir)) {
    LOG_INFO("[DB] WAL rotation enabled at {}", text::debug_path(config->wal_dir));
    wal = std::move(*rotator);
    // The memtables' log numbers name the log files holding their entries.
    first_log_number = wal->current_number();
  } else {
    LOG_WARN("[DB] failed to open WAL rotator: {}, WAL disabled", rotator.error().to_string());
  }
  const std::vector<std::uint32_t> cf_ids = versions->column_families();
  auto memtables = std::make_shared<engine::mem::MemTableSet>(versions->last_sequence(), cf_ids, first_log_number);

  auto bg_worker = std::make_shared<engine::background::BackgroundWorker>();
  try {
    bg_worker->start_with(resolved.max_background_flushes, resolved.max_background_compactions);
  } catch (const std::system_error& e) {
    return fail(DBError::other(fmt::format("cannot start the background threads: {}", e.what())));
  }

  auto db = std::make_shared<DBImpl>(Parts{std::move(config), std::move(dir_lock), std::move(table_cache),
                                           std::move(versions), std::move(memtables), std::move(wal),
                                           std::move(bg_worker)});
  ZUDUDOR_TRY(db->record_file_counter());
  db->delete_orphan_ssts();
  // Detached by close and the destructor, so it never runs on a database that is gone.
  db->versions_->set_release_listener([raw = db.get()] { raw->version_released(); });
  // The tables recovery found get the look that every flush's installation gives them: a
  // database reopened with level-0 tables and never written again is compacted all the same.
  for (const std::uint32_t cf_id : db->versions_->column_families()) db->maybe_schedule_compaction(cf_id);
  LOG_INFO("[DB] database '{}' opened successfully", display(path));
  return db;
}

Status DBImpl::record_file_counter() {
  engine::version::VersionEdit edit;
  edit.cf_id = VersionSet::kSystemCfId;
  edit.cf_type = CfType::User;
  edit.next_file = versions_->new_file_number();
  std::vector<engine::version::VersionEdit> edits;
  edits.push_back(std::move(edit));
  return versions_->log_and_apply_batch(std::move(edits));
}

void DBImpl::delete_orphan_ssts() {
  const std::set<std::uint64_t> live = versions_->live_sst_file_numbers();
  std::uint64_t deleted = 0;
  std::uint64_t freed = 0;
  for (const engine::version::SstDirectoryEntry& orphan : versions_->obsolete_at_open()) {
    // Recovery found no version listing it and nothing has run since; a listed number here
    // would be a mistake that costs data, so it is checked once more.
    if (!orphan.pending && live.contains(orphan.number)) continue;
    const std::filesystem::path path = config_->sst_dir / orphan.name;
    std::error_code size_ec;
    const std::uint64_t size = std::filesystem::file_size(path, size_ec);
    std::error_code remove_ec;
    if (std::filesystem::remove(path, remove_ec); remove_ec) {
      LOG_WARN("[DB] failed to delete orphan SST {}: {}", text::debug_path(path), remove_ec.message());
      continue;
    }
    ++deleted;
    freed += size_ec ? 0 : size;
    LOG_INFO("[DB] deleted orphan SST {} ({} bytes)", text::debug_path(path), size_ec ? 0 : size);
  }
  if (deleted > 0) LOG_INFO("[DB] orphan SST cleanup: deleted {} files, freed {} bytes", deleted, freed);
}

}  // namespace zududor::db
