/*
 * Rebuilds the column families and counters of a database by applying the manifest's edits in log
 * order to a ReplayContext. Once the records run out, replay uses the reader's damage report to
 * tell a torn end, which is accepted with a warning, from damage that makes the manifest corrupt.
 * Edits are applied as they are read, so after a failure the context holds a partial state.
 */
#include "engine/version/manifest_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/wal/wal_file.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::version {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::version::manifest_reader";

MergeOperatorPtr merge_operator_for(const MergeOperatorMap& operators, const std::string& name) {
  // An unlisted name gives a null operator, and the family is created without one.
  const auto it = operators.find(name);
  return it == operators.end() ? nullptr : it->second;
}

}  // namespace

Result<ManifestReader> ManifestReader::open(const std::filesystem::path& path) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto source, wal::WalFileSource::open(path));
  return ManifestReader(path, std::make_unique<wal::WalReader>(std::move(source)));
}

Status ManifestReader::apply(ReplayContext& context, const VersionEdit& edit) {
  if (edit.is_cf_add) {
    // Raised even for a family that a later edit drops, and never lowered by the drop, so the
    // maximum covers dropped ids too.
    context.max_cf_id = std::max(context.max_cf_id.value_or(0), edit.cf_id);
    context.dropped.erase(edit.cf_id);
    // A repeated add of a live family keeps the existing one with its files.
    if (!context.column_families.contains(edit.cf_id)) {
      std::string name = edit.cf_name.value_or(fmt::format("cf_{}", edit.cf_id));
      MergeOperatorPtr merge_operator = merge_operator_for(context.merge_operators, name);
      context.column_families.emplace(edit.cf_id,
                                      ColumnFamilyData::create(edit.cf_id, edit.cf_type, std::move(name),
                                                               context.table_cache, std::move(merge_operator)));
    }
  }
  // Runs after the add and before the file changes, so an edit that both adds and drops a family
  // leaves it dropped. The id is remembered only if the family was live.
  if (edit.is_cf_drop && context.column_families.erase(edit.cf_id) > 0) context.dropped.insert(edit.cf_id);
  // Deleted files are noted as well as new ones: recorded_files means that the manifest has
  // mentioned a file found on disk, not that a version still uses it.
  const auto note_recorded = [&context](std::uint64_t number) {
    if (context.files_on_disk.contains(number)) context.recorded_files.insert(number);
  };
  for (const auto& [level, file] : edit.new_files) note_recorded(file->number());
  for (const auto& [level, number] : edit.deleted_files) note_recorded(number);
  if (edit.changes_files()) {
    const auto it = context.column_families.find(edit.cf_id);
    if (it != context.column_families.end()) {
      // Each edit builds on the version left by the one before, so edits must be applied in
      // manifest order.
      it->second->install_version(Version::apply_edit(*it->second->current(), edit));
    } else if (context.dropped.contains(edit.cf_id)) {
      LOG_WARN("[VersionSet] skipping file changes for dropped CF id={} in {}", edit.cf_id, text::debug_path(path_));
    } else {
      return fail(DBError::unknown_column_family(std::to_string(edit.cf_id)));
    }
  }
  // Counters only move forward: a next_file of 12 followed by 9 stays 12.
  if (edit.last_seq) context.last_sequence = std::max(context.last_sequence, *edit.last_seq);
  if (edit.next_file) context.next_file = std::max(context.next_file, *edit.next_file);
  if (edit.min_log) context.min_log = std::max(context.min_log, *edit.min_log);
  return {};
}

Status ManifestReader::replay(ReplayContext& context) {
  for (;;) {
    auto record = reader_->next_record();
    if (!record) {
      // A record cut off by the end of the file is a torn end, like a damaged last fragment.
      if (reader_->damage().torn_tail) break;
      return fail(DBError::corruption(record.error().to_string()));
    }
    if (!*record) break;
    ZUDUDOR_ASSIGN_OR_RETURN(const VersionEdit edit, decode_version_edit(**record));
    ZUDUDOR_TRY(apply(context, edit));
  }
  const wal::WalDamage& damage = reader_->damage();
  // Intact records after the damage prove that it is no torn end: with damage at 100 and the last
  // record ending at 300, edits in between are lost and replay fails.
  if (damage.first_mid_log_offset && *damage.first_mid_log_offset < reader_->end_of_last_record()) {
    return fail(DBError::corruption(
        fmt::format("manifest damaged at offset {}: {} bytes lost before later records",
                    *damage.first_mid_log_offset, damage.mid_log_bytes)));
  }
  // A bad fragment at or after the end of the last intact record also fails replay, although no
  // later record follows it.
  if (damage.last_bad_fragment_offset && *damage.last_bad_fragment_offset >= reader_->end_of_last_record()) {
    return fail(DBError::corruption(
        fmt::format("manifest damaged at offset {} after its last intact record", *damage.last_bad_fragment_offset)));
  }
  if (damage.torn_tail || damage.first_mid_log_offset) {
    LOG_WARN("[MANIFEST] {} ends in a torn record after offset {}; it is the end of the manifest",
             text::debug_path(path_), reader_->end_of_last_record());
  }
  return {};
}

}  // namespace zududor::engine::version
