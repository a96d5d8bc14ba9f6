// Which of a test's child processes holds the client end of a loopback TCP connection, read
// from /proc (no rights beyond owning the processes): the proxy names the source of each
// connection it accepts this way, so a partition can cut the links from one process only.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace zududor::cluster_testing {

// The inode of the IPv4 loopback socket bound to `local_port` and connected to `remote_port`.
std::optional<unsigned long> loopback_socket_inode(int local_port, int remote_port);

// The name of the first process in `processes` (pid -> name) that has socket `inode` open; ""
// when none has.
std::string socket_owner(unsigned long inode, const std::map<pid_t, std::string>& processes);

}  // namespace zududor::cluster_testing
