// A Redis-protocol client for the fault workload: one connection to the gateway's Redis port,
// commands sent one at a time, each reply awaited at most a given time. A connection that
// breaks or stalls is closed and opened afresh by the next command, so a client whose gateway
// connection went through a fault goes on as real clients do.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zududor::cluster_testing {

// One reply: an error ("-..." line), a status ("+..."), a bulk string or the null bulk string.
struct RespReply {
  bool error = false;
  std::optional<std::string> value;  // status text or bulk; nullopt: the null bulk string
};

class RespClient {
 public:
  RespClient(int port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}
  ~RespClient();
  RespClient(const RespClient&) = delete;
  RespClient& operator=(const RespClient&) = delete;

  // The reply to `command`, or nothing when the connection failed or the reply did not come
  // in time (the command's outcome is then unknown).
  std::optional<RespReply> call(const std::vector<std::string>& command);

 private:
  bool connect();
  void close();
  // The next line of the reply without its CRLF; false when it does not come in time.
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  bool read_bytes(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);
  bool fill(std::chrono::steady_clock::time_point deadline);

  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buffer_;  // bytes received and not yet taken
};

}  // namespace zududor::cluster_testing
