// TcpProxy: loopback TCP links between the processes of a test cluster, each a listener that
// forwards every accepted connection to a target port, all served by one thread (poll). A test
// cuts, blackholes or slows any link while the processes run, which partitions them without
// root rights.
//
//   TcpProxy proxy;
//   int port = proxy.add_link("raft->2", node2_raft_port);   // peers dial `port`
//   proxy.set_cut("raft->2", true);          // open connections close, new ones are refused
//   proxy.set_delay("raft->2", 50ms);        // bytes arrive 50 ms later, in order
//
// A link can also be cut for some sources only: the proxy asks the source resolver which
// process holds the other end of a connection (socket_owner.h), once per connection and only
// while its link has sources to cut (the lookup reads /proc and holds up every link), and
// cuts the connections whose source is in the link's cut set.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zududor::cluster_testing {

enum class LinkMode {
  kOpen,       // bytes pass (after the link's delay)
  kCut,        // connections close at once; new ones are closed when accepted
  kBlackhole,  // connections stay open but every byte is dropped
};

class TcpProxy {
 public:
  // `resolve_source(peer_port)`: a name for the process that connected from that loopback
  // port, or "" when unknown.
  explicit TcpProxy(std::function<std::string(int peer_port, int listen_port)> resolve_source = {});
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // Listens on a free loopback port forwarding to 127.0.0.1:`target_port`; the listening port.
  int add_link(const std::string& name, int target_port);
  void set_mode(const std::string& name, LinkMode mode);
  void set_delay(const std::string& name, std::chrono::milliseconds delay);
  // Connections of the link from these sources are cut; the others keep the link's mode.
  void cut_sources(const std::string& name, std::set<std::string> sources);
  // New connections of the link go to `target_port`; open ones keep theirs.
  void retarget(const std::string& name, int target_port);
  // Every link open, undelayed, with no cut sources.
  void heal();

  // Bytes the link has forwarded so far, both ways.
  std::uint64_t forwarded_bytes(const std::string& name) const;

 private:
  struct Link;
  struct Connection;
  void run(std::stop_token stop);
  void close_connection(Connection& c);
  const std::string& source_of(Connection& c);
  void close_link_connections(Link& link, const std::set<std::string>* only_sources);
  Link& link(const std::string& name);
  const Link& link(const std::string& name) const;

  std::function<std::string(int, int)> resolve_source_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int wake_[2] = {-1, -1};
  std::jthread thread_;
};

}  // namespace zududor::cluster_testing
