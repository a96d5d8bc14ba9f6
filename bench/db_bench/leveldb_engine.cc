// LevelDB behind the adapter.
//
// LevelDB always writes its log; it has no switch to turn it off. To run it without a
// write-ahead log like the others, it gets an Env whose log files (*.log) drop every write.
// LevelDB has one background thread for flushes and compactions, whatever the settings, and
// no flush call: an empty-range CompactRange flushes the memtable and compacts nothing.
// Bytes written to tables come from the "Write(MB)" column of "leveldb.stats", which LevelDB
// prints rounded to whole MiB per level, so they are approximate.
#include <fmt/format.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>

#include <cstdlib>
#include <sstream>

#include "bench/db_bench/engine.h"

namespace db_bench {
namespace {

void check(const leveldb::Status& status, std::string_view what) {
  if (!status.ok()) {
    fmt::print(stderr, "leveldb: {} failed: {}\n", what, status.ToString());
    std::abort();
  }
}

class DiscardedFile final : public leveldb::WritableFile {
 public:
  leveldb::Status Append(const leveldb::Slice&) override { return {}; }
  leveldb::Status Close() override { return {}; }
  leveldb::Status Flush() override { return {}; }
  leveldb::Status Sync() override { return {}; }
};

class NoLogEnv final : public leveldb::EnvWrapper {
 public:
  NoLogEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** file) override {
    if (name.ends_with(".log")) {
      *file = new DiscardedFile;
      return {};
    }
    return target()->NewWritableFile(name, file);
  }
};

leveldb::Env* no_log_env() {
  static NoLogEnv env;
  return &env;
}

class LeveldbEngine final : public Engine {
 public:
  explicit LeveldbEngine(const OpenSettings& settings)
      : cache_(leveldb::NewLRUCache(kBlockCacheBytes)), filter_(leveldb::NewBloomFilterPolicy(kBloomBitsPerKey)) {
    leveldb::Options options;
    options.create_if_missing = true;
    options.env = no_log_env();
    options.write_buffer_size = kMemtableBytes;
    options.max_file_size = kTargetFileBytes;
    options.block_size = kBlockBytes;
    options.block_cache = cache_.get();
    options.filter_policy = filter_.get();
    options.compression =
        settings.compression == Compression::Snappy ? leveldb::kSnappyCompression : leveldb::kNoCompression;
    leveldb::DB* db = nullptr;
    check(leveldb::DB::Open(options, settings.dir.string(), &db), "open");
    db_.reset(db);
    write_options_.sync = false;
    // Blocks read from the files are checked against their checksums, as ZududOR and RocksDB
    // do by default (LevelDB's default skips the check).
    read_options_.verify_checksums = true;
  }
  ~LeveldbEngine() override { close(); }

  void put(std::string_view key, std::string_view value) override {
    check(db_->Put(write_options_, leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size())),
          "put");
  }

  bool get(std::string_view key, std::string& value) override {
    const leveldb::Status status = db_->Get(read_options_, leveldb::Slice(key.data(), key.size()), &value);
    if (status.IsNotFound()) return false;
    check(status, "get");
    return true;
  }

  std::size_t seek_and_next(std::string_view key, std::size_t count) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(read_options_));
    const leveldb::Slice target(key.data(), key.size());
    it->Seek(target);
    if (it->Valid() && it->key() == target) it->Next();
    std::size_t read = 0;
    for (; it->Valid() && read < count; it->Next()) ++read;
    check(it->status(), "iterate");
    return read;
  }

  void flush() override {
    const leveldb::Slice nothing;
    db_->CompactRange(&nothing, &nothing);
  }

  void compact_all() override {
    db_->CompactRange(nullptr, nullptr);
    wait_until_idle();
  }

  // LevelDB reports no running or pending work: wait until its statistics stop changing
  // and no level is over its compaction threshold (4 level-0 files; 10 MiB times 10^(L-1)
  // for level L). The engine was idle from the first poll that saw the final statistics.
  std::chrono::steady_clock::time_point wait_until_idle() override {
    std::string last;
    int quiet_polls = 0;
    auto idle_since = std::chrono::steady_clock::now();
    for (bool first = true; quiet_polls < 5; first = false) {
      if (!first) poll_pause();
      const auto now = std::chrono::steady_clock::now();
      std::string stats;
      db_->GetProperty("leveldb.stats", &stats);
      const bool settled = !over_threshold(stats);
      if (stats != last || !settled) {
        quiet_polls = 0;
        idle_since = now;
      } else {
        ++quiet_polls;
      }
      last = std::move(stats);
    }
    return idle_since;
  }

  std::uint64_t table_bytes_written() override {
    std::string stats;
    db_->GetProperty("leveldb.stats", &stats);
    double mib = 0;
    for (const LevelRow& row : rows(stats)) mib += row.write_mib;
    return static_cast<std::uint64_t>(mib * 1048576.0);
  }

  std::uint64_t table_files() override {
    std::string stats;
    db_->GetProperty("leveldb.stats", &stats);
    std::uint64_t files = 0;
    for (const LevelRow& row : rows(stats)) files += row.files;
    return files;
  }

  void close() override { db_.reset(); }

 private:
  struct LevelRow {
    int level = 0;
    std::uint64_t files = 0;
    double size_mib = 0;
    double write_mib = 0;
  };

  // The rows of the Compactions table: Level Files Size(MB) Time(sec) Read(MB) Write(MB).
  static std::vector<LevelRow> rows(const std::string& stats) {
    std::vector<LevelRow> out;
    std::istringstream lines(stats);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      LevelRow row;
      double time = 0;
      double read = 0;
      if (fields >> row.level >> row.files >> row.size_mib >> time >> read >> row.write_mib) out.push_back(row);
    }
    return out;
  }

  static bool over_threshold(const std::string& stats) {
    for (const LevelRow& row : rows(stats)) {
      if (row.level == 0 && row.files >= static_cast<std::uint64_t>(kLevel0Trigger)) return true;
      if (row.level >= 1) {
        double limit = 10.0;
        for (int l = 1; l < row.level; ++l) limit *= 10.0;
        if (row.level < 6 && row.size_mib > limit) return true;
      }
    }
    return false;
  }

  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteOptions write_options_;
  leveldb::ReadOptions read_options_;
};

}  // namespace

EngineKind leveldb_engine() {
  return {"leveldb", "approximate (sum of the Write(MB) column of leveldb.stats, whole MiB per level)",
          [](const OpenSettings& settings) { return std::make_unique<LeveldbEngine>(settings); },
          // LevelDB 1.23 compresses with Snappy only.
          [](Compression compression) { return compression != Compression::Lz4; }};
}

}  // namespace db_bench
