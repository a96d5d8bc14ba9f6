// ShardEngine: the folders of shards the catalogue deleted for good (see shard_engine.h).
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "engine/shard/shard_engine.h"
#include "util/file_util.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_engine";

// The id of a folder named exactly as shard_dir or seeding_dir names one ("shard-{id}" or
// "shard-{id}.seeding", the id in decimal without sign or leading zeros); nothing for any
// other name.
std::optional<std::uint64_t> shard_id_of_folder(std::string_view name) {
  constexpr std::string_view kPrefix = "shard-";
  constexpr std::string_view kSeeding = ".seeding";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  if (digits.ends_with(kSeeding)) digits.remove_suffix(kSeeding.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size() || fmt::format("{}", id) != digits) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

// Marked before the close: an opening already under way finishes and the close that waits for
// it stops it again; one that starts later (from a record read before the deletion) is refused,
// so once the close returned nothing opens the shard's database or WAL again.
void ShardEngine::delete_shard(std::uint64_t shard_id) {
  mark_deleted(shard_id, true);
  if (!close_shard(shard_id)) LOG_DEBUG("[ShardEngine] deleted shard {} is not open on this node", shard_id);
  remove_deleted_folder(shard_id);
}

void ShardEngine::remove_deleted_folder(std::uint64_t shard_id) {
  std::lock_guard lock(folders_mutex_);
  for (const std::filesystem::path& dir : {shard_dir(shard_id), seeding_dir(shard_id)}) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, error))) continue;
    // A copy of the catalogue older than the shard lacks it too (the client moved to a member
    // that lags): such a shard keeps its data.
    if (!metadata_->shard_deleted(shard_id)) {
      LOG_INFO("[ShardEngine] keeping the folder {} of shard {}: the catalogue does not show it deleted for good",
               text::debug_path(dir), shard_id);
      continue;
    }
    std::filesystem::remove_all(dir, error);
    if (error) {
      LOG_WARN("[ShardEngine] failed to remove the folder {} of deleted shard {}: {}", text::debug_path(dir), shard_id,
               error.message());
      continue;
    }
    LOG_INFO("[ShardEngine] removed the folder {} of deleted shard {}", text::debug_path(dir), shard_id);
  }
}

void ShardEngine::remove_deleted_shard_folders() {
  std::error_code error;
  if (!std::filesystem::exists(data_dir_, error)) return;  // nothing made yet
  const auto listing = util::list_directory(data_dir_);
  if (!listing) {
    LOG_WARN("[ShardEngine] cannot look for the folders of deleted shards in {}: {}", text::debug_path(data_dir_),
             listing.error().to_string());
    return;
  }
  std::set<std::uint64_t> deleted;  // once per shard, whichever of its folders are there
  for (const std::string& name : listing->names) {
    const std::optional<std::uint64_t> id = shard_id_of_folder(name);
    if (id && metadata_->shard_deleted(*id)) deleted.insert(*id);
  }
  for (const std::uint64_t id : deleted) delete_shard(id);
}

}  // namespace zududor::engine::shard
