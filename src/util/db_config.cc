// DbConfig and the conversions of a read configuration file into open options and a
// compaction style (declared in db_config_file.h).
#include <system_error>

#include "util/db_config_file.h"

namespace zududor::util {

CompactionStyleConfigFile CompactionStyleConfigFile::default_level_style() {
  Level level;
  std::uint64_t target = 64ull << 20;
  // Targets run 67108864, 671088640 and so on, up to 6710886400000 for level 6; the product
  // computed after the last push still fits in 64 bits.
  for (int i = 0; i < 6; ++i, target *= 10) level.max_level_sizes.push_back(target);
  return {level};
}

OpenOptions DbConfigFile::to_open_options() const {
  OpenOptions result;
  if (create_if_missing) result.create_if_missing = *create_if_missing;
  // A directory the file leaves out stays as OpenOptions has it; from_open_options later replaces
  // an empty one with the default under the database path.
  if (wal_dir) result.wal_dir = *wal_dir;
  if (sst_dir) result.sst_dir = *sst_dir;
  if (manifest_dir) result.manifest_dir = *manifest_dir;
  if (options) options->apply_to(result);
  if (system_cf) result.system_cf = *system_cf;
  if (user_cf) result.user_cf = *user_cf;
  if (write) result.write_sync = write->sync;
  return result;
}

CompactionStyleConfigFile DbConfigFile::to_compaction_config() const {
  return compaction_style ? *compaction_style : CompactionStyleConfigFile::default_level_style();
}

DbConfig DbConfig::from_open_options(std::filesystem::path path, const CompactionStyleConfigFile& compaction_style,
                                     const OpenOptions& options) {
  DbConfig config;
  // These defaults are built from `path`, so they must come before the move below, which leaves
  // `path` unspecified.
  config.wal_dir = options.wal_dir.value_or(path / "wal");
  config.sst_dir = options.sst_dir.value_or(path / "sst");
  config.manifest_dir = options.manifest_dir.value_or(path / "manifest");
  config.path = std::move(path);
  config.compaction_style = std::make_shared<const CompactionStyleConfigFile>(compaction_style);
  config.options = std::make_shared<const Options>(options.to_options());
  return config;
}

Status DbConfig::create_dirs() const {
  for (const std::filesystem::path* dir : {&path, &wal_dir, &sst_dir, &manifest_dir}) {
    std::error_code ec;
    // The error_code overload turns a failure into a Status instead of an exception.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail(DBError::io(ec));
  }
  return {};
}

// CURRENT is looked for in `path` but the manifests in `manifest_dir`, so a database that keeps
// them elsewhere is recognised only when that directory is configured again.
bool DbConfig::looks_like_existing_db() const {
  std::error_code current_ec;
  std::error_code manifest_ec;
  // exists() answers false, with an error code, when the metadata cannot be read at all.
  return std::filesystem::exists(path / "CURRENT", current_ec) && std::filesystem::exists(manifest_dir, manifest_ec);
}

}  // namespace zududor::util
