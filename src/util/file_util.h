// Whole-file helpers over plain POSIX calls, so that every failure is the system's own error
// (DBError::Io with its errno). They implement the durable write order: write and fsync a new
// file, rename it into place, then fsync the directory that holds the name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace zududor::util {

// Creates or truncates `path` (mode 0666 before the umask), writes all of `data`, fsyncs the
// file and closes it. The directory entry itself is not synced.
Status write_file_synced(const std::filesystem::path& path, std::string_view data);

// The whole content of `path`.
Result<std::string> read_file(const std::filesystem::path& path);

// Makes the directory's entries (created, renamed or removed names) durable.
Status sync_dir(const std::filesystem::path& dir);

// Renames `from` to `to` (replacing `to`), then fsyncs the directory of `to`, and that of
// `from` when it differs.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `target` with `data` so that a crash leaves either the old or the new content:
// writes and fsyncs `temp`, renames it over `target` and fsyncs the directory. On failure the
// temporary file is removed and `target` keeps its previous content.
Status atomic_replace(const std::filesystem::path& target, std::string_view data,
                      const std::filesystem::path& temp);
// As above with the temporary file "<target>.tmp".
Status atomic_replace(const std::filesystem::path& target, std::string_view data);

}  // namespace zududor::util
