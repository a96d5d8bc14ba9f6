// ScanCursors: the SCAN cursors handed to Redis clients.
//
// Redis clients treat a SCAN cursor as an unsigned 64-bit decimal number (redis-cli --scan
// and go-redis parse it so, node-redis keeps it as a JavaScript number), while the cluster's
// scan cursor is a byte string of any length. The endpoint therefore hands out numbers and
// keeps the cluster cursor behind each: a random id below 2^53 (so it survives every client,
// and an id from before a restart is refused rather than taken for another listing). Ids are
// shared by all connections of a server, since clients with connection pools may continue a
// listing on another connection.
//
// The table is bounded by a count and a byte total; the oldest cursors are dropped first. A
// client that comes back with a dropped cursor is told "invalid cursor" and starts again.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zududor::network::redis_service {

class ScanCursors {
 public:
  static constexpr std::size_t kDefaultMaxCursors = 65536;
  static constexpr std::size_t kDefaultMaxBytes = 64 << 20;

  explicit ScanCursors(std::size_t max_cursors = kDefaultMaxCursors, std::size_t max_bytes = kDefaultMaxBytes);

  // A new id (never 0) for `cursor`.
  std::uint64_t remember(std::string cursor);
  // The cluster cursor behind `id`, or nothing when it was never handed out or was dropped.
  std::optional<std::string> find(std::uint64_t id) const;

  std::size_t size() const;

 private:
  const std::size_t max_cursors_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::string> cursors_;
  std::deque<std::uint64_t> order_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace zududor::network::redis_service
