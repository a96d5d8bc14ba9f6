// RocksDB behind the adapter: writes with the write-ahead log disabled, a block-based table
// with a full Bloom filter, and the thread pools sized like ZududOR's.
//
// This file is compiled twice: into db_bench against Debian's librocksdb (engine "rocksdb"),
// and, with DB_BENCH_ROCKSDB_PLUGIN defined, into a plugin linked against the release build of
// the same source that bench/build-rocksdb-release makes (engine "rocksdb-rel"). The plugin
// keeps its RocksDB to itself (hidden symbols) and exports one C function that opens an
// engine, so both builds run side by side in one process.
#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>

#include <cstdlib>

#include "bench/db_bench/engine.h"

namespace db_bench {
namespace {

rocksdb::CompressionType compression_of(Compression compression) {
  switch (compression) {
    case Compression::None: return rocksdb::kNoCompression;
    case Compression::Snappy: return rocksdb::kSnappyCompression;
    case Compression::Lz4: return rocksdb::kLZ4Compression;
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can still
  // warn when a new enumerator is not handled.
  return rocksdb::kNoCompression;
}

// Aborting ends the child process the run lives in; the parent sees the abnormal exit and stops
// the whole benchmark.
void check(const rocksdb::Status& status, std::string_view what) {
  if (!status.ok()) {
    fmt::print(stderr, "rocksdb: {} failed: {}\n", what, status.ToString());
    std::abort();
  }
}

// Owns one open database from construction until close(). Apart from close() and
// table_bytes_written(), the methods use db_ without a test, so they must not be called after
// close().
class RocksdbEngine final : public Engine {
 public:
  explicit RocksdbEngine(const OpenSettings& settings) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.write_buffer_size = kMemtableBytes;
    options.compression = compression_of(settings.compression);
    options.target_file_size_base = kTargetFileBytes;
    options.max_bytes_for_level_base = kLevel1Bytes;
    options.level0_file_num_compaction_trigger = kLevel0Trigger;
    // RocksDB uses these two limits as given once they are set; with max_background_jobs alone it
    // would divide the jobs between flushes and compactions itself.
    options.max_background_flushes = kFlushThreads;
    options.max_background_compactions = kCompactionThreads;
    options.max_background_jobs = kFlushThreads + kCompactionThreads;
    options.max_subcompactions = kCompactionThreads;
    // Counting costs time on the measured operations, so it is on only when asked for. Otherwise
    // the pointer stays null and table_bytes_written() returns 0.
    if (settings.counts_table_bytes) options.statistics = rocksdb::CreateDBStatistics();
    rocksdb::BlockBasedTableOptions table;
    table.block_size = kBlockBytes;
    table.block_cache = rocksdb::NewLRUCache(kBlockCacheBytes);
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kBloomBitsPerKey));
    // The factory copies the table options, so block size, cache and filter have to be set before
    // this call.
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    // This second reference keeps the counters readable after close() has destroyed the database.
    statistics_ = options.statistics;
    rocksdb::DB* db = nullptr;
    check(rocksdb::DB::Open(options, settings.dir.string(), &db), "open");
    db_.reset(db);
    // RocksDB rejects a synced write whose log is disabled, so sync has to stay false along with
    // this.
    write_options_.disableWAL = true;
    write_options_.sync = false;
  }
  ~RocksdbEngine() override { close(); }

  void put(std::string_view key, std::string_view value) override {
    check(db_->Put(write_options_, rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size())),
          "put");
  }

  bool get(std::string_view key, std::string& value) override {
    const rocksdb::Status status = db_->Get(read_options_, rocksdb::Slice(key.data(), key.size()), &value);
    // A missing key is an ordinary answer, while any other failure aborts in check().
    if (status.IsNotFound()) return false;
    check(status, "get");
    return true;
  }

  std::size_t seek_and_next(std::string_view key, std::size_t count) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_options_));
    const rocksdb::Slice target(key.data(), key.size());
    it->Seek(target);
    // The target itself is not counted. With keys a, b, c and d, seeking b with count 2 steps past
    // b, reads c and d and returns 2; seeking bb lands on c and returns 2 as well.
    if (it->Valid() && it->key() == target) it->Next();
    std::size_t read = 0;
    for (; it->Valid() && read < count; it->Next()) ++read;
    // An iterator turns invalid both at the end of the data and on an error, and only the status
    // tells them apart.
    check(it->status(), "iterate");
    return read;
  }

  // Default FlushOptions wait, so the memtable is in a table file when this returns.
  void flush() override { check(db_->Flush(rocksdb::FlushOptions()), "flush"); }

  void compact_all() override {
    flush();
    // Null bounds cover the whole key range. The wait afterwards is for compactions RocksDB
    // scheduled on its own.
    check(db_->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr), "compact");
    wait_until_idle();
  }

  std::chrono::steady_clock::time_point wait_until_idle() override {
    const auto busy = [&](const std::string& property) {
      std::uint64_t value = 0;
      return db_->GetIntProperty(property, &value) && value != 0;
    };
    // Pending work counts as busy too, since a queued job may not have started yet. Flushes are
    // asked about before compactions because a finished flush can queue a compaction, which the
    // later checks then see. A property that cannot be read counts as idle.
    while (busy(rocksdb::DB::Properties::kNumRunningFlushes) || busy(rocksdb::DB::Properties::kMemTableFlushPending) ||
           busy(rocksdb::DB::Properties::kNumRunningCompactions) || busy(rocksdb::DB::Properties::kCompactionPending)) {
      poll_pause();
    }
    return std::chrono::steady_clock::now();
  }

  std::uint64_t table_bytes_written() override {
    if (!statistics_) return 0;
    return statistics_->getTickerCount(rocksdb::FLUSH_WRITE_BYTES) +
           statistics_->getTickerCount(rocksdb::COMPACT_WRITE_BYTES);
  }

  std::uint64_t table_files() override {
    std::uint64_t total = 0;
    // Seven is RocksDB's default number of levels, which the constructor leaves unchanged; raising
    // num_levels would need a wider loop.
    for (int level = 0; level < 7; ++level) {
      std::string value;
      if (db_->GetProperty(fmt::format("rocksdb.num-files-at-level{}", level), &value)) total += std::stoull(value);
    }
    return total;
  }

  void close() override {
    // By default RocksDB flushes unpersisted memtables on closing, which matters here because
    // there is no log to recover them from. Calling Close() explicitly exposes its status; the
    // null test lets the destructor call this again.
    if (db_) check(db_->Close(), "close");
    db_.reset();
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  std::shared_ptr<rocksdb::Statistics> statistics_;
  rocksdb::WriteOptions write_options_;
  rocksdb::ReadOptions read_options_;
};

}  // namespace

#ifdef DB_BENCH_ROCKSDB_PLUGIN

// The plugin's one entry point (see rocksdb_release.cc).
extern "C" __attribute__((visibility("default"))) Engine* db_bench_open_rocksdb(const OpenSettings* settings) {
  // The caller owns the returned engine. The settings are read only during construction and need
  // not outlive the call.
  return new RocksdbEngine(*settings);
}

#else

EngineKind rocksdb_engine() {
  return {"rocksdb", "exact (statistics tickers FLUSH_WRITE_BYTES + COMPACT_WRITE_BYTES)",
          [](const OpenSettings& settings) { return std::make_unique<RocksdbEngine>(settings); }};
}

#endif

}  // namespace db_bench
