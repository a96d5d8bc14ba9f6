#include "cluster/socket_owner.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zududor::cluster_testing {

std::optional<unsigned long> loopback_socket_inode(int local_port, int remote_port) {
  // Lines read "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
  // addresses as hex: "0100007F:1F90" in tcp, "0000000000000000FFFF00000100007F:1F90" (IPv4
  // mapped, as gRPC's dual-stack sockets connect) in tcp6.
  const std::string local = fmt::format("0100007F:{:04X}", local_port);
  const std::string remote = fmt::format("0100007F:{:04X}", remote_port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(file);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (local_address.ends_with(local) && remote_address.ends_with(remote)) return inode;
    }
  }
  return std::nullopt;
}

std::string socket_owner(unsigned long inode, const std::map<pid_t, std::string>& processes) {
  const std::string wanted = fmt::format("socket:[{}]", inode);
  for (const auto& [pid, name] : processes) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry.path(), unreadable).string() == wanted) return name;
    }
  }
  return "";
}

}  // namespace zududor::cluster_testing
