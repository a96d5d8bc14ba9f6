// A whole cluster of this system's programs on loopback, started from the built binaries for
// the fault tests: three `cartograph` members, three `shardnode`s in shard mode and one
// `gateway`, with TCP proxies (tcp_proxy.h) on the links between them:
//
//   - every catalogue member reaches each peer through a link of its own ("cartograph-i->j"),
//     named in its META_PEERS;
//   - every storage node's shard Raft server sits behind a link ("raft->shardnode-i"), and
//     its data plane behind another ("data->shardnode-i"): each node announces its links'
//     addresses (DATA_ADVERTISE_ADDR, RAFT_ADVERTISE_ADDR), so its peers and the gateway
//     dial them from the start; connections on a Raft link are told apart by the process
//     that opened them (socket_owner.h);
//   - the nodes and the gateway know every catalogue member (a list in META_SERVER and
//     GATEWAY_META) and find the one that leads themselves.
// Partitions never cut the data links, so a node cut off from its peers still serves
// clients: the case where stale answers would show.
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

  // kill -9 of one program, and its start again on the same data (a storage node on fresh
  // ports of its own, behind the same links).
  // A storage node's restart waits until it has registered again; false (with the reason in
  // `failure()`) when it does not.
  void kill(const std::string& name);
  bool restart(const std::string& name);
  // SIGSTOP and SIGCONT of one program: while stopped it keeps its ports and connections (the
  // kernel still accepts connections for it) but answers nothing.
  void pause(const std::string& name);
  void resume(const std::string& name);
  // kill -9 of every program, then every program started again; waits as start() does.
  bool full_restart();
  // Whether `name` runs now (a program that ended by itself does not).
  bool running(const std::string& name);
  // The folder a catalogue member or storage node keeps its data in.
  std::filesystem::path data_dir(const std::string& name) const { return dir_ / name; }
  // `name`'s log, appended across its restarts.
  std::string log(const std::string& name) const { return log_of(name); }

  // Links between programs in different groups are cut; names not in any group keep their
  // links. Catalogue links and shard Raft links only: clients keep reaching every node.
  void partition(const std::vector<std::set<std::string>>& groups);
  // Every byte to `name`'s shard Raft server (or catalogue member) arrives `delay` late.
  void slow(const std::string& name, std::chrono::milliseconds delay);
  void heal();

  // Whether a put through the gateway to each shard succeeds now.
  bool serves_writes();

  // The catalogue's record of a cf_user shard, from the member catalogue_port() picks; none
  // when it does not answer.
  std::optional<ShardInfoProto> shard_record(std::uint64_t shard_id);
  // The node (1..3) the catalogue names as the shard's leader, 0 when none or unknown.
  std::uint64_t shard_leader(std::uint64_t shard_id);
  // The node that keeps the agent state: the lowest-id node that takes an agent write (a
  // fork, which the workload never reads) on its own data plane; a node that only forwards
  // to, or names, a leader elsewhere refuses it. "" when none takes it now.
  std::string agent_leader();
  // "cartograph-i" of the member with the newest leadership that still runs; "" if none.
  std::string catalogue_leader();
  // The term of the newest leadership any member's log tells of (0: none yet).
  std::uint64_t catalogue_term() const;

  // After healing: waits until every replica of each shard holds the same entries and every
  // member the same catalogue; "" when they do, else what differs.
  std::string check_replicas_equal(std::chrono::seconds patience);
  std::string check_catalogues_equal(std::chrono::seconds patience);

  int gateway_port() const { return gateway_port_; }
  int redis_port() const { return redis_port_; }
  std::string failure() const { return failure_; }
  // Everything the program has logged, across its restarts.
  std::string log_of(const std::string& name) const;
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
  bool wait_registered(int node);
  // The port of the member that leads by the logs; while none does, of the first member that
  // runs (it answers reads from its own copy), else the first member's.
  int catalogue_port();
  bool lay_out_shards();
  bool wait_ready();
  std::string source_of(int peer_port, int listen_port);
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
  int data_links_[kNodes] = {};
  int gateway_port_ = 0;
  int redis_port_ = 0;

  mutable std::mutex pids_mutex_;
  std::map<pid_t, std::string> pids_;
  std::unique_ptr<TcpProxy> proxy_;
};

}  // namespace zududor::cluster_testing
