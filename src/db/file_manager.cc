/*
 * Removes one numbered table file from the SST directory, so that repeating a delete still
 * succeeds.
 */
#include "db/file_manager.h"

#include <system_error>

#include "engine/version/file_meta.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::db {

namespace {
constexpr std::string_view kLogTarget = "zududor::db::file_manager";
}  // namespace

Status FileManager::delete_sst(std::uint64_t number) const {
  const std::filesystem::path path = sst_dir_ / engine::version::sst_file_name(number);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    LOG_WARN("[FileManager] SST file not found for deletion: {}", text::debug_path(path));
    return {};
  }
  // remove() returns false without an error when the file vanished after the check.
  if (!std::filesystem::remove(path, ec) && ec) return fail(DBError::io(ec));
  LOG_INFO("[FileManager] deleted obsolete SST {}", text::debug_path(path));
  return {};
}

}  // namespace zududor::db
