// Recovery: builds a VersionSet from what the database directory holds.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "engine/mem/internal_key.h"
#include "engine/version/current.h"
#include "engine/version/manifest_reader.h"
#include "engine/version/version_set.h"
#include "util/coding.h"
#include "util/file_util.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::version {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::version::version_set";

MergeOperatorPtr merge_operator_for(const MergeOperatorMap& operators, std::string_view name) {
  const auto it = operators.find(std::string(name));
  return it == operators.end() ? nullptr : it->second;
}

ColumnFamilyPtr builtin_cf(std::uint32_t id, const ReplayContext& context) {
  const bool system = id == VersionSet::kSystemCfId;
  const std::string_view name = system ? VersionSet::kSystemCfName : VersionSet::kUserCfName;
  return ColumnFamilyData::create(id, system ? mem::CfType::System : mem::CfType::User, std::string(name),
                                  context.table_cache, merge_operator_for(context.merge_operators, name));
}

VersionEdit add_edit_of(const ColumnFamilyData& cf) {
  VersionEdit edit;
  edit.cf_id = cf.id();
  edit.cf_type = cf.cf_type();
  edit.is_cf_add = true;
  edit.cf_name = cf.name();
  return edit;
}

// A new database: the manifest with the adds of the two built-in column families, made
// durable, and only then CURRENT pointing at it.
Result<ManifestWriter> create_fresh(const util::DbConfig& config, ReplayContext& context) {
  LOG_INFO("[VersionSet] no manifest found, initializing fresh database");
  ZUDUDOR_ASSIGN_OR_RETURN(ManifestWriter manifest, ManifestWriter::open(config.manifest_dir / kManifestFileName));
  for (const std::uint32_t id : {VersionSet::kSystemCfId, VersionSet::kUserCfId}) {
    ColumnFamilyPtr cf = builtin_cf(id, context);
    ZUDUDOR_TRY(manifest.add_record(add_edit_of(*cf)));
    context.column_families.emplace(id, std::move(cf));
  }
  context.max_cf_id = VersionSet::kUserCfId;
  ZUDUDOR_TRY(util::sync_dir(config.manifest_dir));
  ZUDUDOR_TRY(write_current(config.path));
  return manifest;
}

// Drops from the versions every file that is missing from the SST directory (graph SSTs
// under their own ".gsst" name). Only a file the file system reports as absent is missing: one
// whose metadata cannot be read for another reason (permissions, I/O errors) stays recorded, so
// that a passing failure never makes a reopen forget live data.
void drop_missing_files(const util::DbConfig& config, ReplayContext& context) {
  const auto missing = [&](const FileMetaData& file) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(config.sst_dir / file.file_name(), ec);
    return status.type() == std::filesystem::file_type::not_found;
  };
  for (auto& [id, cf] : context.column_families) {
    const VersionPtr current = cf->current();
    VersionEdit removal;
    for (std::uint32_t level = 0; level < kNumLevels; ++level) {
      for (const FileMetaPtr& file : current->files(level)) {
        if (!missing(*file)) continue;
        LOG_WARN("[VersionSet] SST file {} referenced in MANIFEST but missing on disk — removing from version",
                 file->file_name());
        removal.delete_file(level, file->number());
      }
    }
    if (removal.changes_files()) cf->install_version(Version::apply_edit(*current, removal));
  }
}

std::uint64_t sequence_of(std::string_view internal_key) {
  if (internal_key.size() < mem::kInternalKeyTrailerSize) return 0;
  return ~coding::decode_fixed64_be(internal_key.data() + internal_key.size() - mem::kInternalKeyTrailerSize) >> 8;
}

// Raises the counters past what the recorded files carry: their numbers (flush edits record
// no file counter) and the sequences of their boundary keys (manifests written before every
// file edit recorded its last sequence may record less than the files hold). Handing out a
// stored file number again would overwrite a live file; a stored sequence, let old writes
// shadow new ones.
void raise_counters_to_files(ReplayContext& context) {
  std::uint64_t max_number = 0;
  std::uint64_t max_seq = 0;
  for (const auto& [id, cf] : context.column_families) {
    const VersionPtr current = cf->current();
    for (std::uint32_t level = 0; level < kNumLevels; ++level) {
      for (const FileMetaPtr& file : current->files(level)) {
        max_number = std::max(max_number, file->number());
        max_seq = std::max({max_seq, sequence_of(file->smallest()), sequence_of(file->largest())});
      }
    }
  }
  context.next_file = std::max(context.next_file, max_number);
  if (max_seq > context.last_sequence) {
    LOG_WARN("[VersionSet] SST keys carry sequence {} above the recorded last_seq={}; starting from it", max_seq,
             context.last_sequence);
    context.last_sequence = max_seq;
  }
}

// Replays the manifest that CURRENT names and reopens it for appending.
Result<ManifestWriter> replay_existing(const util::DbConfig& config, const std::string& name, ReplayContext& context) {
  LOG_INFO("[VersionSet] replaying manifest '{}'", name);
  const std::filesystem::path path = config.manifest_dir / name;
  ZUDUDOR_ASSIGN_OR_RETURN(ManifestReader reader, ManifestReader::open(path));
  ZUDUDOR_TRY(reader.replay(context));
  LOG_INFO("[VersionSet] manifest replay complete: {} CFs last_seq={} next_file={}", context.column_families.size(),
           context.last_sequence, context.next_file);
  raise_counters_to_files(context);
  drop_missing_files(config, context);
  if (!context.column_families.contains(VersionSet::kSystemCfId)) {
    LOG_INFO("[VersionSet] system CF not found after replay, creating it");
    context.column_families.emplace(VersionSet::kSystemCfId, builtin_cf(VersionSet::kSystemCfId, context));
  }
  if (!context.column_families.contains(VersionSet::kUserCfId)) {
    LOG_INFO("[VersionSet] user CF not found after replay, creating it");
    context.column_families.emplace(VersionSet::kUserCfId, builtin_cf(VersionSet::kUserCfId, context));
  }
  return ManifestWriter::open_existing(path, reader.valid_length());
}

}  // namespace

Result<std::shared_ptr<VersionSet>> VersionSet::load_with_merge_operators(
    const util::DbConfig& config, std::shared_ptr<const sst::TableCache> table_cache,
    const MergeOperatorMap& merge_operators) {
  LOG_INFO("[VersionSet] loading from db_path={}", text::debug_path(config.path));
  ReplayContext context(merge_operators, std::move(table_cache));
  std::optional<std::string> name = read_current(config.path);
  const std::filesystem::path fixed_manifest = config.manifest_dir / kManifestFileName;
  std::error_code ec;
  if (!name && std::filesystem::exists(fixed_manifest, ec)) {
    LOG_WARN("[VersionSet] CURRENT missing but {} exists — recovering lost CURRENT pointer",
             text::debug_path(fixed_manifest));
    ZUDUDOR_TRY(write_current(config.path));
    name = read_current(config.path);
    if (!name) return fail(DBError::io(fmt::format("CURRENT in {} unreadable after rewriting it",
                                                   text::debug_path(config.path))));
  }
  auto manifest = name ? replay_existing(config, *name, context) : create_fresh(config, context);
  if (!manifest) return fail(std::move(manifest).error());

  std::uint32_t max_id = context.max_cf_id.value_or(0);
  for (const auto& [id, cf] : context.column_families) max_id = std::max(max_id, id);
  State state{std::make_shared<const util::DbConfig>(config),
              context.table_cache,
              std::move(*manifest),
              std::move(context.column_families),
              max_id + 1,
              context.next_file,
              context.last_sequence,
              context.min_log};
  return std::make_shared<VersionSet>(std::move(state));
}

}  // namespace zududor::engine::version
