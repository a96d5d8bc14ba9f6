// ZududOR's DBImpl behind the adapter, writing to the user column family.
//
// DBImpl has no manual compaction. A workload that reads a fully compacted database opens it
// with a level-0 trigger of 1 and a level-1 target large enough for the whole data set, so
// every flush merges level 0 into level 1 and the data ends up in one sorted run, as a manual
// compaction leaves it in the other engines; compact_all then flushes and waits for that.
// Reopened to be read, such a database keeps the large level-1 target (and the usual
// trigger), so the run stays where it is.
#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "bench/db_bench/engine.h"
#include "db/db_impl.h"
#include "engine/version/version_set.h"

namespace db_bench {
namespace {

using zududor::db::DBImpl;

constexpr std::uint32_t kCf = zududor::engine::version::VersionSet::kUserCfId;

zududor::util::CompressionType compression_of(Compression compression) {
  switch (compression) {
    case Compression::None: return zududor::util::CompressionType::NoCompression;
    case Compression::Snappy: return zududor::util::CompressionType::SnappyCompression;
    case Compression::Lz4: return zududor::util::CompressionType::Lz4Compression;
  }
  return zududor::util::CompressionType::NoCompression;
}

template <class T>
T check(zududor::Result<T> result, std::string_view what) {
  if (!result) {
    fmt::print(stderr, "zududor: {} failed: {}\n", what, result.error().to_string());
    std::abort();
  }
  return std::move(*result);
}

void check(const zududor::Status& status, std::string_view what) {
  if (!status) {
    fmt::print(stderr, "zududor: {} failed: {}\n", what, status.error().to_string());
    std::abort();
  }
}

class ZududorEngine final : public Engine {
 public:
  explicit ZududorEngine(const OpenSettings& settings) {
    zududor::util::OpenOptions options;
    options.enable_write_ahead_log = false;
    options.write_sync = false;
    options.write_buffer_size = kMemtableBytes;
    options.block_cache_capacity = kBlockCacheBytes;
    options.block_cache_shards = kBlockCacheShards;
    options.max_background_flushes = kFlushThreads;
    options.max_background_compactions = kCompactionThreads;
    options.level0_file_num_compaction_trigger = settings.compacts_fully ? 1 : kLevel0Trigger;
    for (zududor::util::ColumnFamilyOptions* cf : {&options.system_cf, &options.user_cf}) {
      cf->filter_policy = std::make_shared<zududor::util::BloomFilterPolicy>(kBloomBitsPerKey, 6);
      cf->block_size = kBlockBytes;
      cf->compression = compression_of(settings.compression);
      cf->target_file_size = kTargetFileBytes;
    }
    zududor::util::CompactionStyleConfigFile style = zududor::util::CompactionStyleConfigFile::default_level_style();
    if (settings.compacts_fully || settings.keeps_one_run) {
      style.style = zududor::util::CompactionStyleConfigFile::Level{{std::numeric_limits<std::uint64_t>::max() / 2}};
    }
    db_ = check(DBImpl::open_with_options(settings.dir, options, style), "open");
  }
  ~ZududorEngine() override { close(); }

  void put(std::string_view key, std::string_view value) override { check(db_->put(kCf, key, value), "put"); }

  bool get(std::string_view key, std::string& value) override {
    std::optional<std::string> found = check(db_->get(kCf, key), "get");
    if (!found) return false;
    value = std::move(*found);
    return true;
  }

  std::size_t seek_and_next(std::string_view key, std::size_t count) override {
    return check(db_->scan(kCf, "", key, static_cast<std::uint32_t>(count)), "scan").entries.size();
  }

  void flush() override { check(db_->flush(kCf), "flush"); }

  void compact_all() override {
    flush();
    wait_until_idle();
  }

  std::chrono::steady_clock::time_point wait_until_idle() override {
    for (;;) {
      const auto memtables = db_->memtables()->get_cf(kCf);
      const bool flushing = memtables && (!memtables->immutables.empty() || !memtables->flushing.empty());
      // Replaced tables are deleted just after their compaction ends; the other engines delete
      // them before they report the compaction finished, so the size on disk is read after that.
      if (!flushing && db_->version_set()->running_files(kCf).empty() && !db_->compaction_due(kCf) &&
          !db_->obsolete_files_waiting()) {
        return std::chrono::steady_clock::now();
      }
      poll_pause();
    }
  }

  std::uint64_t table_bytes_written() override { return db_->table_bytes_written(); }

  std::uint64_t table_files() override { return check(db_->current_version(kCf), "version")->total_files(); }

  void close() override {
    if (db_) db_->close();
    db_.reset();
  }

 private:
  std::shared_ptr<DBImpl> db_;
};

}  // namespace

EngineKind zududor_engine() {
  return {"zududor", "exact (sizes of the tables its flushes and compactions wrote)",
          [](const OpenSettings& settings) { return std::make_unique<ZududorEngine>(settings); }};
}

}  // namespace db_bench
