// Whole-file and directory helpers over plain POSIX calls, so that every failure is the
// system's own error (DBError::Io with its errno). They implement the durable write order:
// write and fsync a new file, rename it into place, then fsync the directory that holds the
// name. Directory listings skip entries that cannot be read instead of stopping at them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The names in one directory, as far as they could be read.
struct DirectoryListing {
  std::vector<std::string> names;  // in directory order, without "." and ".."
  std::uint64_t unreadable = 0;    // entries whose read failed; skipped and logged
  // False when reading kept failing at the same place and the listing ended there: the
  // position of the entries after a persistent failure is unknown, so they cannot be reached.
  bool complete = true;
};

// Lists `dir`. An entry that cannot be read is skipped (logged at warn level) and reading goes
// on with the next one; only a directory that cannot be opened fails, with Io.
Result<DirectoryListing> list_directory(const std::filesystem::path& dir);

// The number of a name "{n}{extension}": an optional leading '+', then decimal digits that fit
// in 64 bits, then exactly the extension. Anything else ("12a.sst", "000123.sst.tmp", ".sst")
// is not a numbered file.
std::optional<std::uint64_t> parse_numbered_name(std::string_view name, std::string_view extension);

// The largest number among the numbered files of `dir` with the extension; 0 when there is
// none or the directory cannot be listed. Entries that cannot be read are skipped.
std::uint64_t max_numbered_file(const std::filesystem::path& dir, std::string_view extension);

}  // namespace zududor::util
