// ScanPage: one page of a scan, gathered entry by entry in key order under its two bounds: at
// most `limit` entries, and an encoded ScanResponse (entries, the cursor naming the last
// entry, has_more) of at most `budget` bytes, so that a client with default gRPC settings
// reads it (kv_limits.h). The first entry always joins, however large: a page never comes
// back empty with a cursor that does not move.
//
// The sizes below are those of the Protocol Buffers encoding of ScanResponse; the gateway
// uses them for its own pages too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/db_impl.h"
#include "network/service/kv_limits.h"

namespace zududor::network::service {

// Bytes of one element of ScanResponse.entries: its tag, its length, and the key and value
// fields (each left out when empty).
std::size_t scan_entry_bytes(std::string_view key, std::string_view value);
// Bytes of a bytes field of `length` bytes (next_cursor), left out when empty.
std::size_t bytes_field_bytes(std::size_t length);
// Bytes of a bool field that is set (has_more, partial_failure).
inline constexpr std::size_t kBoolFieldBytes = 2;

// The effective page size of a scan: 0 means 100, larger limits are capped at 10000.
std::uint32_t effective_scan_limit(std::uint32_t limit);

class ScanPage {
 public:
  // `limit` as a scan request gives it: 0 means 100, more than 10000 are capped.
  explicit ScanPage(std::uint32_t limit, std::size_t budget = kScanPageBytes);

  // Adds the entry when it fits: always as the page's first; else while the page has fewer
  // than `limit` entries and the response, with this entry's key as its cursor, stays within
  // the budget. An entry that does not fit fills the page (full() is then true) and is dropped.
  bool add(std::string key, std::string value);
  // The page takes no more entries: it holds `limit` of them, its entries have used the
  // budget up (a first entry larger than the budget), or one was refused for want of room. A
  // scan stops there, and the page's cursor names its last entry.
  bool full() const { return full_; }

  // Bounds for reading the next entries: how many more the page may take, and how many bytes
  // of keys and values (an entry's encoding is larger than its key and value, so entries
  // beyond this many bytes would not fit).
  std::uint32_t entries_left() const { return static_cast<std::uint32_t>(limit_ - page_.entries.size()); }
  std::size_t bytes_left() const { return budget_ > bytes_ ? budget_ - bytes_ : 0; }

  // The page: its entries, and the last one's key as the cursor when the page is full.
  db::ScanResult finish() &&;

 private:
  std::size_t limit_;
  std::size_t budget_;
  std::size_t bytes_ = kBoolFieldBytes;  // has_more, when the page is full
  bool full_ = false;
  db::ScanResult page_;
};

}  // namespace zududor::network::service
