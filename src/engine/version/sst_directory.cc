/*
 * Recognises numbered files by name and moves a finished file from its pending name to its final
 * one. The scan strips the pending suffix before it tries the extensions, so a file yields the
 * same number in both states. Publishing derives both names from the file's metadata and tests
 * them in turn before renaming, so that repeating the call after a success changes nothing.
 */
#include "engine/version/sst_directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/file_util.h"
#include "util/text.h"

namespace zududor::engine::version {
namespace {

constexpr std::string_view kPendingSuffix = ".pending";
constexpr std::array<std::string_view, 2> kExtensions = {".sst", ".gsst"};

// Whether something exists at `path` (a dangling symbolic link counts); Io when it cannot be told.
Result<bool> name_taken(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(DBError::io_errno(errno));
}

}  // namespace

std::string pending_file_name(std::string_view final_name) {
  return std::string(final_name) + std::string(kPendingSuffix);
}

Result<SstDirectory> scan_sst_directory(const std::filesystem::path& dir) {
  ZUDUDOR_ASSIGN_OR_RETURN(const util::DirectoryListing listing, util::list_directory(dir));
  SstDirectory result;
  for (const std::string& name : listing.names) {
    // "000012.sst.pending" becomes the base "000012.sst" with pending set, while the entry keeps
    // the full name as found on disk.
    const bool pending = std::string_view(name).ends_with(kPendingSuffix);
    const std::string_view base =
        pending ? std::string_view(name).substr(0, name.size() - kPendingSuffix.size()) : std::string_view(name);
    for (const std::string_view extension : kExtensions) {
      if (const auto number = util::parse_numbered_name(base, extension)) {
        result.files.push_back({*number, name, pending});
        // Pending files count too: a final 12 beside a pending 15 gives 15.
        result.max_number = std::max(result.max_number, *number);
        break;
      }
    }
  }
  return result;
}

Status publish_pending_file(const std::filesystem::path& dir, const FileMetaData& file) {
  const std::filesystem::path final_path = dir / file.file_name();
  const std::filesystem::path pending_path = dir / pending_file_name(file.file_name());
  ZUDUDOR_ASSIGN_OR_RETURN(const bool pending, name_taken(pending_path));
  // A file published earlier has no pending name left, so this is a success and the final name is
  // not examined.
  if (!pending) return {};
  // One process holds the directory (its lock), so nothing can take the name between this
  // test and the rename.
  ZUDUDOR_ASSIGN_OR_RETURN(const bool taken, name_taken(final_path));
  // This test has to precede the rename, because rename replaces an existing target without
  // reporting it.
  if (taken) {
    return fail(DBError::io(fmt::format("cannot publish {}: {} already exists and is never replaced",
                                        text::debug_path(pending_path), text::debug_path(final_path))));
  }
  if (std::rename(pending_path.c_str(), final_path.c_str()) != 0) return fail(DBError::io_errno(errno));
  return {};
}

}  // namespace zududor::engine::version
