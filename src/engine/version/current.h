// CURRENT: the file in the database directory that names the live manifest.
//
// The database has one manifest for its whole life, "MANIFEST-000001" in the manifest
// directory; CURRENT holds that name and a newline (16 bytes). A database directory without a
// readable CURRENT is either new or lost its pointer; recovery tells the two apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::version {

constexpr std::string_view kManifestFileName = "MANIFEST-000001";
constexpr std::string_view kCurrentFileName = "CURRENT";

// Writes CURRENT in `db_dir` so that a crash leaves either the old or the new file: the text
// goes to "CURRENT.tmp", which is synced and renamed over CURRENT, and then the directory is
// synced so that the new name itself survives. Failures are Io.
Status write_current(const std::filesystem::path& db_dir);

// The manifest name CURRENT in `db_dir` holds: its text with trailing newlines removed and
// then white space trimmed at both ends. Nothing when the file is missing, unreadable, not
// UTF-8, or holds nothing else.
std::optional<std::string> read_current(const std::filesystem::path& db_dir);

}  // namespace zududor::engine::version
