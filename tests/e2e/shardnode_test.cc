// The `shardnode` program as built, started as real processes on loopback ports and driven by a
// stock gRPC client (python3-grpcio, datanode_client.py): a standalone node keeps what it
// acknowledged across SIGTERM, SIGINT and kill -9; settings it cannot work with, and listeners
// it cannot bind, stop it at start with status 1 and a message naming them; and the local
// cluster of scripts/cluster serves a write through a shard replicated on its three nodes,
// serves on while one node is killed and started again, and stops cleanly on Ctrl-C.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "db/db_test_util.h"
#include "network/auth/jwt_auth.h"
#include "network/auth/jwt_secret.h"
#include "program_env.h"
#include "program_process.h"
#include "python_stubs.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether something accepts TCP connections on the loopback port.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// A listening socket on a loopback port, as another program holding it would have.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 4);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Where `needles` appear in `text`, in this order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t from = 0;
  for (const std::string& needle : needles) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "no \"" << needle << "\" in order in:\n" << text;
    from = at + needle.size();
  }
  return ::testing::AssertionSuccess();
}

class ShardnodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_command(std::string(kPython) + " -c 'import grpc'").second != 0)
      GTEST_SKIP() << "python3-grpcio is not installed";
    const auto [output, status] = generate_python_stubs(dir.path() / "stubs");
    ASSERT_EQ(status, 0) << output;
  }

  // Runs the stock client, its calls carrying `cluster_secret` when one is given; it prints one
  // line per failed check.
  ::testing::AssertionResult client(const std::string& arguments, const std::string& cluster_secret = "") {
    const auto [output, status] =
        run_command(fmt::format("ZUDUDOR_CLUSTER_SECRET='{}' {} {}/tests/e2e/datanode_client.py {} {}", cluster_secret,
                                kPython, ZUDUDOR_SOURCE_DIR, (dir.path() / "stubs").string(), arguments));
    if (status == 0 && output.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "client " << arguments << " (status " << status << "):\n" << output;
  }

  // A node with its settings; its log is "log-{n}" in the test's folder.
  std::unique_ptr<ProgramProcess> node(std::map<std::string, std::optional<std::string>> env,
                                       std::vector<std::string> args) {
    for (const char* name : {"META_SERVER", "DATA_NODE_ID", "DATA_ADDR", "RAFT_ADDR", "RAFT_NODE_ID", "RAFT_PEERS",
                             "META_NODE_ID", "META_PEERS", "LOG_DIR"}) {
      env.emplace(name, std::nullopt);
    }
    env.emplace("METRICS_ADDR", "127.0.0.1:0");
    env.emplace("ZUDUDOR_LOG", "info");
    return std::make_unique<ProgramProcess>(kShardnode, env, dir.path() / fmt::format("log-{}", ++started_),
                                            std::move(args));
  }

  db::testing::TempDir dir;
  int started_ = 0;
};

// Standalone, and a cluster of one member that hosts a catalogue group too: what a node
// acknowledged survives SIGTERM, kill -9 and SIGINT.
TEST_F(ShardnodeProgram, KeepsWhatItAcknowledgedAcrossSignalsAndKills) {
  struct Mode {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> start_lines;
  };
  const std::vector<Mode> modes = {
      {"standalone",
       {},
       {"Opening ZududOR database at", "Starting in standalone mode on", "ZududOR gRPC server listening on"}},
      {"cluster",
       {{"RAFT_NODE_ID", "1"}, {"META_NODE_ID", "1"}},
       {"Opening ZududOR database at", "Starting in cluster mode: node_id=1 peers=[PeerInfo { id: 1, addr: ",
        "Starting embedded metadata Raft: node_id=1", "Starting gRPC server on"}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const int port = free_port();
    const std::vector<std::string> args{(dir.path() / mode.name).string(), fmt::format("127.0.0.1:{}", port)};
    const auto serving = [&](ProgramProcess& process) {
      return eventually([&] { return accepts(port) || !process.running(); }) && process.running();
    };

    auto first = node(mode.env, args);
    ASSERT_TRUE(serving(*first)) << first->log();
    EXPECT_TRUE(client(fmt::format("put {} k1 one", port)));
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(60s), 0) << first->log();
    std::vector<std::string> lines = mode.start_lines;
    lines.insert(lines.end(), {"Received SIGTERM, shutting down…", "shardnode shut down cleanly."});
    EXPECT_TRUE(in_order(first->log(), lines));
    EXPECT_TRUE(fs::exists(dir.path() / mode.name / "raft.wal"));

    auto second = node(mode.env, args);
    ASSERT_TRUE(serving(*second)) << second->log();
    EXPECT_TRUE(client(fmt::format("get {} k1 one", port)));
    EXPECT_TRUE(client(fmt::format("put {} k2 two", port)));
    second->kill();  // no chance to flush: the Raft log brings the write back

    auto third = node(mode.env, args);
    ASSERT_TRUE(serving(*third)) << third->log();
    EXPECT_TRUE(client(fmt::format("get {} k1 one", port)));
    EXPECT_TRUE(client(fmt::format("get {} k2 two", port)));
    third->signal(SIGINT);
    ASSERT_EQ(third->wait(60s), 0) << third->log();
    EXPECT_TRUE(in_order(third->log(), {"Received SIGINT, shutting down…", "shardnode shut down cleanly."}));
  }
}

// Three nodes in cluster mode form one Raft group from RAFT_PEERS: a write through the leader
// reaches every member and is still there after all of them restarted.
TEST_F(ShardnodeProgram, AStaticClusterReplicatesWrites) {
  const std::vector<int> ports{free_port(), free_port(), free_port()};
  const std::string peers = fmt::format("1@127.0.0.1:{},2@127.0.0.1:{},3@127.0.0.1:{}", ports[0], ports[1], ports[2]);
  const std::string listed = fmt::format("{},{},{}", ports[0], ports[1], ports[2]);
  const auto start_members = [&] {
    std::vector<std::unique_ptr<ProgramProcess>> members;
    for (int i = 1; i <= 3; ++i) {
      members.push_back(
          node({{"RAFT_NODE_ID", std::to_string(i)}, {"RAFT_PEERS", peers}},
               {(dir.path() / fmt::format("member-{}", i)).string(), fmt::format("127.0.0.1:{}", ports[i - 1])}));
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(eventually([&] { return accepts(ports[i]) || !members[i]->running(); })) << members[i]->log();
    }
    return members;
  };
  const auto stop_members = [](std::vector<std::unique_ptr<ProgramProcess>>& members) {
    for (auto& member : members) member->signal(SIGTERM);
    for (auto& member : members) EXPECT_EQ(member->wait(60s), 0) << member->log();
  };

  auto members = start_members();
  EXPECT_TRUE(client(fmt::format("replicated {} k replicated", listed)));
  stop_members(members);
  auto restarted = start_members();
  for (int port : ports) EXPECT_TRUE(client(fmt::format("get {} k replicated", port)));
  stop_members(restarted);
}

// Each refusal ends the program with status 1 and "Error: " and its message on standard error;
// a node that cannot bind one of its listeners never registers with the catalogue.
TEST_F(ShardnodeProgram, WhatCannotWorkStopsTheStart) {
  HeldPort taken;
  const std::string held = fmt::format("127.0.0.1:{}", taken.port());
  const std::string data = (dir.path() / "data").string();
  // A catalogue address where nothing answers: a node that got as far as registering would
  // retry there for ever.
  const std::string nowhere = fmt::format("http://127.0.0.1:{}", free_port());
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"META_SERVER", nowhere}, {"DATA_NODE_ID", "abc"}},
       {data},
       "invalid DATA_NODE_ID: \"abc\" is not an unsigned 64-bit decimal number"},
      {{{"META_SERVER", "127.0.0.1:8379"}}, {data}, "invalid META_SERVER: \"127.0.0.1:8379\" is not http://host:port"},
      {{{"RAFT_NODE_ID", "one"}}, {data}, "invalid RAFT_NODE_ID: \"one\" is not an unsigned 64-bit decimal number"},
      {{{"RAFT_NODE_ID", "1"}, {"META_NODE_ID", "-5"}},
       {data},
       "invalid META_NODE_ID: \"-5\" is not an unsigned 64-bit decimal number"},
      {{{"META_NODE_ID", "5"}}, {data}, "invalid META_NODE_ID: a catalogue group is hosted only in cluster mode"},
      {{{"RAFT_NODE_ID", "1"}, {"RAFT_PEERS", "1@127.0.0.1:1,2"}},
       {data},
       "invalid RAFT_PEERS: missing address in '2'"},
      {{{"META_SERVER", nowhere}, {"DATA_ADDR", "0.0.0.0:7400"}},
       {data},
       "invalid DATA_ADDR: \"0.0.0.0:7400\": it announces the unspecified address 0.0.0.0"},
      {{{"META_SERVER", nowhere}, {"DATA_ADDR", "node-a"}}, {data}, "invalid DATA_ADDR: \"node-a\": it names no port"},
      {{{"META_SERVER", nowhere}, {"DATA_ADDR", "127.0.0.1:7400"}},
       {data, "127.0.0.1:7401"},
       "invalid DATA_ADDR: \"127.0.0.1:7400\" announces port 7400, but the listen address"},
      {{{"META_SERVER", nowhere}, {"RAFT_ADDR", "localhost:7380"}},
       {data},
       "invalid RAFT_ADDR: \"localhost:7380\": invalid socket address syntax"},
      {{}, {data, "localhost:7379"}, "invalid listen address \"localhost:7379\": invalid socket address syntax"},
      {{{"METRICS_ADDR", held}},
       {data, "127.0.0.1:0"},
       fmt::format("cannot bind the metrics endpoint on {} (METRICS_ADDR)", held)},
      {{}, {data, held}, fmt::format("cannot bind the gRPC server on {}", held)},
      {{{"META_SERVER", nowhere}, {"DATA_ADDR", held}, {"RAFT_ADDR", fmt::format("127.0.0.1:{}", free_port())}},
       {data},
       fmt::format("cannot bind the data-plane server (port of DATA_ADDR) on 0.0.0.0:{}", taken.port())},
      {{{"META_SERVER", nowhere}, {"DATA_ADDR", fmt::format("127.0.0.1:{}", free_port())}, {"RAFT_ADDR", held}},
       {data},
       fmt::format("cannot bind the shard Raft server (RAFT_ADDR) on {}", held)},
  };
  for (const Case& c : cases) {
    auto process = node(c.env, c.args);
    ASSERT_EQ(process->wait(60s), 1) << c.error << "\n" << process->log();
    const std::string log = process->log();
    EXPECT_NE(log.find("Error: " + c.error), std::string::npos) << log;
    EXPECT_EQ(log.find("registering node_id"), std::string::npos) << log;
  }
}

// A node whose catalogue does not answer retries its registration for ever; a signal ends the
// wait at once and the node stops cleanly, its listeners closed.
TEST_F(ShardnodeProgram, ASignalDuringRegistrationStopsTheNodeCleanly) {
  const int data_port = free_port();
  auto process = node({{"META_SERVER", fmt::format("http://127.0.0.1:{}", free_port())},
                       {"DATA_ADDR", fmt::format("127.0.0.1:{}", data_port)},
                       {"RAFT_ADDR", fmt::format("127.0.0.1:{}", free_port())}},
                      {(dir.path() / "data").string()});
  ASSERT_TRUE(eventually([&] {
    return process->log().find("node registration failed (retrying in") != std::string::npos;
  })) << process->log();
  EXPECT_TRUE(accepts(data_port));
  process->signal(SIGTERM);
  ASSERT_EQ(process->wait(60s), 0) << process->log();
  EXPECT_TRUE(in_order(process->log(), {"Received SIGTERM, shutting down…", "Shutdown signal received, closing shards…",
                                        "[ShardEngine] shutdown complete", "shardnode shut down cleanly."}));
}

// In every mode, a signal sent as soon as the node logs its first start-up line is held, and
// ends it cleanly once it serves, instead of killing it half-started.
TEST_F(ShardnodeProgram, ASignalDuringTheStartEndsItCleanly) {
  struct Mode {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Mode> modes = {
      {"standalone",
       {},
       {(dir.path() / "standalone").string(), fmt::format("127.0.0.1:{}", free_port())},
       "Opening ZududOR database at"},
      {"cluster",
       {{"RAFT_NODE_ID", "1"}, {"META_NODE_ID", "1"}},
       {(dir.path() / "cluster").string(), fmt::format("127.0.0.1:{}", free_port())},
       "Opening ZududOR database at"},
      {"shard",
       {{"META_SERVER", fmt::format("http://127.0.0.1:{}", free_port())},
        {"DATA_ADDR", fmt::format("127.0.0.1:{}", free_port())},
        {"RAFT_ADDR", fmt::format("127.0.0.1:{}", free_port())}},
       {(dir.path() / "shard").string()},
       "Starting shard-engine mode"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    auto process = node(mode.env, mode.args);
    ASSERT_TRUE(eventually([&] { return process->log().find(mode.first_line) != std::string::npos; }))
        << process->log();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(60s), 0) << process->log();
    EXPECT_TRUE(in_order(process->log(), {"Received SIGTERM, shutting down…", "shardnode shut down cleanly."}));
  }
}

// The programs scripts/cluster started, killed when the test ends early.
class ClusterPids {
 public:
  explicit ClusterPids(fs::path file) : file_(std::move(file)) {}
  ~ClusterPids() {
    std::ifstream in(file_);
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }

 private:
  fs::path file_;
};

// A base for the script's ports: the 36 ports above it are free. The bases lie below the
// kernel's range of ephemeral ports (from 32768), where the other tests' free ports come from.
int free_port_base() {
  for (int base = 20000 + (::getpid() % 120) * 100;; base = base >= 31900 ? 20000 : base + 100) {
    bool all_free = true;
    for (int offset = 1; offset <= 43 && all_free; ++offset) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(base + offset));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      all_free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      ::close(fd);
    }
    if (all_free) return base;
  }
}

// The process ids of the programs scripts/cluster runs, from FOLDER/pids.
std::vector<pid_t> cluster_pids(const fs::path& folder) {
  std::ifstream in(folder / "pids");
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// The process id of the program of scripts/cluster whose command line holds `part`; 0 when
// none runs.
pid_t program_pid(const fs::path& folder, const std::string& part) {
  for (const pid_t pid : cluster_pids(folder)) {
    const std::string command = db::testing::read_file(fmt::format("/proc/{}/cmdline", pid));
    if (command.find(part) != std::string::npos) return pid;
  }
  return 0;
}

// The process id of shardnode-I of scripts/cluster (it runs "shardnode FOLDER/shardnode-I").
pid_t shardnode_pid(const fs::path& folder, int i) { return program_pid(folder, fmt::format("/shardnode-{}", i)); }

// The command the script printed to start `name` again; empty when it printed none.
std::string printed_restart(const std::string& log, const std::string& name) {
  constexpr std::string_view kMarker = "to start it again: ";
  for (std::size_t at = log.find(kMarker); at != std::string::npos; at = log.find(kMarker, at + 1)) {
    const std::size_t from = at + kMarker.size();
    const std::string command = log.substr(from, log.find('\n', from) - from);
    if (command.find(" restart " + name + " ") != std::string::npos) return command;
  }
  return "";
}

// scripts/cluster as a user runs it: the cluster serves, every metrics endpoint passes
// promtool, tokens are signed with the cluster's own secret, a node and the gateway killed
// with SIGKILL at once are each reported while the rest serve on, the printed commands start
// them again, and Ctrl-C stops everything cleanly.
TEST_F(ShardnodeProgram, LocalClusterServesSurvivesAKilledNodeAndStopsOnCtrlC) {
  const int base = free_port_base();
  const fs::path folder = dir.path() / "cluster";
  ClusterPids cleanup(folder / "pids");
  // The folder's cluster secret, as a run before left it: the script keeps it.
  const std::string cluster_secret = "kept+from/a=run-before";
  fs::create_directories(folder);
  db::testing::write_file(folder / "cluster-secret", cluster_secret);
  ProgramProcess script(fs::path(ZUDUDOR_SOURCE_DIR) / "scripts" / "cluster", clean_env({}), dir.path() / "script.log",
                        {"--port-base", std::to_string(base), "--bin", ZUDUDOR_BINARY_DIR, folder.string()});
  const std::string node_ports = fmt::format("{},{},{}", base + 11, base + 12, base + 13);
  EXPECT_TRUE(client(fmt::format("cluster {},{},{} {}", base + 1, base + 2, base + 3, node_ports), cluster_secret))
      << script.log();
  ASSERT_TRUE(eventually([&] { return script.log().find("Ctrl-C stops the cluster") != std::string::npos; }))
      << script.log();
  EXPECT_EQ(fs::status(folder / "cluster-secret").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A node's data plane takes no call without the secret.
  const auto refused = client(fmt::format("get {} greeting v", base + 11));
  EXPECT_FALSE(refused);
  EXPECT_NE(std::string(refused.message()).find("UNAUTHENTICATED"), std::string::npos) << refused.message();

  // Seven metrics endpoints side by side; each scrape passes promtool, and a node's scrape
  // shows its groups apart.
  for (int offset = 31; offset <= 37; ++offset) {
    const fs::path scrape = dir.path() / fmt::format("scrape-{}", offset);
    const auto [fetched, status] =
        run_command(fmt::format("curl -sf -o {} http://127.0.0.1:{}/metrics", scrape.string(), base + offset));
    ASSERT_EQ(status, 0) << "metrics port " << base + offset << ": " << fetched;
    if (::access("/usr/bin/promtool", X_OK) == 0) {
      const auto [complaints, checked] =
          run_command(fmt::format("/usr/bin/promtool check metrics < {}", scrape.string()));
      EXPECT_EQ(checked, 0) << "metrics port " << base + offset << ": " << complaints;
    }
    if (offset >= 34 && offset <= 36) {
      const std::string text = db::testing::read_file(scrape);
      EXPECT_NE(text.find("zududor_raft_is_leader{group=\"node-state\","), std::string::npos) << text;
      const std::regex shard_group(fmt::format(R"(\nzududor_raft_commit_index\{{group="shard-[0-9]+",node_id="{}"\}})",
                                               offset - 33));
      EXPECT_TRUE(std::regex_search(text, shard_group)) << text;
    }
  }

  // The gateway's tokens: signed with the folder's secret, which only its owner reads and the
  // script never prints; the login and Redis lines it prints work as printed.
  const std::string secret = db::testing::read_file(folder / "jwt-secret");
  EXPECT_EQ(secret.size(), 44u);  // 32 random bytes in base64
  EXPECT_EQ(fs::status(folder / "jwt-secret").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string log = script.log();
  const std::size_t login = log.find("  token=$(curl");
  const std::size_t redis_line = log.find("  redis-cli ", login);
  ASSERT_NE(redis_line, std::string::npos) << log;
  const std::string get_token = log.substr(login, redis_line - login);
  const std::string use_token = log.substr(redis_line, log.find('\n', redis_line) + 1 - redis_line);
  EXPECT_TRUE(eventually([&] { return run_command(get_token + use_token).first == "OK\n"; }))
      << get_token << use_token << run_command(get_token + use_token).first;
  const std::string users = fmt::format("http://127.0.0.1:{}/api/v1/admin/users", base + 42);
  const std::string status_of = "curl -s -o /dev/null -w '%{http_code}' -H \"Authorization: Bearer $token\" " + users;
  EXPECT_EQ(run_command(get_token + status_of).first, "200");
  const std::string redis = fmt::format("redis-cli -p {}", base + 43);
  EXPECT_TRUE(run_command(redis + " GET greeting").first.starts_with("NOAUTH Authentication required.\n"));
  // A token made with the built-in secret, which anyone can read in the source, opens nothing.
  const std::string forged =
      network::auth::JwtAuth(std::string(network::auth::kDefaultJwtSecret)).create_token("admin", "admin").value();
  EXPECT_EQ(run_command("token=" + forged + "; " + status_of).first, "401");
  const std::string forged_get =
      run_command(fmt::format("{} -a {} --no-auth-warning GET greeting", redis, forged)).first;
  EXPECT_EQ(forged_get.find("hello"), std::string::npos) << forged_get;

  // kill -9 of a node and of the gateway at once: the script names each, how it ended and how
  // to start it again, and keeps the others running; the replicated shard serves on through the
  // other two nodes.
  std::vector<pid_t> others = cluster_pids(folder);
  ASSERT_EQ(others.size(), 7u);
  const pid_t killed = shardnode_pid(folder, 2);
  const pid_t gateway = program_pid(folder, "/gateway");
  ASSERT_NE(killed, 0);
  ASSERT_NE(gateway, 0);
  std::erase(others, killed);
  std::erase(others, gateway);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_EQ(::kill(gateway, SIGKILL), 0);
  const auto reported = [&](const std::string& name) {
    return script.log().find("cluster: " + name + " was killed by signal SIGKILL; see " +
                             (folder / "logs" / (name + ".log")).string()) != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return reported("shardnode-2") && reported("gateway-1"); })) << script.log();
  ASSERT_TRUE(script.running()) << script.log();
  std::vector<pid_t> running = cluster_pids(folder);
  std::sort(running.begin(), running.end());
  std::sort(others.begin(), others.end());
  EXPECT_EQ(running, others);
  for (const pid_t pid : others) EXPECT_EQ(::kill(pid, 0), 0) << pid;
  EXPECT_TRUE(client(fmt::format("replicated {},{} after/kill served-by-two", base + 11, base + 13), cluster_secret));

  // The printed commands start them again under the running script, which tracks them: the
  // node serves the shard again, the gateway its clients, and the script stops both on Ctrl-C
  // with the others.
  for (const std::string name : {"shardnode-2", "gateway-1"}) {
    const std::string command = printed_restart(script.log(), name);
    const auto [answer, restarted] = run_command(command);
    EXPECT_EQ(restarted, 0) << command << "\n" << answer;
    EXPECT_TRUE(answer.starts_with("cluster: started " + name + " (pid ")) << answer;
    EXPECT_EQ(run_command(command), std::make_pair("cluster: " + name + " is running; it was not started again\n", 1));
  }
  EXPECT_NE(shardnode_pid(folder, 2), 0);
  EXPECT_TRUE(client(fmt::format("replicated {} after/restart served-by-three", node_ports), cluster_secret));
  EXPECT_TRUE(eventually([&] { return run_command(get_token + use_token).first == "OK\n"; }))
      << run_command(get_token + use_token).first;

  script.signal(SIGINT);
  ASSERT_EQ(script.wait(120s), 0) << script.log();
  EXPECT_NE(script.log().find("cluster: stopped"), std::string::npos) << script.log();
  for (int i = 1; i <= 3; ++i) {
    const std::string log = db::testing::read_file(folder / "logs" / fmt::format("shardnode-{}.log", i));
    EXPECT_TRUE(in_order(log, {"[ShardEngine] node registration succeeded", "Received SIGTERM, shutting down…",
                               "Shutdown signal received, closing shards…", "[ShardEngine] shard ", " closed",
                               "[ShardEngine] shutdown complete", "shardnode shut down cleanly."}))
        << "shardnode " << i;
    const std::string catalogue_log = db::testing::read_file(folder / "logs" / fmt::format("cartograph-{}.log", i));
    EXPECT_NE(catalogue_log.find("Cartograph shut down cleanly."), std::string::npos) << "cartograph " << i;
  }
  const std::string gateway_log = db::testing::read_file(folder / "logs" / "gateway-1.log");
  EXPECT_NE(gateway_log.find("Gateway shut down cleanly."), std::string::npos) << gateway_log;
  EXPECT_EQ(script.log().find(secret), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "pids"));
}

}  // namespace
}  // namespace zududor::e2e
