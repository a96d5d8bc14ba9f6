// The tuning records of a database and their built-in defaults.
//
//   OpenOptions          what a caller hands to open: every tuning value, the two
//                        column-family records, and the values used only while opening
//                        (block-cache overrides, directory overrides, create_if_missing).
//   Options              the resolved tuning values, derived once per open with
//                        OpenOptions::to_options and then shared, immutable, by every
//                        component of the database (held as std::shared_ptr<const Options>).
//   ColumnFamilyOptions  table-building and compaction settings of one kind of column family:
//                        `system_cf` serves the System column family, `user_cf` the User and
//                        Graph ones. The level strategy and the compaction output size always
//                        read `level_multiplier`, `level_compaction_dynamic_size` and
//                        `target_file_size` from `user_cf`.
//   OptionsFile          the `options` section of a database configuration file: one optional
//                        value per option key (db_config_file.h reads and applies it).
//   CompressionType      the block compression choice, named in files by its variant name.
//
// Records are plain values. Copying one shares its filter policies (they are immutable and
// safe to use from many threads at once); a default-constructed ColumnFamilyOptions builds
// its own fresh BloomFilterPolicy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "util/filter_policy.h"
#include "util/json/deserializer.h"

namespace zududor::util {

// Compression of the data blocks of an SST file. The value is the byte that configuration and
// options records store; the byte written into a block trailer is a different code (see
// engine/sst/block/compression.h). Configuration files name the variants exactly as spelled here.
enum class CompressionType : std::uint8_t {
  NoCompression = 0,
  SnappyCompression = 1,
  ZlibCompression = 2,
  Bz2Compression = 3,  // accepted, but blocks are stored uncompressed
  Lz4Compression = 4,
  ZstdCompression = 5,
};

constexpr std::string_view compression_type_name(CompressionType type) {
  switch (type) {
    case CompressionType::NoCompression: return "NoCompression";
    case CompressionType::SnappyCompression: return "SnappyCompression";
    case CompressionType::ZlibCompression: return "ZlibCompression";
    case CompressionType::Bz2Compression: return "Bz2Compression";
    case CompressionType::Lz4Compression: return "Lz4Compression";
    case CompressionType::ZstdCompression: return "ZstdCompression";
  }
  return "NoCompression";
}

// Reads a CompressionType from its variant name, matched case-sensitively. Any other name
// fails "unknown variant `lz4`, expected one of `NoCompression`, `SnappyCompression`,
// `ZlibCompression`, `Bz2Compression`, `Lz4Compression`, `ZstdCompression`".
json::Status read_json(json::Deserializer& d, CompressionType& out);

// The filter policy of the built-in column-family records: a fresh BloomFilterPolicy with 10
// bits per key and k 6.
std::shared_ptr<const FilterPolicy> default_filter_policy();

struct ColumnFamilyOptions {
  // Policy of the filter block of every table written for the column family; null means
  // tables get no filter block.
  std::shared_ptr<const FilterPolicy> filter_policy = default_filter_policy();
  // Target size in bytes of a data block.
  std::uint64_t block_size = 16384;
  // Keys between restart points in a data block.
  std::uint64_t block_restart_interval = 16;
  // Size ratio between adjacent levels; the level strategy uses 10.0 for any value not
  // greater than 1.0, so the built-in 0.0 means 10.
  double level_multiplier = 0.0;
  // Size at which compaction cuts its output tables (128 MiB).
  std::uint64_t target_file_size = 134217728;
  // Compression of the tables compaction writes; memtable flushes always write uncompressed.
  CompressionType compression = CompressionType::Lz4Compression;
  // Selects the dynamic level targets of the level strategy.
  bool level_compaction_dynamic_size = false;
};

// The resolved tuning values of an open database. Fields marked "carried" are kept for
// completeness and consulted by no operation.
struct Options {
  // Memtable size at which the write path freezes it (64 MiB).
  std::uint64_t write_buffer_size = 67108864;
  std::uint64_t max_write_buffer_number = 2;     // carried
  bool allow_concurrent_memtable_write = true;   // carried
  // Level-0 file count that makes level 0 due for compaction (the level strategy takes its
  // low 32 bits).
  std::uint64_t level0_file_num_compaction_trigger = 4;
  // Level-0 file counts at which writes are slowed, and blocked.
  std::uint64_t level0_slowdown_writes_trigger = 20;
  std::uint64_t level0_stop_writes_trigger = 36;
  // Compaction and flush thread counts; 0 is raised to 1 at open.
  std::uint64_t max_background_compactions = 4;
  std::uint64_t max_background_flushes = 2;
  // Most key ranges one compaction is split into.
  std::uint64_t max_subcompactions = 4;
  // Bytes per second of compaction output; 0 means unlimited.
  std::uint64_t compaction_rate_limit_bytes_per_sec = 0;
  // Carried: table compression comes from the column-family records.
  CompressionType compression = CompressionType::Lz4Compression;
  // Block cache capacity in bytes (256 MiB), unless OpenOptions::block_cache_capacity is set.
  std::uint64_t block_cache_size = 268435456;
  bool optimize_filters_for_hits = true;  // carried
  // The database's own write-ahead log is opened only when true.
  bool enable_write_ahead_log = false;
  // Memtable flushes write tables without a filter block even when the column family has a
  // filter policy; compaction is not affected. Not an option key of the configuration file.
  bool skip_flush_filters = false;
  // Carried. Set from the `sync` key of the configuration file's `write` section.
  bool write_sync = false;
  std::int32_t max_open_files = 1024;                // carried
  std::uint64_t max_manifest_file_size = 67108864;  // carried
  ColumnFamilyOptions system_cf;
  ColumnFamilyOptions user_cf;
};

// What a caller passes to open a database. A default-constructed record holds every built-in
// default, with two freshly built, separate BloomFilterPolicy instances. The fields after the
// tuning values are used only while opening and do not enter Options.
struct OpenOptions : Options {
  // Block cache capacity in bytes instead of block_cache_size.
  std::optional<std::uint64_t> block_cache_capacity;
  // Block cache shard count; absent means 16.
  std::optional<std::uint64_t> block_cache_shards;
  // Directory overrides; absent means "wal", "sst" and "manifest" under the database directory.
  std::optional<std::filesystem::path> wal_dir;
  std::optional<std::filesystem::path> sst_dir;
  std::optional<std::filesystem::path> manifest_dir;
  // Whether opening a directory that holds no database creates one.
  bool create_if_missing = true;

  // The tuning values, copied field by field; both filter policies are shared with this
  // record, not rebuilt.
  Options to_options() const { return static_cast<const Options&>(*this); }
};

// The `options` section of a configuration file: one value per option key, absent when the
// key is absent or null. Values are only type-checked (a zero max_background_flushes is
// accepted here and raised to 1 at open).
struct OptionsFile {
  std::optional<std::uint64_t> write_buffer_size;
  std::optional<std::uint64_t> max_write_buffer_number;
  std::optional<bool> allow_concurrent_memtable_write;
  std::optional<std::uint64_t> level0_file_num_compaction_trigger;
  std::optional<std::uint64_t> level0_slowdown_writes_trigger;
  std::optional<std::uint64_t> level0_stop_writes_trigger;
  std::optional<std::uint64_t> max_background_compactions;
  std::optional<std::uint64_t> max_background_flushes;
  std::optional<std::uint64_t> max_subcompactions;
  std::optional<std::uint64_t> compaction_rate_limit_bytes_per_sec;
  std::optional<CompressionType> compression;
  std::optional<std::uint64_t> block_cache_size;
  std::optional<bool> optimize_filters_for_hits;
  std::optional<bool> enable_write_ahead_log;
  // Read and type-checked, never applied: `write_sync` is set by the `write` section.
  std::optional<bool> write_sync;
  std::optional<std::int32_t> max_open_files;
  std::optional<std::uint64_t> max_manifest_file_size;

  // Replaces each field of `options` whose key is present here, except write_sync.
  void apply_to(OpenOptions& options) const;
};

}  // namespace zududor::util
