// ConnectionTable: the connections one listener has handed to its gRPC server, for the
// connection cap and for closing a connection whose client abuses stream resets.
//
// gRPC owns a connection once it has it and tells nobody when it closes it. The table keeps,
// for each descriptor it admitted, the identity of the socket (device and inode); a
// descriptor that no longer names that socket (closed, or since reused for another file) is a
// connection gRPC has closed. The table looks when it must: when a connection is admitted at
// the cap (at most once per kSweepInterval) and when a call of a connection is reported.
//
// Stream resets: gRPC 1.51 forgets a stream its client resets at once, so a client may open
// and reset streams without end while the server still builds and tears down a call for
// each (the HTTP/2 "rapid reset" attack). Calls that end cancelled are reported here by the
// connection name gRPC gives them ("fd:N" for a connection handed over by descriptor); a
// connection with more than kMaxResetsPerWindow of them within kResetWindow is shut down.
// The calls already read from it still run down; only what the client sends later is not read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zududor::network::grpc_service {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Twice the calls one connection may have in progress: a client that cancels everything it
  // has in flight, twice over, is still within it.
  static constexpr std::uint32_t kMaxResetsPerWindow = 2048;
  static constexpr Clock::duration kResetWindow = std::chrono::seconds(10);
  static constexpr Clock::duration kSweepInterval = std::chrono::milliseconds(100);

  // At most `capacity` connections are open at once.
  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

  // Records the accepted socket `fd` as open; false, recording nothing, when `capacity`
  // connections are open still.
  bool admit(int fd);

  // The connections open now.
  std::size_t open_count();

  // A call of the connection gRPC names `peer` ended cancelled (by its client, or because
  // the connection failed). Names that are not "fd:N", or that name no admitted connection,
  // are ignored. Returns true when this shut the connection down.
  bool call_cancelled(std::string_view peer);

 private:
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    std::string peer;  // the client's address, for the log
    Clock::time_point window_start;
    std::uint32_t resets = 0;
    bool shut_down = false;
  };

  // Whether `fd` still names the socket of `entry`.
  static bool still_open(int fd, const Entry& entry);
  void sweep_locked(Clock::time_point now);

  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<int, Entry> entries_;
  Clock::time_point last_sweep_{};
  bool swept_ = false;
};

// The tables of a server's listeners, one each.
using ConnectionTables = std::vector<std::shared_ptr<ConnectionTable>>;

}  // namespace zududor::network::grpc_service
