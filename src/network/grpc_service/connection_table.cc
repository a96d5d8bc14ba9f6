#include "network/grpc_service/connection_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "util/logging/logging.h"

namespace zududor::network::grpc_service {

namespace {

constexpr std::string_view kLogTarget = "zududor::network::grpc_service";

std::string peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "an unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
  }
  return "an unknown peer";
}

// The descriptor of a connection gRPC names "fd:N".
std::optional<int> descriptor_of(std::string_view peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (!peer.starts_with(kPrefix)) return std::nullopt;
  peer.remove_prefix(kPrefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
  if (ec != std::errc() || end != peer.data() + peer.size() || fd < 0) return std::nullopt;
  return fd;
}

}  // namespace

bool ConnectionTable::still_open(int fd, const Entry& entry) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == entry.device &&
         info.st_ino == entry.inode;
}

void ConnectionTable::sweep_locked(Clock::time_point now) {
  std::erase_if(entries_, [](const auto& item) { return !still_open(item.first, item.second); });
  last_sweep_ = now;
  swept_ = true;
}

bool ConnectionTable::admit(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  std::lock_guard lock(mu_);
  // The kernel handed out `fd`: a connection recorded under it has been closed.
  if (auto it = entries_.find(fd); it != entries_.end()) entries_.erase(it);
  if (entries_.size() >= capacity_) {
    const Clock::time_point now = Clock::now();
    if (!swept_ || now - last_sweep_ >= kSweepInterval) sweep_locked(now);
    if (entries_.size() >= capacity_) return false;
  }
  Entry entry;
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  entry.peer = peer_address(fd);
  entries_.emplace(fd, std::move(entry));
  return true;
}

std::size_t ConnectionTable::open_count() {
  std::lock_guard lock(mu_);
  sweep_locked(Clock::now());
  return entries_.size();
}

bool ConnectionTable::call_cancelled(std::string_view peer) {
  const std::optional<int> fd = descriptor_of(peer);
  if (!fd) return false;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(*fd);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  // gRPC closes a connection's descriptor only once every call of the connection is gone, so
  // while the reporting call lives `fd` names its connection: an entry for another socket is
  // one whose connection has closed.
  if (entry.shut_down || !still_open(*fd, entry)) return false;
  const Clock::time_point now = Clock::now();
  if (entry.resets == 0 || now - entry.window_start > kResetWindow) {
    entry.window_start = now;
    entry.resets = 0;
  }
  if (++entry.resets <= kMaxResetsPerWindow) return false;
  ::shutdown(*fd, SHUT_RDWR);  // gRPC sees the connection end, and closes it once its calls are gone
  entry.shut_down = true;
  LOG_WARN("closing the connection from {}: more than {} calls cancelled within {} s", entry.peer,
           kMaxResetsPerWindow, std::chrono::duration_cast<std::chrono::seconds>(kResetWindow).count());
  return true;
}

}  // namespace zududor::network::grpc_service
