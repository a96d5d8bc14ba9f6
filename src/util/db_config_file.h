// The database configuration file and the directory layout of a database.
//
// Every database lives in one directory D, laid out as:
//   D/config.yaml | config.json | config.ini   optional configuration file (only ever read)
//   D/CURRENT                                  name of the live manifest
//   wal directory       (default D/wal)        write-ahead log files
//   sst directory       (default D/sst)        table files
//   manifest directory  (default D/manifest)   manifest files
//
// Configuration file. load_db_config looks for D/config.yaml, then D/config.json, then
// D/config.ini, and reads the first one present (a name is present when the file system
// returns metadata for it) in the format its extension names; the others are not looked at.
// With none present the result has every key absent, which yields exactly the built-in
// defaults. Every key of every map is optional unless said otherwise; a null value counts
// as absent; unknown keys are skipped whatever their value; a known key given twice fails.
// Keys are matched case-sensitively. Numbers and booleans may also be given as text ("4",
// "true") in all three formats.
//
//   create_if_missing  boolean
//   wal_dir, sst_dir, manifest_dir
//                      text: a directory; a relative one is taken relative to D
//   options            map: the option keys of OptionsFile (options.h); each present key
//                      replaces the open option of that name, except write_sync, which is
//                      read and ignored
//   system_cf, user_cf map: a column-family section, replacing the whole record:
//                        level_compaction_dynamic_size  boolean, required
//                        level_multiplier               number, 10.0 when absent
//                        target_file_size               u64, required
//                        compression                    CompressionType name, required
//                      the filter policy (a fresh bloom filter, 10 bits per key, k 6), the
//                      block size (16384) and the restart interval (16) are fixed
//   write              map: `sync` (boolean, required) sets the write_sync open option
//   compaction_style   map with one entry naming the variant:
//                        Level: {max_level_sizes: [u64, ...]}   (required) byte targets of
//                                                               levels 1, 2, ...
//                        Universal: {max_file_count: u64, max_total_size: u64}
//                      Universal compaction is not supported: the engine would never
//                      compact and writes would stall on level 0 for good, so a file that
//                      selects it is refused at load (after its fields are checked).
//
// INI files. An INI file has no nesting or lists, so this reader gives them these meanings:
//   - `key = value` lines before the first section header are top-level keys
//     (create_if_missing, wal_dir, ...);
//   - a section header names a map by its dotted path from the top: [options], [user_cf],
//     [write], [compaction_style.Level] (the map of the Level variant inside
//     compaction_style); a header given twice adds to the same map;
//   - a value is text, with the blanks around it removed; it is not unquoted, and `;` or `#`
//     inside it is kept. A value written in square brackets is a list of the comma-separated
//     texts inside: max_level_sizes = [67108864, 671088640] (`[]` is the empty list);
//   - lines whose first non-blank character is `;` or `#` are comments; blank lines are
//     skipped; any other line without `=` is a syntax error.
//
// Errors of the load are DBError::Config. Their text names what failed, the key it is about
// when there is one, the position when known, and the file, for example:
//   Config error: invalid type: string "abc", expected u64 for key
//     `options.write_buffer_size` at line 2 column 22 in "/db/config.yaml"
//   Config error: duplicate field `write_buffer_size` for key `options` at line 2 column 3 in ...
//   Config error: missing field `target_file_size` for key `user_cf` at line 2 column 3 in ...
//   Config error: unknown variant `lz4`, expected one of `NoCompression`, ... for key
//     `user_cf.compression` at line 4 column 16 in ...
//   Config error: compaction style `Universal` is not supported for key `compaction_style`
//     at line 2 column 3 in ...
//   Config error: cannot read the file: Is a directory in "/db/config.json"
//
// A file that is present but cannot be read, parsed or fitted to the schema is an error that
// the caller must not ignore: opening the database fails with it (logged at error level).
// Falling back to the built-in defaults would silently run the database with settings other
// than the ones its operator wrote, for example with its files in other directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "error/db_error.h"
#include "util/options.h"

namespace zududor::util {

// The `write` section of a configuration file.
struct WriteOptions {
  bool sync = false;
  friend bool operator==(const WriteOptions&, const WriteOptions&) = default;
};

// The compaction style of a database.
struct CompactionStyleConfigFile {
  struct Level {
    // Byte targets of levels 1, 2, ...; levels past the list have no target.
    std::vector<std::uint64_t> max_level_sizes;
    friend bool operator==(const Level&, const Level&) = default;
  };
  struct Universal {
    std::uint64_t max_file_count = 0;
    std::uint64_t max_total_size = 0;
    friend bool operator==(const Universal&, const Universal&) = default;
  };

  std::variant<Level, Universal> style;

  // Level with six targets: 64 MiB for level 1, each next one ten times the previous.
  static CompactionStyleConfigFile default_level_style();

  // The variant's fields, or null for the other variant.
  const Level* level() const { return std::get_if<Level>(&style); }
  const Universal* universal() const { return std::get_if<Universal>(&style); }

  friend bool operator==(const CompactionStyleConfigFile&, const CompactionStyleConfigFile&) = default;
};

// A configuration file as read: every key optional.
struct DbConfigFile {
  std::optional<bool> create_if_missing;
  // Relative directories of the file are already joined to the database directory.
  std::optional<std::filesystem::path> wal_dir;
  std::optional<std::filesystem::path> sst_dir;
  std::optional<std::filesystem::path> manifest_dir;
  std::optional<OptionsFile> options;
  std::optional<ColumnFamilyOptions> system_cf;
  std::optional<ColumnFamilyOptions> user_cf;
  std::optional<WriteOptions> write;
  std::optional<CompactionStyleConfigFile> compaction_style;

  // The built-in defaults with every present key applied: the top-level keys, then the
  // `options` keys (except write_sync), the column-family records whole, and `write.sync`
  // as write_sync.
  OpenOptions to_open_options() const;
  // The file's compaction style, or the default level style.
  CompactionStyleConfigFile to_compaction_config() const;
};

// Finds and reads the configuration file of the database directory `path` (see the top of
// this file). Every failure is DBError::Config and no part of a faulty file is used. The
// caller must fail the open with this error rather than fall back to the defaults.
Result<DbConfigFile> load_db_config(const std::filesystem::path& path);

// The resolved layout of an open database, shared by its components; immutable once built
// and cheap to copy (the style and the options are shared).
struct DbConfig {
  // The database directory as given to open.
  std::filesystem::path path;
  // The open options' directories when present, else path/"wal", path/"sst",
  // path/"manifest". A relative directory given by the caller is used as given.
  std::filesystem::path wal_dir;
  std::filesystem::path sst_dir;
  std::filesystem::path manifest_dir;
  std::shared_ptr<const CompactionStyleConfigFile> compaction_style;
  std::shared_ptr<const Options> options;

  static DbConfig from_open_options(std::filesystem::path path, const CompactionStyleConfigFile& compaction_style,
                                    const OpenOptions& options);

  // Creates path, wal_dir, sst_dir and manifest_dir in this order, each with its missing
  // parents (mode 0777 before the umask); existing directories are fine. The first failure
  // stops and is returned as DBError::Io; directories created before it remain.
  Status create_dirs() const;

  // True when path/CURRENT and manifest_dir both exist; false when either is absent or
  // cannot be examined.
  bool looks_like_existing_db() const;
};

}  // namespace zududor::util
