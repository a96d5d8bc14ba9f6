/*
 * Maps random ids to cluster cursors; the map, the queue of ids and the byte total change together
 * under one mutex, so each queued id has its entry in the map.
 */
#include "network/redis_service/scan_cursors.h"

#include <algorithm>

#include "util/random.h"

namespace zududor::network::redis_service {

namespace {
constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;
}

ScanCursors::ScanCursors(std::size_t max_cursors, std::size_t max_bytes)
    : max_cursors_(std::max<std::size_t>(max_cursors, 1)), max_bytes_(max_bytes) {}

std::uint64_t ScanCursors::remember(std::string cursor) {
  std::lock_guard lock(mu_);
  std::uint64_t id;
  do {
    id = random::uniform(1, kMaxId);
  } while (cursors_.contains(id));
  // Counted before the next line moves the string away.
  bytes_ += cursor.size();
  cursors_.emplace(id, std::move(cursor));
  order_.push_back(id);
  // The newest cursor always stays, even alone past the byte bound.
  while (order_.size() > 1 && (order_.size() > max_cursors_ || bytes_ > max_bytes_)) {
    const auto oldest = cursors_.find(order_.front());
    bytes_ -= oldest->second.size();
    cursors_.erase(oldest);
    order_.pop_front();
  }
  return id;
}

std::optional<std::string> ScanCursors::find(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  const auto it = cursors_.find(id);
  if (it == cursors_.end()) return std::nullopt;
  // Returns a copy, since another thread may drop the entry once the lock is released.
  return it->second;
}

std::size_t ScanCursors::size() const {
  std::lock_guard lock(mu_);
  return cursors_.size();
}

}  // namespace zududor::network::redis_service
