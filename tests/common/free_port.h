// A loopback TCP port that is free now and stays reserved for this process, for tests and
// benchmarks that start servers or programs on fixed addresses.
//
// The port comes from above the kernel's range of ephemeral ports (ip_local_port_range), so no
// outgoing connection of any process can be given it between this call and the server's bind
// (or while a server on it restarts). Callers in other processes are kept off it by a lock file
// per port, held until this process ends: a test may leave a port unbound for a while, and a
// bind check alone would then hand the same port to another test. When there is no room above
// the range or no lock can be made, the kernel picks the port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace zududor::test_support {

// Binds `port` on loopback (0: any) and returns the port bound, or 0 when it cannot be bound.
inline int bind_loopback_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("free_port: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof(address);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

inline int free_port() {
  static std::mutex mutex;
  static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  int ephemeral_low = 32768;
  int ephemeral_high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low >> ephemeral_high;
  const int room = 65535 - ephemeral_high;
  const std::filesystem::path lock_dir = std::filesystem::temp_directory_path() / "zududor-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(lock_dir, ignored);
  ::chmod(lock_dir.c_str(), 01777);
  if (room >= 256) {
    std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const int port = ephemeral_high + 1 + static_cast<int>(random() % static_cast<unsigned>(room));
      const std::string lock_file = (lock_dir / std::to_string(port)).string();
      const int fd = ::open(lock_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0) break;
      // The descriptor stays open, and the port reserved, until the process ends.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bind_loopback_port(port) == port) return port;
      ::close(fd);
    }
  }
  if (const int port = bind_loopback_port(0)) return port;
  throw std::runtime_error("free_port: no loopback port could be bound");
}

}  // namespace zududor::test_support
