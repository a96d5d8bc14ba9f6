/*
 * Runs a cluster of real programs on loopback: catalogue members, shard nodes and a gateway, each
 * a process with its own log. The constructor only settles ports, proxy links and environments;
 * start() then launches the programs in the order they depend on each other and lays out the
 * shards. Raft traffic between programs crosses the TcpProxy, where partition(), slow() and heal()
 * act, while the checks here call the programs' own ports. Leadership and registrations are read
 * from the logs, shard state over gRPC. programs_ holds the process handles and pids_ maps pids to
 * names; launch() and kill() keep the two in step.
 */
#include "cluster/cluster.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "cluster/socket_owner.h"
#include "e2e/program_env.h"

namespace zududor::cluster_testing {

using e2e::clean_env;
using e2e::kCartograph;
using e2e::kGateway;
using e2e::kShardnode;
using e2e::loopback;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Catalogue members, nodes and the gateway keep their ports across restarts. free_port()
// gives a port outside the kernel's ephemeral range (no outgoing connection can be given it
// while its program is down) and keeps it reserved for this process by a lock file, so a
// cluster test running beside this one never picks it, not even while the program restarts.
int stable_port() { return e2e::free_port(); }
// Indexes count from 0 and names from 1: member_name(0) is "cartograph-1". Other methods turn a
// name back into its index with name.back() - '1', which holds only while the number is a single
// digit.
std::string member_name(int i) { return fmt::format("cartograph-{}", i + 1); }
std::string node_name(int i) { return fmt::format("shardnode-{}", i + 1); }
std::string raft_link(int i) { return "raft->" + node_name(i); }
std::string data_link(int i) { return "data->" + node_name(i); }
// One link per direction, named after who dials whom: member_link(0, 2) is "cartograph-1->3".
std::string member_link(int from, int to) { return fmt::format("cartograph-{}->{}", from + 1, to + 1); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A ClientContext serves a single call, so every RPC takes a new one. The deadline makes a call to
// a paused or dead program fail in time for the polling loops to try again.
std::unique_ptr<grpc::ClientContext> context(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

}  // namespace

// Starts no program. The members' ports come first because both the links between members and the
// address list given to nodes and gateway are built from them.
Cluster::Cluster(fs::path dir) : dir_(std::move(dir)) {
  proxy_ = std::make_unique<TcpProxy>([this](int peer, int listen) { return source_of(peer, listen); });
  for (int i = 0; i < kMembers; ++i) member_ports_[i] = stable_port();
  // A node's own ports are chosen afresh at each start (launch), behind links that stay.
  for (int i = 0; i < kNodes; ++i) {
    // Target port 0 is a placeholder until launch() retargets the link. The port that add_link
    // returns is the one the node advertises, so its address stays the same although the node's
    // own ports change.
    raft_links_[i] = proxy_->add_link(raft_link(i), 0);
    data_links_[i] = proxy_->add_link(data_link(i), 0);
  }
  std::string members;
  for (int i = 0; i < kMembers; ++i) {
    // Nodes and the gateway get the members' own ports, not links, so cutting members off from
    // each other leaves their clients' connections alone.
    members += fmt::format("{}http://{}", members.empty() ? "" : ",", loopback(member_ports_[i]));
  }

  for (int i = 0; i < kMembers; ++i) {
    std::string peers;
    for (int j = 0; j < kMembers; ++j) {
      // A member is listed to itself under its own port and to each other member under a link made
      // for that pair, so each direction can be cut or delayed separately. For member 1 the list
      // reads 1@own port, 2@link 1->2, 3@link 1->3.
      const int port = i == j ? member_ports_[i] : proxy_->add_link(member_link(i, j), member_ports_[j]);
      peers += fmt::format("{}{}@{}", peers.empty() ? "" : ",", j + 1, loopback(port));
    }
    programs_[member_name(i)] = {kCartograph,
                                 clean_env({{"META_NODE_ID", std::to_string(i + 1)},
                                            {"META_ADDR", loopback(member_ports_[i])},
                                            {"META_PEERS", peers},
                                            {"META_DATA_DIR", (dir_ / member_name(i)).string()},
                                            // The built-in families' first shards, and with them
                                            // the agent group, get every node as a replica.
                                            {"META_INITIAL_NODES", std::to_string(kNodes)}}),
                                 {},
                                 nullptr};
  }
  for (int i = 0; i < kNodes; ++i) {
    // DATA_ADDR and RAFT_ADDR are left out here: launch() adds them at each start. The data
    // directory is the program's only argument and stays the same, so a restarted node finds its
    // old data.
    programs_[node_name(i)] = {kShardnode,
                               clean_env({{"META_SERVER", members},
                                          {"DATA_NODE_ID", std::to_string(i + 1)},
                                          {"DATA_ADVERTISE_ADDR", loopback(data_links_[i])},
                                          {"RAFT_ADVERTISE_ADDR", loopback(raft_links_[i])}}),
                               {(dir_ / node_name(i)).string()},
                               nullptr};
  }
  gateway_port_ = stable_port();
  redis_port_ = stable_port();
  programs_["gateway"] = {kGateway,
                          clean_env({{"GATEWAY_META", members},
                                     {"GATEWAY_ADDR", loopback(gateway_port_)},
                                     {"GATEWAY_MGMT_ADDR", loopback(stable_port())},
                                     {"GATEWAY_REDIS_ADDR", loopback(redis_port_)}}),
                          {},
                          nullptr};
}

Cluster::~Cluster() {
  // Drops the processes in the destructor's body, before any member is destroyed, so the proxy and
  // pids_ are still there while the programs go.
  for (auto& [name, program] : programs_) program.process.reset();
}

std::string Cluster::log_of(const std::string& name) const {
  std::ifstream in(dir_ / (name + ".log"));
  // A log that does not exist yet reads as an empty string, so callers that search or count simply
  // find nothing.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Cluster::log_digest(std::size_t lines_each) const {
  std::string text;
  for (const auto& [name, program] : programs_) {
    std::vector<std::string> kept;
    std::istringstream log(log_of(name));
    for (std::string line; std::getline(log, line);) {
      if (line.find("leader") != std::string::npos || line.find("[WARN]") != std::string::npos ||
          line.find("[ERROR]") != std::string::npos) {
        kept.push_back(std::move(line));
      }
    }
    text += fmt::format("==== {} ({}) ====\n", name, (dir_ / (name + ".log")).string());
    // Keeps the newest lines_each of the kept lines: with 50 kept and a limit of 20 it starts at
    // 30. The comparison comes first because the subtraction is unsigned and would wrap for a
    // short log.
    for (std::size_t i = kept.size() > lines_each ? kept.size() - lines_each : 0; i < kept.size(); ++i) {
      text += kept[i] + "\n";
    }
  }
  return text;
}

std::string Cluster::source_of(int peer_port, int listen_port) {
  // Called by the proxy to learn which program opened a connection: the port pair leads to a
  // socket inode, and the inode to one of the pids in pids_. An empty string means that no owner
  // was found, and partition() relies on the names returned here.
  const auto inode = loopback_socket_inode(peer_port, listen_port);
  if (!inode) return "";
  std::lock_guard lock(pids_mutex_);
  return socket_owner(*inode, pids_);
}

void Cluster::launch(const std::string& name) {
  Program& program = programs_.at(name);
  // Only nodes get new ports; members and the gateway keep those written into their environment by
  // the constructor.
  if (name.starts_with("shardnode")) {
    // Free ports now: one chosen long before could have been taken by another program since.
    const int i = name.back() - '1';
    data_ports_[i] = stable_port();
    raft_ports_[i] = stable_port();
    program.env["DATA_ADDR"] = loopback(data_ports_[i]);
    program.env["RAFT_ADDR"] = loopback(raft_ports_[i]);
    // The links are pointed at the new ports before the process starts, so the advertised
    // addresses already lead to the right place when the node registers.
    proxy_->retarget(data_link(i), data_ports_[i]);
    proxy_->retarget(raft_link(i), raft_ports_[i]);
  }
  program.process = std::make_unique<e2e::ProgramProcess>(program.binary, program.env, dir_ / (name + ".log"),
                                                          program.args);
  std::lock_guard lock(pids_mutex_);
  // A name has at most one pid. Without this, the pid of an earlier run could still stand for the
  // program in source_of() and catalogue_leader().
  std::erase_if(pids_, [&](const auto& entry) { return entry.second == name; });
  pids_[program.process->pid()] = name;
}

// Waits for `condition`; a program that ended by itself meanwhile ends the wait at once.
template <class F>
bool Cluster::wait_for(const std::string& what, F condition, std::chrono::seconds limit) {
  // Set when a launched program is found not running. Programs taken down by kill() have no
  // process and are passed over, so a test may wait while some are down on purpose.
  std::string ended;
  const bool held = e2e::eventually(
      [&] {
        for (auto& [name, program] : programs_) {
          if (program.process && !program.process->running()) ended = name;
        }
        // An ended program also makes the poll succeed, which stops the wait early; that is why
        // `ended` has to be looked at before `held` below.
        return !ended.empty() || condition();
      },
      limit);
  if (!ended.empty()) {
    const std::string log = log_of(ended);
    // Only the last 2000 bytes of the log go into the message.
    failure_ = fmt::format("{} ended by itself while waiting for {}; its log ends:\n{}", ended, what,
                           log.size() > 2000 ? log.substr(log.size() - 2000) : log);
    return false;
  }
  if (held) return true;
  failure_ = fmt::format("{} did not happen within {} s", what, limit.count());
  return false;
}

namespace {

// (term, member index) of the newest "[raft <id>] became leader for term <t>" line in the
// members' logs; term 0 when there is none.
std::pair<std::uint64_t, int> newest_leadership(const std::function<std::string(int)>& log_of_member) {
  static const std::regex line(R"(became leader for term (\d+))");
  std::pair<std::uint64_t, int> newest{0, -1};
  for (int i = 0; i < kMembers; ++i) {
    const std::string log = log_of_member(i);
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      const std::uint64_t term = std::stoull((*it)[1].str());
      // Takes the highest term, not the last line read, so the order of the logs does not matter:
      // term 3 in the first member's log and term 5 in the third's give {5, 2}.
      if (term > newest.first) newest = {term, i};
    }
  }
  return newest;
}

}  // namespace

std::uint64_t Cluster::catalogue_term() const {
  // Works from the logs alone, so it also answers while every member is down, as full_restart()
  // needs.
  return newest_leadership([&](int i) { return log_of(member_name(i)); }).first;
}

std::string Cluster::catalogue_leader() {
  // The logs name the newest leader but not whether it still runs, so its pid is checked too.
  // After a leader is killed this gives an empty string until another member logs a newer term.
  const auto [term, member] = newest_leadership([&](int i) { return log_of(member_name(i)); });
  if (term == 0) return "";
  std::lock_guard lock(pids_mutex_);
  for (const auto& [pid, name] : pids_) {
    // Signal 0 delivers nothing and only tests that the process exists; the leading :: picks the
    // system call instead of Cluster::kill. A paused leader still passes.
    if (name == member_name(member) && ::kill(pid, 0) == 0) return name;
  }
  return "";
}

int Cluster::catalogue_port() {
  // Prefers the leader, then the first member by index whose process exists, then member 0. The
  // result is a usable port number in every case; if nobody listens there, the caller's RPC fails
  // and its polling tries again.
  std::string member = catalogue_leader();
  if (member.empty()) {
    std::lock_guard lock(pids_mutex_);
    for (int i = 0; i < kMembers && member.empty(); ++i) {
      for (const auto& [pid, name] : pids_) {
        if (name == member_name(i) && ::kill(pid, 0) == 0) member = name;
      }
    }
  }
  return member_ports_[member.empty() ? 0 : member.back() - '1'];
}

bool Cluster::propose(const std::string& op_json) {
  ProposeMetadataOpRequest request;
  request.set_op_json(op_json);
  // Each attempt looks up the port and connects afresh, so an election in between only costs a
  // retry. Both a failed call and an answer without success are retried, so an operation that the
  // catalogue rejects takes the full 30 s to return false.
  return e2e::eventually(
      [&] {
        auto stub = zududor::Cartograph::NewStub(
            grpc::CreateChannel(loopback(catalogue_port()), grpc::InsecureChannelCredentials()));
        ProposeMetadataOpResponse response;
        auto ctx = context(2s);
        return stub->ProposeOp(ctx.get(), request, &response).ok() && response.success();
      },
      30s);
}

std::optional<std::vector<ShardInfoProto>> Cluster::user_shards(int port) {
  auto stub = zududor::Cartograph::NewStub(grpc::CreateChannel(loopback(port), grpc::InsecureChannelCredentials()));
  GetShardsResponse response;
  auto ctx = context(2s);
  // nullopt means that the member did not answer, an empty vector that it knows no cf_user shard;
  // lay_out_shards() waits through both.
  if (!stub->GetShards(ctx.get(), GetShardsRequest(), &response).ok()) return std::nullopt;
  std::vector<ShardInfoProto> shards;
  for (const auto& shard : response.shards()) {
    if (shard.cf() == "cf_user") shards.push_back(shard);
  }
  return shards;
}

std::optional<ShardInfoProto> Cluster::shard_record(std::uint64_t shard_id) {
  const auto shards = user_shards(catalogue_port());
  if (!shards) return std::nullopt;
  for (const auto& shard : *shards) {
    if (shard.id() == shard_id) return shard;
  }
  return std::nullopt;
}

std::uint64_t Cluster::shard_leader(std::uint64_t shard_id) {
  const auto shard = shard_record(shard_id);
  // Node ids start at 1, so 0 can stand for no leader; it also covers an unknown shard and a
  // catalogue that did not answer.
  return shard ? shard->leader_node() : 0;
}

std::string Cluster::agent_leader() {
  // Finds the leader by asking: the first running node that accepts an AgentFork is taken. The
  // calls go straight to data_ports_, past the links. An empty string means that no node accepted,
  // as can happen during an election.
  for (int i = 0; i < kNodes; ++i) {
    if (!running(node_name(i))) continue;
    auto stub = zududor::ZududOr::NewStub(
        grpc::CreateChannel(loopback(data_ports_[i]), grpc::InsecureChannelCredentials()));
    AgentForkRequest request;
    request.set_label("agent-leader-probe");
    AgentForkResponse response;
    auto ctx = context(2s);
    if (stub->AgentFork(ctx.get(), request, &response).ok()) return node_name(i);
  }
  return "";
}

// Each node registers itself with its links' addresses, which it announces.
bool Cluster::wait_registered(int i) {
  const std::string name = node_name(i);
  // How many success lines earlier waits have already seen. A restarted node logs to the same
  // file, so it has to exceed this number: 0 before the first start, 1 after one registration, and
  // then a second line is awaited.
  const std::size_t seen = registrations_[name];
  if (!wait_for(name + " registering",
                [&] { return count(log_of(name), "node registration succeeded") > seen; })) {
    return false;
  }
  // Counted again because more than one line may have arrived by now; a leftover one would satisfy
  // the next wait too early.
  registrations_[name] = count(log_of(name), "node registration succeeded");
  return true;
}

bool Cluster::lay_out_shards() {
  std::optional<std::vector<ShardInfoProto>> first;
  // The catalogue creates this shard on its own once nodes register, so it must be there before it
  // can be deleted.
  if (!wait_for("cf_user's first shard", [&] {
        first = user_shards(catalogue_port());
        return first && !first->empty();
      })) {
    return false;
  }
  // Shards of one family may not overlap: the first one goes before the new ones come.
  for (const auto& shard : *first) {
    if (!propose(fmt::format(R"({{"DeleteShard":{}}})", shard.id()))) {
      failure_ = "deleting the first shard failed";
      return false;
    }
  }
  auto bytes = [](const std::string& key) {
    std::string list;
    // Keys travel in the JSON as arrays of byte values: "az" becomes [97,122] and an empty key [].
    // The unsigned char keeps bytes above 127 from coming out negative.
    for (unsigned char c : key) list += fmt::format("{}{}", list.empty() ? "" : ",", c);
    return "[" + list + "]";
  };
  for (const ShardLayout& shard : kShards) {
    // Doubled braces are fmt's way to write a literal brace. leader_node 0 creates the shard
    // without a leader, and wait_ready() later waits for one; the replicas are the DATA_NODE_ID
    // values of the nodes.
    const std::string op = fmt::format(
        R"({{"CreateShard":{{"id":{},"cf":"cf_user","start_key":{},"end_key":{},"leader_node":0,"replicas":[1,2,3],"status":"Normal","epoch":0}}}})",
        shard.id, bytes(shard.start_key), bytes(shard.end_key));
    if (!propose(op)) {
      failure_ = fmt::format("creating shard {} failed", shard.id);
      return false;
    }
  }
  return true;
}

bool Cluster::wait_ready() {
  // Leaders first, then the gateway: a write through the gateway can only succeed once its shard
  // has a leader. start() and full_restart() both end their launches with this wait.
  if (!wait_for("every shard having a leader", [&] {
        for (const ShardLayout& shard : kShards) {
          if (shard_leader(shard.id) == 0) return false;
        }
        return true;
      })) {
    return false;
  }
  return wait_for("the gateway serving both shards", [&] { return serves_writes(); });
}

bool Cluster::serves_writes() {
  auto stub = zududor::ZududOr::NewStub(grpc::CreateChannel(loopback(gateway_port_), grpc::InsecureChannelCredentials()));
  // One key near each end of the alphabet, so that both shards have to take a write. The two
  // entries stay in the family and show up in later scans.
  for (const char* key : {"a-ready", "z-ready"}) {
    PutRequest request;
    request.set_cf(kUserCf);
    request.set_key(key);
    request.set_value("ready");
    PutResponse response;
    auto ctx = context(2s);
    if (!stub->Put(ctx.get(), request, &response).ok()) return false;
  }
  return true;
}

bool Cluster::start() {
  // Each stage needs the one before: nodes register with an elected catalogue, shards need
  // registered nodes as replicas, and the gateway comes last. The first stage that fails returns
  // false.
  for (int i = 0; i < kMembers; ++i) launch(member_name(i));
  if (!wait_for("a catalogue leader", [&] { return !catalogue_leader().empty(); })) return false;
  for (int i = 0; i < kNodes; ++i) launch(node_name(i));
  for (int i = 0; i < kNodes; ++i) {
    if (!wait_registered(i)) return false;
  }
  if (!lay_out_shards()) return false;
  launch("gateway");
  if (!wait_ready()) return false;
  // A partition works only on traffic that crosses the links: the leader of each shard
  // reaches its followers' shard Raft servers through them.
  for (const ShardLayout& shard : kShards) {
    const std::uint64_t leader = shard_leader(shard.id);
    for (int i = 0; i < kNodes; ++i) {
      // The leader is skipped because it dials its followers and nothing need come in over its own
      // link. Node i has id i + 1.
      if (static_cast<std::uint64_t>(i + 1) == leader) continue;
      if (!wait_for("shard Raft traffic over " + raft_link(i), [&] { return proxy_->forwarded_bytes(raft_link(i)) > 0; })) {
        return false;
      }
    }
  }
  // Catalogue members: the leader's links to its followers carry its heartbeats.
  for (int i = 0; i < kMembers; ++i) {
    if (!wait_for("catalogue traffic over the links of " + member_name(i), [&] {
          for (int j = 0; j < kMembers; ++j) {
            // Either direction counts, so a follower passes through the leader's link to it and
            // the leader through its links to the followers.
            if (i != j && proxy_->forwarded_bytes(member_link(i, j)) + proxy_->forwarded_bytes(member_link(j, i)) > 0) {
              return true;
            }
          }
          return false;
        })) {
      return false;
    }
  }
  return true;
}

void Cluster::kill(const std::string& name) {
  Program& program = programs_.at(name);
  // Killing a program that is already down does nothing, which lets restart() and full_restart()
  // call this without asking first.
  if (!program.process) return;
  program.process->kill();
  // Down on purpose: waits do not count it as a program that ended by itself.
  program.process.reset();
  std::lock_guard lock(pids_mutex_);
  std::erase_if(pids_, [&](const auto& entry) { return entry.second == name; });
}

bool Cluster::restart(const std::string& name) {
  // Also brings back a program that was killed before. Only nodes are waited for; a member or the
  // gateway may still be starting when this returns true.
  kill(name);
  launch(name);
  return !name.starts_with("shardnode") || wait_registered(name.back() - '1');
}

bool Cluster::full_restart() {
  // Everything goes down before anything comes back. The shards are not laid out again: the
  // members restart on the same META_DATA_DIR and the nodes on their own directories.
  for (auto& [name, program] : programs_) kill(name);
  // The leader before the restart shows in the logs until a new one is elected: the nodes
  // start once the catalogue has a leader again, or their registration would back off.
  const std::uint64_t term = catalogue_term();
  for (int i = 0; i < kMembers; ++i) launch(member_name(i));
  if (!wait_for("a catalogue leader after the restart",
                [&] { return catalogue_term() > term && !catalogue_leader().empty(); })) {
    return false;
  }
  for (int i = 0; i < kNodes; ++i) launch(node_name(i));
  for (int i = 0; i < kNodes; ++i) {
    if (!wait_registered(i)) return false;
  }
  launch("gateway");
  return wait_ready();
}

void Cluster::pause(const std::string& name) {
  // A stopped process keeps its sockets open but answers nothing, so its peers see silence where
  // kill() would give them closed connections. Nothing happens if the program is down.
  if (auto& process = programs_.at(name).process) process->signal(SIGSTOP);
}

void Cluster::resume(const std::string& name) {
  if (auto& process = programs_.at(name).process) process->signal(SIGCONT);
}

bool Cluster::running(const std::string& name) {
  auto& process = programs_.at(name).process;
  // False both after kill() and when the program ended by itself.
  return process && process->running();
}

void Cluster::partition(const std::vector<std::set<std::string>>& groups) {
  // Programs named in no group get -1 and stay connected to everyone.
  auto group_of = [&](const std::string& name) -> int {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].contains(name)) return static_cast<int>(g);
    }
    return -1;
  };
  auto apart = [&](const std::string& a, const std::string& b) {
    const int ga = group_of(a), gb = group_of(b);
    return ga >= 0 && gb >= 0 && ga != gb;
  };
  // Every link is set again, open or cut, so a new call replaces the previous partition instead of
  // adding to it. As both (i, j) and (j, i) are visited, a cut works in both directions.
  for (int i = 0; i < kMembers; ++i) {
    for (int j = 0; j < kMembers; ++j) {
      if (i == j) continue;
      proxy_->set_mode(member_link(i, j), apart(member_name(i), member_name(j)) ? LinkMode::kCut : LinkMode::kOpen);
    }
  }
  for (int i = 0; i < kNodes; ++i) {
    // All nodes reach node i over the same link, so it cannot be cut as a whole; the proxy refuses
    // by source instead. With groups {shardnode-1} and {shardnode-2, shardnode-3}, the link to
    // node 1 cuts 2 and 3, and the links to 2 and 3 cut only 1. The data links stay open.
    std::set<std::string> cut;
    for (int j = 0; j < kNodes; ++j) {
      if (apart(node_name(i), node_name(j))) cut.insert(node_name(j));
    }
    proxy_->cut_sources(raft_link(i), std::move(cut));
  }
}

void Cluster::slow(const std::string& name, std::chrono::milliseconds delay) {
  // `name` must be a node or a member, since the last character is read as its number. For a node
  // the delay covers its incoming Raft link, for a member each link on which another member dials
  // it.
  if (name.starts_with("shardnode")) {
    proxy_->set_delay("raft->" + name, delay);
    return;
  }
  const int to = name.back() - '1';
  for (int from = 0; from < kMembers; ++from) {
    if (from != to) proxy_->set_delay(member_link(from, to), delay);
  }
}

void Cluster::heal() {
  // Undoes what was done to the network, not to the programs: those killed or paused stay so until
  // restart() or resume().
  proxy_->heal();
  for (int i = 0; i < kMembers; ++i) {
    for (int j = 0; j < kMembers; ++j) {
      if (i != j) proxy_->set_mode(member_link(i, j), LinkMode::kOpen);
    }
  }
  for (int i = 0; i < kNodes; ++i) proxy_->cut_sources(raft_link(i), {});
}

std::string Cluster::scan_shard(int node, std::uint64_t shard_id, bool* ok) {
  auto stub = zududor::ZududOr::NewStub(grpc::CreateChannel(loopback(data_ports_[node]), grpc::InsecureChannelCredentials()));
  std::string entries, cursor;
  // The page limit ends a scan whose cursor never gets to the end: 10000 pages of 500 allow five
  // million entries.
  for (int page = 0; page < 10000; ++page) {
    ScanRequest request;
    request.set_cf(kUserCf);
    request.set_shard_id(shard_id);
    request.set_cursor(cursor);
    request.set_limit(500);
    ScanResponse response;
    auto ctx = context(5s);
    const grpc::Status status = stub->Scan(ctx.get(), request, &response);
    if (!status.ok()) {
      *ok = false;
      return fmt::format("scan failed: {} {}", static_cast<int>(status.error_code()), status.error_message());
    }
    // {:?} quotes and escapes, so a newline or binary byte inside a key or value cannot blur where
    // one entry ends.
    for (const auto& entry : response.entries()) entries += fmt::format("{:?}={:?}\n", entry.key(), entry.value());
    if (!response.has_more()) {
      *ok = true;
      return entries;
    }
    cursor = response.next_cursor();
  }
  *ok = false;
  return "the scan did not end";
}

std::string Cluster::check_replicas_equal(std::chrono::seconds patience) {
  std::string differences;
  // Followers may apply the last writes a little later than the leader, so the comparison is
  // repeated until it holds or patience runs out. An empty result means equal; otherwise it
  // describes the last round only, as each round clears the text.
  e2e::eventually(
      [&] {
        differences.clear();
        for (const ShardLayout& shard : kShards) {
          bool ok = false;
          // Node 1 is the reference for all others. If its scan fails, `first` holds the error
          // text, and the round already counts as different.
          const std::string first = scan_shard(0, shard.id, &ok);
          if (!ok) differences += fmt::format("shard {} on {}: {}\n", shard.id, node_name(0), first);
          for (int i = 1; i < kNodes; ++i) {
            const std::string other = scan_shard(i, shard.id, &ok);
            // Testing ok matters beside the text: two nodes that fail with the same message would
            // otherwise compare as equal.
            if (!ok || other != first) {
              differences += fmt::format("shard {}: {} holds\n{}but {} holds\n{}", shard.id, node_name(0), first,
                                         node_name(i), other);
            }
          }
        }
        return differences.empty();
      },
      patience);
  return differences;
}

std::string Cluster::check_catalogues_equal(std::chrono::seconds patience) {
  std::string differences;
  // Each member is asked at its own port, so this compares what the members answer one by one, not
  // what the leader says. As with the replicas, a member that lags gets until patience runs out.
  e2e::eventually(
      [&] {
        differences.clear();
        std::string first;
        for (int i = 0; i < kMembers; ++i) {
          auto stub = zududor::Cartograph::NewStub(
              grpc::CreateChannel(loopback(member_ports_[i]), grpc::InsecureChannelCredentials()));
          GetShardsResponse shards;
          GetColumnFamiliesResponse families;
          auto ctx = context(2s);
          auto ctx2 = context(2s);
          if (!stub->GetShards(ctx.get(), GetShardsRequest(), &shards).ok() ||
              !stub->GetColumnFamilies(ctx2.get(), GetColumnFamiliesRequest(), &families).ok()) {
            // A silent member counts as a difference, so the check cannot pass while one is down.
            // If it is member 1, `first` stays empty and the members that do answer are reported
            // against that.
            differences += member_name(i) + " does not answer\n";
            continue;
          }
          const std::string text = shards.DebugString() + families.DebugString();
          if (i == 0) {
            first = text;
          } else if (text != first) {
            differences += fmt::format("{} holds\n{}but {} holds\n{}", member_name(0), first, member_name(i), text);
          }
        }
        return differences.empty();
      },
      patience);
  return differences;
}

}  // namespace zududor::cluster_testing
