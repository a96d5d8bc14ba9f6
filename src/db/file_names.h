// Names of the numbered files in a database's directories: tables "{:06}.sst", graph SSTs
// "{:06}.gsst", log files "{:06}.wal".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zududor::db {

// "{:06}.wal": at least six digits, zero-padded.
std::string wal_file_name(std::uint64_t number);

}  // namespace zududor::db
