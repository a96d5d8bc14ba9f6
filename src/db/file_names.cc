/*
 * Formats log file names: 7 gives "000007.wal", 1234567 gives "1234567.wal".
 */
#include "db/file_names.h"

#include <fmt/format.h>

namespace zududor::db {

std::string wal_file_name(std::uint64_t number) { return fmt::format("{:06}.wal", number); }

}  // namespace zududor::db
