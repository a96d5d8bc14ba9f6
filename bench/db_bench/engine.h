// The engine adapter: the one interface the workloads drive, with one implementation per
// engine (ZududOR's DBImpl, RocksDB, LevelDB), all opened with equivalent settings.
//
// Every engine runs without a write-ahead log and without sync, with the same block
// compression (none by default; Snappy or LZ4 on request), 64 MiB memtables, 4 KiB data
// blocks, a 256 MiB block cache, Bloom filters of 10 bits per key, 64 MiB target table size,
// a level-0 compaction trigger of 4, a 64 MiB level-1 target where the engine lets it be set,
// and the same number of background threads where the engine has more than one. Operations abort the program on an engine error: a benchmark that goes on
// after a failed write measures nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace db_bench {

inline constexpr std::uint64_t kMemtableBytes = 64ull << 20;
inline constexpr std::uint64_t kBlockBytes = 4096;
inline constexpr std::uint64_t kBlockCacheBytes = 256ull << 20;
// ZududOR's block cache shards (LevelDB has 16; RocksDB picks 64 for this capacity).
inline constexpr std::size_t kBlockCacheShards = 16;
inline constexpr int kBloomBitsPerKey = 10;
inline constexpr std::uint64_t kTargetFileBytes = 64ull << 20;
inline constexpr std::uint64_t kLevel1Bytes = 64ull << 20;
inline constexpr int kLevel0Trigger = 4;
inline constexpr int kFlushThreads = 2;
inline constexpr int kCompactionThreads = 4;

enum class Compression { None, Snappy, Lz4 };

inline std::string_view compression_name(Compression compression) {
  switch (compression) {
    case Compression::None: return "none";
    case Compression::Snappy: return "snappy";
    case Compression::Lz4: return "lz4";
  }
  return "none";
}

struct OpenSettings {
  std::filesystem::path dir;
  Compression compression = Compression::None;
  // Whether the workload will call compact_all (ZududOR needs to know at open, see there).
  bool compacts_fully = false;
  // Whether the database holds one sorted run that compact_all left and that should stay so
  // (ZududOR again: without its manual compaction, it keeps the run where it is by a level
  // target large enough for it).
  bool keeps_one_run = false;
  // Whether table_bytes_written will be asked for (RocksDB then keeps statistics, which
  // cost a little on every operation, so only the workloads that report them pay it).
  bool counts_table_bytes = false;
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual void put(std::string_view key, std::string_view value) = 0;
  // Whether the key was found; its value goes to `value`.
  virtual bool get(std::string_view key, std::string& value) = 0;
  // Positions at the first key after `key` and reads up to `count` entries; returns how many
  // it read.
  virtual std::size_t seek_and_next(std::string_view key, std::size_t count) = 0;
  // Writes the memtables into tables and returns once they are recorded.
  virtual void flush() = 0;
  // Flushes and compacts every table into one sorted run, and returns once background work
  // has settled.
  virtual void compact_all() = 0;
  // Returns once no flush or compaction is running or due, with the moment the engine was
  // seen idle (an engine that can only be watched reports the first poll of the quiet spell
  // that confirmed it, so the confirmation itself is not charged to it).
  virtual std::chrono::steady_clock::time_point wait_until_idle() = 0;
  // Bytes written to tables by flushes and compactions since open.
  virtual std::uint64_t table_bytes_written() = 0;
  // Number of table files the engine lists now.
  virtual std::uint64_t table_files() = 0;
  virtual void close() = 0;
};

struct EngineKind {
  std::string name;
  // How table_bytes_written is obtained, for the report.
  std::string write_bytes_source;
  std::function<std::unique_ptr<Engine>(const OpenSettings&)> open;
  // Whether the engine can store blocks with this compression.
  std::function<bool(Compression)> supports = [](Compression) { return true; };
};

// The engines in the order they interleave: ZududOR, RocksDB as Debian builds it, the release
// build of the same RocksDB when bench/build-rocksdb-release has made it, and LevelDB.
std::vector<EngineKind> all_engines();

EngineKind zududor_engine();
EngineKind rocksdb_engine();
EngineKind leveldb_engine();
// RocksDB built in release mode, loaded from its plugin beside the db_bench executable;
// nothing when the plugin was not built.
std::optional<EngineKind> rocksdb_release_engine();

// Sleeps between polls of background state (the benchmark's own waits; never in tests).
inline void poll_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace db_bench
