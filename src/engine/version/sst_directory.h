// The SST directory's numbered files, and how a new file gets its final name.
//
// A new table or graph SST is written under its pending name ("000012.sst.pending") and gets
// its final name ("000012.sst") only once the manifest record that lists it is durable
// (publish_pending_file). Hence:
//  - a file under a final name was listed by a durable record. If the intact records of the
//    manifest neither list it nor removed it, the manifest lost records: deleting the file
//    would lose data that nobody can see missing, so recovery refuses to open instead;
//  - a pending file that no intact record lists is the output of a flush or compaction cut
//    short before its record became durable (a crash): it holds nothing acknowledged.
//  - a pending file that an intact record lists lost its rename to a crash; recovery
//    publishes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/version/file_meta.h"
#include "error/db_error.h"

namespace zududor::engine::version {

// "{final_name}.pending".
std::string pending_file_name(std::string_view final_name);

// One numbered file of the SST directory: a table ("{n}.sst"), a graph SST ("{n}.gsst"), or
// either under its pending name.
struct SstDirectoryEntry {
  std::uint64_t number = 0;
  std::string name;
  bool pending = false;
};

struct SstDirectory {
  std::vector<SstDirectoryEntry> files;  // in directory order; other names are left out
  std::uint64_t max_number = 0;          // the largest number among them, 0 when none
};

// Lists the numbered files of `dir`. Entries that cannot be read are skipped (and logged);
// a directory that cannot be listed is Io.
Result<SstDirectory> scan_sst_directory(const std::filesystem::path& dir);

// Gives `file` its final name in `dir` after the record that lists it became durable: renames
// its pending file, if there is one. A file already under its final name (moved between
// levels, or published before) is left as it is. Io when the rename fails, or when a file
// already holds the final name next to a pending one: that one is never replaced.
Status publish_pending_file(const std::filesystem::path& dir, const FileMetaData& file);

}  // namespace zududor::engine::version
