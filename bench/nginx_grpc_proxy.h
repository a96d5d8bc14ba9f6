// nginx (Debian's nginx-light) as a plain gRPC reverse proxy in front of one loopback port, for
// benchmarks that measure a hop of our own beside a stock proxy doing the same forwarding.
//
// Everything nginx writes stays in a folder of the caller's: its configuration, pid file, error
// log and temporary files (nginx runs with that folder as its prefix and its startup error log
// there, so it touches no root-owned path). It runs in the foreground as a child of this
// process and is stopped (SIGTERM, nginx's fast shutdown) on destruction.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "child_process.h"
#include "common/free_port.h"

namespace zududor::bench {

class NginxGrpcProxy {
 public:
  // Proxies HTTP/2 cleartext on a free loopback port to `target_port`, with `workers` worker
  // processes.
  NginxGrpcProxy(const std::filesystem::path& folder, int target_port, int workers)
      : folder_(folder), port_(test_support::free_port()) {
    std::filesystem::create_directories(folder_ / "temp");
    // Connections to the target are kept open and reused (nginx opens one per call in flight,
    // as it does not multiplex calls onto an upstream connection), and neither side closes a
    // connection after a number of calls, so the measured calls pay no reconnections.
    std::ofstream(folder_ / "nginx.conf") << fmt::format(R"(daemon off;
worker_processes {workers};
pid nginx.pid;
error_log error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path temp/client_body;
  proxy_temp_path temp/proxy;
  fastcgi_temp_path temp/fastcgi;
  uwsgi_temp_path temp/uwsgi;
  scgi_temp_path temp/scgi;
  keepalive_requests 100000000;
  upstream target {{
    server 127.0.0.1:{target};
    keepalive 256;
    keepalive_requests 100000000;
  }}
  server {{
    listen 127.0.0.1:{port} http2;
    location / {{ grpc_pass grpc://target; }}
  }}
}}
)",
                                                         fmt::arg("workers", workers), fmt::arg("target", target_port),
                                                         fmt::arg("port", port_));
    nginx_.emplace(std::vector<std::string>{"nginx", "-p", folder_.string() + "/", "-c", "nginx.conf", "-e", "error.log"});
  }

  // Waits (ten seconds at most) until nginx accepts connections on its port; false when it
  // could not be started or has exited (its error log says why).
  bool ready() {
    for (int attempt = 0; attempt < 200 && nginx_->running(); ++attempt) {
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int port() const { return port_; }
  std::filesystem::path error_log() const { return folder_ / "error.log"; }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
  }

  std::filesystem::path folder_;
  int port_;
  std::optional<ChildProcess> nginx_;  // started once the configuration is written
};

}  // namespace zududor::bench
