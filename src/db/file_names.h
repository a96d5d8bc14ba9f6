// Names of the numbered files in a database's directories: tables "{:06}.sst", graph SSTs
// "{:06}.gsst", log files "{:06}.wal".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::db {

// "{:06}.wal": at least six digits, zero-padded.
std::string wal_file_name(std::uint64_t number);

// The number of a name "{n}{extension}": an optional leading '+', then decimal digits that fit
// in 64 bits, then exactly the extension. Anything else ("12a.sst", "000123.sst.tmp", ".sst")
// is not a numbered file.
std::optional<std::uint64_t> parse_numbered_name(std::string_view name, std::string_view extension);

// The largest number among the numbered files of `dir` with the extension; 0 when there is
// none or the directory cannot be listed.
std::uint64_t max_numbered_file(const std::filesystem::path& dir, std::string_view extension);

}  // namespace zududor::db
