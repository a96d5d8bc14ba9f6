// Recovery: builds a VersionSet from what the database directory holds.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/mem/internal_key.h"
#include "engine/version/current.h"
#include "engine/version/manifest_reader.h"
#include "engine/version/sst_directory.h"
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
// durable, and only then CURRENT pointing at it. Tables already in the SST directory belong to
// a database whose manifest is gone: that is refused, and nothing is created.
Result<ManifestWriter> create_fresh(const util::DbConfig& config, const SstDirectory& on_disk,
                                    ReplayContext& context) {
  const auto published = std::find_if(on_disk.files.begin(), on_disk.files.end(),
                                      [](const SstDirectoryEntry& entry) { return !entry.pending; });
  if (published != on_disk.files.end()) {
    return fail(DBError::corruption(fmt::format(
        "no manifest in {}, but the SST directory {} holds {} and others of its kind: refusing to create a new "
        "database over the files of one whose manifest is lost",
        text::debug_path(config.manifest_dir), text::debug_path(config.sst_dir), published->name)));
  }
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

// Size of the regular file at `path`; nullopt when nothing has that name. Io when it cannot
// be told; Corruption when the name holds something other than a regular file.
Result<std::optional<std::uint64_t>> size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    const int error = errno;
    return fail(DBError::io(fmt::format("cannot check {}: {}", text::debug_path(path),
                                        std::error_code(error, std::system_category()).message())));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(DBError::corruption(fmt::format("{} is not a regular file", text::debug_path(path))));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

// Checks every file the versions list against the SST directory: it must be there under its
// final name with the recorded size, or, when a crash cut short the rename that follows its
// durable record, under its pending name with that size (returned: it is to be published).
// Anything else fails the open: dropping a recorded file from the versions would lose data
// that nobody sees missing.
Result<std::vector<FileMetaPtr>> check_recorded_files(const util::DbConfig& config, const ReplayContext& context) {
  std::vector<FileMetaPtr> to_publish;
  for (const auto& [id, cf] : context.column_families) {
    const VersionPtr current = cf->current();
    for (std::uint32_t level = 0; level < kNumLevels; ++level) {
      for (const FileMetaPtr& file : current->files(level)) {
        const auto where = [&] { return fmt::format("of column family {} (level {})", id, level); };
        std::string name = file->file_name();
        ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::uint64_t> size, size_of(config.sst_dir / name));
        if (!size) {
          name = pending_file_name(file->file_name());
          ZUDUDOR_ASSIGN_OR_RETURN(size, size_of(config.sst_dir / name));
          if (!size) {
            return fail(DBError::corruption(
                fmt::format("SST file {} {} is recorded in the manifest but missing from {}", file->file_name(),
                            where(), text::debug_path(config.sst_dir))));
          }
          to_publish.push_back(file);
        }
        if (*size != file->file_size()) {
          return fail(DBError::corruption(fmt::format("SST file {} {} holds {} bytes, the manifest records {}", name,
                                                      where(), *size, file->file_size())));
        }
      }
    }
  }
  return to_publish;
}

// Gives the recorded files that a crash left under their pending names their final names.
Status publish_recorded_files(const util::DbConfig& config, const std::vector<FileMetaPtr>& files) {
  for (const FileMetaPtr& file : files) {
    LOG_WARN("[VersionSet] SST file {} was recorded but not yet renamed from {}; renaming it now", file->file_name(),
             pending_file_name(file->file_name()));
    ZUDUDOR_TRY(publish_pending_file(config.sst_dir, *file));
  }
  if (!files.empty()) ZUDUDOR_TRY(util::sync_dir(config.sst_dir));
  return {};
}

// Sorts out the files of the SST directory that no version lists. A final-name file that the
// replayed records added or removed was removed by the manifest (a compaction input or a file
// of a dropped column family whose deletion did not happen): obsolete. A pending file that no
// version lists never had a durable record: obsolete. A final-name file that no replayed record
// mentions was listed by a record the manifest lost: the open fails and every file stays.
Result<std::vector<SstDirectoryEntry>> find_obsolete_files(const util::DbConfig& config, const SstDirectory& on_disk,
                                                           const ReplayContext& context,
                                                           const std::vector<FileMetaPtr>& to_publish) {
  std::set<std::uint64_t> published;
  for (const FileMetaPtr& file : to_publish) published.insert(file->number());
  std::set<std::uint64_t> live;
  for (const auto& [id, cf] : context.column_families) {
    const VersionPtr current = cf->current();
    for (std::uint32_t level = 0; level < kNumLevels; ++level) {
      for (const FileMetaPtr& file : current->files(level)) live.insert(file->number());
    }
  }
  std::vector<SstDirectoryEntry> obsolete;
  std::vector<std::string> unrecorded;
  for (const SstDirectoryEntry& entry : on_disk.files) {
    if (entry.pending) {
      if (!published.contains(entry.number)) obsolete.push_back(entry);
    } else if (!live.contains(entry.number)) {
      if (context.recorded_files.contains(entry.number)) {
        obsolete.push_back(entry);
      } else {
        unrecorded.push_back(entry.name);
      }
    }
  }
  if (!unrecorded.empty()) {
    std::sort(unrecorded.begin(), unrecorded.end());
    return fail(DBError::corruption(fmt::format(
        "{} in {} {} on disk but no intact manifest record lists or removed {}: the manifest lost records; "
        "refusing to open, no file was deleted",
        fmt::join(unrecorded, ", "), text::debug_path(config.sst_dir), unrecorded.size() == 1 ? "is" : "are",
        unrecorded.size() == 1 ? "it" : "them")));
  }
  return obsolete;
}

std::uint64_t sequence_of(std::string_view internal_key) {
  if (internal_key.size() < mem::kInternalKeyTrailerSize) return 0;
  return ~coding::decode_fixed64_be(internal_key.data() + internal_key.size() - mem::kInternalKeyTrailerSize) >> 8;
}

// Raises the counters past what the recorded files carry: their numbers (flush edits record
// no file counter) and the sequences of their tables' boundary keys (manifests written before every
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
        // A graph SST record's bounds are markers, not keys: they carry no sequence.
        if (file->is_graph_sst()) continue;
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

// Replays the manifest that CURRENT names, checks the SST directory against it, and reopens
// it for appending. Nothing is written or cut before every check passed.
Result<ManifestWriter> replay_existing(const util::DbConfig& config, const std::string& name,
                                       const SstDirectory& on_disk, ReplayContext& context,
                                       std::vector<SstDirectoryEntry>& obsolete) {
  LOG_INFO("[VersionSet] replaying manifest '{}'", name);
  const std::filesystem::path path = config.manifest_dir / name;
  ZUDUDOR_ASSIGN_OR_RETURN(ManifestReader reader, ManifestReader::open(path));
  for (const SstDirectoryEntry& entry : on_disk.files) {
    if (!entry.pending) context.files_on_disk.insert(entry.number);
  }
  ZUDUDOR_TRY(reader.replay(context));
  LOG_INFO("[VersionSet] manifest replay complete: {} CFs last_seq={} next_file={}", context.column_families.size(),
           context.last_sequence, context.next_file);
  raise_counters_to_files(context);
  ZUDUDOR_ASSIGN_OR_RETURN(const std::vector<FileMetaPtr> to_publish, check_recorded_files(config, context));
  ZUDUDOR_ASSIGN_OR_RETURN(obsolete, find_obsolete_files(config, on_disk, context, to_publish));
  ZUDUDOR_TRY(publish_recorded_files(config, to_publish));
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
  ZUDUDOR_ASSIGN_OR_RETURN(const SstDirectory on_disk, scan_sst_directory(config.sst_dir));
  std::vector<SstDirectoryEntry> obsolete;
  auto manifest = name ? replay_existing(config, *name, on_disk, context, obsolete)
                       : create_fresh(config, on_disk, context);
  if (!manifest) return fail(std::move(manifest).error());
  if (!name) {  // a new database: only pending files can be there, and none is recorded
    for (const SstDirectoryEntry& entry : on_disk.files) obsolete.push_back(entry);
  }
  // A number seen on disk is never handed out again, whatever kind of file carries it.
  context.next_file = std::max(context.next_file, on_disk.max_number);

  std::uint32_t max_id = context.max_cf_id.value_or(0);
  for (const auto& [id, cf] : context.column_families) max_id = std::max(max_id, id);
  State state{std::make_shared<const util::DbConfig>(config),
              context.table_cache,
              std::move(*manifest),
              std::move(context.column_families),
              max_id + 1,
              context.next_file,
              context.last_sequence,
              context.min_log,
              std::move(obsolete)};
  return std::make_shared<VersionSet>(std::move(state));
}

}  // namespace zududor::engine::version
