// A whole cluster of this system's programs on loopback, started from the built binaries for
// the fault tests: three `cartograph` members, three `shardnode`s in shard mode and one
// `gateway`, with TCP proxies (tcp_proxy.h) on the links between them:
//
//   - every catalogue member reaches each peer through a link of its own ("cartograph-i->j"),
//     named in its META_PEERS;
//   - every storage node's shard Raft server sits behind a link ("raft->shardnode-i"): the
//     harness registers the node again with the link's address, so its peers dial the link;
//     connections on it are told apart by the process that opened them (socket_owner.h);
//   - the nodes and the gateway reach the catalogue through one link ("catalogue") that a
//     watcher points at the member that leads, since each of them calls one address and a
//     member answers catalogue calls only while it leads.
// The gateway reaches the nodes' data plane directly, so a node cut off from its peers still
// serves clients: the case where stale answers would show.
//
// Family cf_user is laid out as two shards, ["", "m") and ["m", ""), each replicated on all
// three nodes. Processes are named "cartograph-1".."cartograph-3", "shardnode-1"..
// "shardnode-3" and "gateway"; each logs to <dir>/<name>.log, appended across restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/tcp_proxy.h"
#include "e2e/program_process.h"
#include "zududor.grpc.pb.h"

namespace zududor::cluster_testing {

inline constexpr int kMembers = 3;
inline constexpr int kNodes = 3;
inline constexpr std::uint32_t kUserCf = 1;

struct ShardLayout {
  std::uint64_t id;
  std::string start_key;
  std::string end_key;
};
inline const std::vector<ShardLayout> kShards = {{101, "", "m"}, {102, "m", ""}};

class Cluster {
 public:
  explicit Cluster(std::filesystem::path dir);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts every program, lays cf_user out and waits until each shard has a leader and the
  // gateway answers. False (with the reason in `failure()`) when the cluster does not come up.
  bool start();

  // kill -9 of one program, and its start again on the same data.
  void kill(const std::string& name);
  void restart(const std::string& name);
  // kill -9 of every program, then every program started again; waits as start() does.
  bool full_restart();

  // Links between programs in different groups are cut; names not in any group keep their
  // links. Catalogue links and shard Raft links only: clients keep reaching every node.
  void partition(const std::vector<std::set<std::string>>& groups);
  // Every byte to `name`'s shard Raft server (or catalogue member) arrives `delay` late.
  void slow(const std::string& name, std::chrono::milliseconds delay);
  void heal();

  // Whether a put through the gateway to each shard succeeds now.
  bool serves_writes();

  // The node (1..3) the catalogue names as the shard's leader, 0 when none or unknown.
  std::uint64_t shard_leader(std::uint64_t shard_id);
  // "cartograph-i" of the member with the newest leadership that still runs; "" if none.
  std::string catalogue_leader();
  // The term of the newest leadership any member's log tells of (0: none yet).
  std::uint64_t catalogue_term() const;

  // After healing: waits until every replica of each shard holds the same entries and every
  // member the same catalogue; "" when they do, else what differs.
  std::string check_replicas_equal(std::chrono::seconds patience);
  std::string check_catalogues_equal(std::chrono::seconds patience);

  int gateway_port() const { return gateway_port_; }
  std::string failure() const { return failure_; }
  // For a failing test's message: the last `lines_each` lines of every program's log that
  // tell of leadership, warnings or errors, and where the logs are.
  std::string log_digest(std::size_t lines_each = 40) const;

 private:
  struct Program {
    std::filesystem::path binary;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    std::unique_ptr<e2e::ProgramProcess> process;
  };

  void launch(const std::string& name);
  bool wait_for(const std::string& what, auto condition, std::chrono::seconds limit = std::chrono::seconds(60));
  bool register_through_links();
  bool lay_out_shards();
  bool wait_ready();
  std::string source_of(int peer_port, int listen_port);
  std::string log_of(const std::string& name) const;
  zududor::Cartograph::Stub& catalogue_stub();
  bool propose(const std::string& op_json);
  std::optional<std::vector<ShardInfoProto>> user_shards(int port);
  std::string scan_shard(int node, std::uint64_t shard_id, bool* ok);

  std::filesystem::path dir_;
  std::string failure_;
  std::map<std::string, Program> programs_;
  std::map<std::string, int> registrations_;  // node name -> registrations seen in its log
  int member_ports_[kMembers] = {};
  int data_ports_[kNodes] = {};
  int raft_ports_[kNodes] = {};
  int raft_links_[kNodes] = {};
  int gateway_port_ = 0;
  int front_port_ = 0;

  mutable std::mutex pids_mutex_;
  std::map<pid_t, std::string> pids_;
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<zududor::Cartograph::Stub> catalogue_;
  std::jthread leader_watch_;
};

}  // namespace zududor::cluster_testing
