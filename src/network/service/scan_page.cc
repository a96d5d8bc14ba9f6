/*
 * Computes encoded sizes and fills a page against a running byte total, closing it as soon as
 * nothing more can join.
 */
#include "network/service/scan_page.h"

#include <algorithm>

#include "util/coding.h"

namespace zududor::network::service {

std::size_t bytes_field_bytes(std::size_t length) {
  // One tag byte, the length varint, then the payload: 200 bytes take 1 + 2 + 200 = 203.
  return length == 0 ? 0 : 1 + static_cast<std::size_t>(coding::varint_length(length)) + length;
}

std::size_t scan_entry_bytes(std::string_view key, std::string_view value) {
  const std::size_t body = bytes_field_bytes(key.size()) + bytes_field_bytes(value.size());
  return 1 + static_cast<std::size_t>(coding::varint_length(body)) + body;
}

std::uint32_t effective_scan_limit(std::uint32_t limit) {
  return limit == 0 ? db::DBImpl::kDefaultScanLimit : std::min(limit, db::DBImpl::kMaxScanLimit);
}

ScanPage::ScanPage(std::uint32_t limit, std::size_t budget) : limit_(effective_scan_limit(limit)), budget_(budget) {}

bool ScanPage::add(std::string key, std::string value) {
  if (full_) return false;
  const std::size_t entry = scan_entry_bytes(key, value);
  // The cursor's bytes are added only for this test and never to bytes_, because each new last
  // entry replaces the cursor.
  if (!page_.entries.empty() && bytes_ + entry + bytes_field_bytes(key.size()) > budget_) {
    full_ = true;
    return false;
  }
  bytes_ += entry;
  // A page already past its budget (an entry that came alone) takes nothing more.
  const bool spent = bytes_ + bytes_field_bytes(key.size()) >= budget_;
  page_.entries.emplace_back(std::move(key), std::move(value));
  full_ = spent || page_.entries.size() == limit_;
  return true;
}

db::ScanResult ScanPage::finish() && {
  // full_ is set only once an entry is held, so back() is valid.
  if (full_) page_.next_cursor = page_.entries.back().first;
  return std::move(page_);
}

}  // namespace zududor::network::service
