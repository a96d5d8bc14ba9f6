// WriteNotification: one write the database applied, as it publishes it to write watchers.
//
// The database publishes one list per applied write (a single put gives a list of one; a batch
// gives one notification per operation, in batch order) on its broadcast channel
// (DBImpl::subscribe_writes); watchers filter by column family and key prefix themselves. The
// value, expiry and sequence number are not carried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zududor::db {

struct WriteNotification {
  std::string key;  // the user key as written
  std::uint32_t cf = 0;
  bool is_delete = false;  // false for a put and for a merge operand

  friend bool operator==(const WriteNotification&, const WriteNotification&) = default;
};

using WriteNotifications = std::vector<WriteNotification>;

}  // namespace zududor::db
