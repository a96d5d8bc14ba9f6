/*
 * Visits the pairs under a prefix by fetching one page after another, each from the cursor the
 * last one returned.
 */
#include "agent/prefix_scan.h"

#include <string>

namespace zududor::agent {

Status for_each_with_prefix(db::DBImpl& db, std::uint32_t cf, std::string_view prefix,
                            const std::function<Status(std::string_view key, std::string_view value)>& visit) {
  std::string cursor;
  for (;;) {
    ZUDUDOR_ASSIGN_OR_RETURN(db::ScanResult page, db.scan(cf, prefix, cursor, db::DBImpl::kMaxScanLimit));
    for (const auto& [key, value] : page.entries) ZUDUDOR_TRY(visit(key, value));
    // The empty cursor marks the end, not an empty page.
    if (page.next_cursor.empty()) return {};
    cursor = std::move(page.next_cursor);
  }
}

}  // namespace zududor::agent
