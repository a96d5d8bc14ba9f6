// Ordered walks over the live pairs of one column family, for the agent managers' rebuilds
// and merges.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "db/db_impl.h"

namespace zududor::agent {

// Calls `visit` for every live pair of the column family whose key begins with `prefix` (an
// empty prefix: every pair), in key order, reading the database page by page. Stops at the
// first error, of the database or of `visit`, and returns it. An unknown column family holds
// nothing.
Status for_each_with_prefix(db::DBImpl& db, std::uint32_t cf, std::string_view prefix,
                            const std::function<Status(std::string_view key, std::string_view value)>& visit);

}  // namespace zududor::agent
