/*
 * Keeps each catalogue snapshot in a file of its own, named by index, and finds them again by
 * listing the directory, so no list is cached between calls. Saving replaces a file atomically and
 * then prunes old ones. Loading walks from the highest index down until a file passes reading, the
 * file check and state decoding, and only then renames the failures it passed. Reading raw
 * snapshot data looks at the highest index alone.
 */
#include "metadata/store.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "metadata/snapshot_file.h"
#include "metadata/state_codec.h"
#include "util/file_util.h"
#include "util/logging/logging.h"

namespace zududor::metadata {

namespace {

constexpr std::string_view kLogTarget = "zududor::metadata::store";

namespace fs = std::filesystem;

}  // namespace

std::expected<void, std::string> MetadataStore::save_snapshot(std::uint64_t index, std::uint64_t term,
                                                              const MetadataState& state) {
  // Encoding happens in the base class, so an implementation deals only with bytes.
  return save_payload(index, term, encode_state(state));
}

std::expected<std::shared_ptr<FileMetadataStore>, std::string> FileMetadataStore::open(const fs::path& data_dir) {
  fs::path dir = data_dir / "metadata";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing directory is no error: create_directories then returns false but leaves ec clear,
  // which is why ec is tested and not the result.
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<FileMetadataStore>(new FileMetadataStore(std::move(dir)));
}

std::vector<FileMetadataStore::Entry> FileMetadataStore::list_snapshots() const {
  std::vector<Entry> entries;
  const auto listing = util::list_directory(dir_);
  if (!listing) {
    LOG_WARN("[metadata store] cannot list {}: {}", dir_.string(), listing.error().to_string());
    return entries;
  }
  for (const std::string& name : listing->names) {
    // Names that do not parse as snapshot names are passed over; this is how files set aside drop
    // out of the listing.
    if (auto index = parse_snapshot_file_name(name)) entries.push_back(Entry{*index, dir_ / name});
  }
  // Compares the parsed numbers, not the names, so callers can take the last entry as the newest.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  return entries;
}

std::expected<void, std::string> FileMetadataStore::save_payload(std::uint64_t index, std::uint64_t term,
                                                                 std::string_view payload) {
  const std::string image = encode_snapshot_file(index, term, payload);
  const fs::path target = dir_ / snapshot_file_name(index);
  // The temporary file lies in the same directory, so the rename stays within one file system. A
  // failure returns before retention runs and leaves the older snapshots in place.
  if (auto written = util::atomic_replace(target, image, dir_ / snapshot_temp_name(index)); !written) {
    return std::unexpected(written.error().to_string());
  }
  LOG_INFO("[metadata store] saved snapshot at index={}, term={}, size={}", index, term, image.size());

  // Retention: the two highest indexes stay, and so does the file just written even when
  // higher ones exist.
  const std::vector<Entry> entries = list_snapshots();
  // Written as i + 2 < size because size - 2 would wrap around for fewer than two entries. With
  // five files, i takes 0, 1 and 2 and the three lowest are candidates. With 10, 20 and 30 where
  // 10 was just written, only 10 is a candidate and it is kept, so all three stay.
  for (std::size_t i = 0; i + 2 < entries.size(); ++i) {
    if (entries[i].path.filename() == target.filename()) continue;
    // A failed removal does not fail the save, as the new snapshot is already written; the next
    // save lists the directory again and retries.
    std::error_code ignored;
    fs::remove(entries[i].path, ignored);
  }
  return {};
}

std::expected<std::optional<LoadedSnapshot>, std::string> FileMetadataStore::load_latest_snapshot() {
  const std::vector<Entry> entries = list_snapshots();
  if (entries.empty()) return std::nullopt;
  std::vector<fs::path> unreadable;  // newer than the one finally loaded
  // With files 10, 20 and 30 where 30 is damaged, 20 is loaded and 30 is renamed; 10 is never
  // read.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string path = it->path.string();
    auto image = util::read_file(it->path);
    if (!image) {
      LOG_WARN("[metadata store] failed to read {}: {}", path, image.error().to_string());
      unreadable.push_back(it->path);
      continue;
    }
    auto file = decode_snapshot_file(*image);
    if (!file) {
      LOG_WARN("[metadata store] corrupt snapshot {}: {}", path, file.error());
      unreadable.push_back(it->path);
      continue;
    }
    // A file can pass its own check and still hold a state that does not decode, so this is a
    // separate step with the same fallback to an older file.
    auto state = decode_state(file->payload);
    if (!state) {
      LOG_WARN("[metadata store] failed to deserialize {}: {}", path, state.error());
      unreadable.push_back(it->path);
      continue;
    }
    state->rebuild_shard_index();
    LOG_INFO("[metadata store] loaded snapshot: index={}, term={}, {} shards, {} nodes, {} CFs", file->index,
             file->term, state->shards.size(), state->nodes.size(), state->column_families.size());
    // Index and term come from the file's content, not from its name. Renaming happens only here,
    // once a good snapshot is in hand.
    return LoadedSnapshot{file->index, file->term, std::move(*state), it->path, set_aside(unreadable)};
  }
  return std::unexpected(
      fmt::format("{} snapshot file(s) in {} and none of them is readable", entries.size(), dir_.string()));
}

std::vector<fs::path> FileMetadataStore::set_aside(const std::vector<fs::path>& unreadable) const {
  std::vector<fs::path> moved_to;
  for (const fs::path& path : unreadable) {
    fs::path aside = path;
    // Operator += extends the file name itself, whereas / would add a path component.
    aside += ".unreadable";
    if (auto moved = util::rename_synced(path, aside); !moved) {
      LOG_WARN("[metadata store] failed to move unreadable snapshot {} aside: {}", path.string(),
               moved.error().to_string());
      // The file kept its old name, so that name is reported and the next load will try the file
      // again. The load in progress still succeeds.
      moved_to.push_back(path);
    } else {
      LOG_WARN("[metadata store] moved unreadable snapshot {} to {}", path.string(), aside.string());
      moved_to.push_back(std::move(aside));
    }
  }
  return moved_to;
}

std::expected<std::optional<SnapshotData>, std::string> FileMetadataStore::get_snapshot_data() {
  const std::vector<Entry> entries = list_snapshots();
  if (entries.empty()) return std::nullopt;
  auto image = util::read_file(entries.back().path);
  if (!image) return std::unexpected(image.error().to_string());
  auto file = decode_snapshot_file(*image);
  if (!file) return std::unexpected(file.error());
  // The payload is copied into an owned string, since the image it was decoded from ends with this
  // call.
  return SnapshotData{file->index, file->term, std::string(file->payload)};
}

std::expected<void, std::string> FileMetadataStore::purge_snapshots_before(std::uint64_t index) {
  for (const Entry& entry : list_snapshots()) {
    // The bound is exclusive: with files 10, 20 and 30, purging before 20 removes only 10.
    if (entry.index >= index) continue;
    std::error_code ec;
    // A file that is already gone makes remove return false without an error, and that counts as
    // purged. Removal runs in ascending order, so a failure leaves the higher indexes untouched.
    if (!fs::remove(entry.path, ec) && ec) return std::unexpected(ec.message());
    LOG_INFO("[metadata store] purged snapshot at index={}", entry.index);
  }
  return {};
}

}  // namespace zududor::metadata
