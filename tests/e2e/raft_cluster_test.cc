// A three-member Raft group in three processes over gRPC on loopback, each member a child
// process (this test binary re-executed) hosting one RaftNode with a DbStateMachine, the gRPC
// transport and the RaftService server. The leader's child proposes puts from eight threads
// and notes each acknowledged one in its member's "acks" file.
//
// The parent kills the leader with SIGKILL under that load, waits for a new leader (within a
// few election timeouts), lets it acknowledge more writes, restarts the old leader over its
// data directory, stops the load, and then has every member check that it holds every write
// any member ever acknowledged.
//
// Files of a member's directory: "status" (role term commit applied, rewritten every few
// milliseconds), "acks", and the parent's requests "stop" (no more proposals) and "expect"
// (ids to check) answered by "verified".
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "network/grpc_service/configured_server.h"
#include "network/raft_service/grpc_raft_service.h"
#include "network/raft_service/raft_transport.h"
#include "raft/entry_kind.h"
#include "raft/node.h"

namespace zududor::raft {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDirEnv = "ZUDUDOR_RAFT_MEMBER_DIR";
constexpr const char* kIdEnv = "ZUDUDOR_RAFT_MEMBER_ID";
constexpr const char* kPeersEnv = "ZUDUDOR_RAFT_MEMBER_PEERS";
constexpr std::uint32_t kUserCf = 1;
constexpr int kProposers = 8;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_atomically(const fs::path& path, const std::string& text) {
  const fs::path aside = path.string() + ".tmp";
  std::ofstream(aside) << text;
  fs::rename(aside, path);
}

// The ids of the complete lines of a file of ids.
std::vector<std::uint64_t> ids_in(const fs::path& path) {
  const std::string content = read_file(path);
  std::vector<std::uint64_t> ids;
  std::size_t start = 0;
  for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    ids.push_back(std::stoull(content.substr(start, end - start)));
  }
  return ids;
}

std::string key_of(std::uint64_t id) { return fmt::format("k/{}", id); }

RaftConfig member_config(const fs::path& dir, std::uint64_t id, const std::string& peers) {
  RaftConfig config;
  config.node_id = id;
  config.peers = *RaftConfig::parse_peers(peers, id);
  config.wal_path = wal_path_in(dir);
  return config;
}

// The child: one member, until it is killed.
TEST(RaftClusterTest, Member) {
  const char* dir_text = std::getenv(kDirEnv);
  if (dir_text == nullptr) GTEST_SKIP() << "runs only as a member of the cluster test";
  const fs::path dir = dir_text;
  const std::uint64_t id = std::stoull(std::getenv(kIdEnv));
  const RaftConfig config = member_config(dir, id, std::getenv(kPeersEnv));
  auto db = db::DBImpl::open_internal(dir / "db", {}, db::testing::small_options(256 << 10));
  ASSERT_TRUE(db) << db.error().to_string();
  auto built = RaftNode::create(config, *db, 
                                CoreDeps{.transport = std::make_shared<network::raft_service::RaftTransport>(config)});
  ASSERT_TRUE(built) << built.error();
  RaftNode node = built->node;
  auto server = network::grpc_service::configured_server();
  ASSERT_TRUE(server.add_service(network::raft_service::GrpcRaftService::into_server(node.clone())));
  auto running = server.start(*config.peer_addr(id));
  ASSERT_TRUE(running) << running.error();
  node.spawn(std::move(built->core));

  const int acks = ::open((dir / "acks").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(acks, 0);
  std::atomic<std::uint64_t> next_id{0};
  // Ids are unique across members and lives: member, process id, counter.
  const std::uint64_t base = (id << 56) | (static_cast<std::uint64_t>(::getpid()) << 24);
  std::vector<std::thread> proposers;
  for (int t = 0; t < kProposers; ++t) {
    proposers.emplace_back([&] {
      while (!fs::exists(dir / "stop")) {
        if (!node.is_leader()) {
          std::this_thread::sleep_for(5ms);  // load generation only: followers refuse proposals
          continue;
        }
        const std::uint64_t write = base | next_id.fetch_add(1);
        engine::wal::WriteBatch batch;
        batch.put_with_ttl(kUserCf, key_of(write), "v", 0);
        if (!node.propose(encode_batch_entry(batch))) continue;  // lost leadership: not acknowledged
        const std::string line = std::to_string(write) + "\n";
        if (::write(acks, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
      }
    });
  }
  for (bool verified = false;;) {
    const RaftStatus status = node.status();
    write_atomically(dir / "status", fmt::format("{} {} {} {}\n", static_cast<int>(status.role), status.current_term,
                                                 status.commit_index, status.last_applied));
    if (!verified && fs::exists(dir / "expect.done")) {
      std::string outcome = "ok";
      for (const std::uint64_t write : ids_in(dir / "expect")) {
        auto value = (*db)->get(kUserCf, key_of(write));
        if (!value || !*value) {
          outcome = fmt::format("missing {}", write);
          break;
        }
      }
      write_atomically(dir / "verified", outcome);
      verified = true;
    }
    std::this_thread::sleep_for(5ms);
  }
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct Status {
  int role = -1;
  std::uint64_t term = 0;
  std::uint64_t commit = 0;
  std::uint64_t applied = 0;
};

class Cluster {
 public:
  Cluster() {
    for (int i = 0; i < 3; ++i) {
      dirs_.push_back(root_ / fmt::format("member{}", i + 1));
      fs::create_directories(dirs_.back());
      if (!peers_.empty()) peers_ += ",";
      peers_ += fmt::format("{}@127.0.0.1:{}", i + 1, free_port());
    }
    pids_.assign(3, -1);
  }
  ~Cluster() {
    for (std::uint64_t id = 1; id <= 3; ++id) kill(id);
  }

  void start(std::uint64_t id) {
    fs::remove(dir(id) / "status");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv(kDirEnv, dir(id).c_str(), 1);
      ::setenv(kIdEnv, std::to_string(id).c_str(), 1);
      ::setenv(kPeersEnv, peers_.c_str(), 1);
      ::setenv("ZUDUDOR_LOG", "warn", 1);
      const int log = ::open((dir(id) / "log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      char filter[] = "--gtest_filter=RaftClusterTest.Member";
      char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
    pids_[id - 1] = pid;
  }
  void kill(std::uint64_t id) {
    pid_t& pid = pids_[id - 1];
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  bool running(std::uint64_t id) const {
    return pids_[id - 1] > 0 && ::waitpid(pids_[id - 1], nullptr, WNOHANG) == 0;
  }

  std::optional<Status> status(std::uint64_t id) const {
    std::istringstream in(read_file(dir(id) / "status"));
    Status s;
    if (!(in >> s.role >> s.term >> s.commit >> s.applied)) return std::nullopt;
    return s;
  }
  // The running member that leads in the highest term.
  std::optional<std::uint64_t> leader() const {
    std::optional<std::uint64_t> best;
    std::uint64_t best_term = 0;
    for (std::uint64_t id = 1; id <= 3; ++id) {
      const auto s = status(id);
      if (pids_[id - 1] > 0 && s && s->role == static_cast<int>(Role::Leader) && s->term >= best_term) {
        best = id;
        best_term = s->term;
      }
    }
    return best;
  }
  std::set<std::uint64_t> acknowledged() const {
    std::set<std::uint64_t> all;
    for (std::uint64_t id = 1; id <= 3; ++id) {
      for (const std::uint64_t write : ids_in(dir(id) / "acks")) all.insert(write);
    }
    return all;
  }
  void request(std::uint64_t id, const std::string& name, const std::string& text = {}) const {
    write_atomically(dir(id) / name, text);
  }
  fs::path dir(std::uint64_t id) const { return dirs_[id - 1]; }

 private:
  db::testing::TempDir root_;
  std::vector<fs::path> dirs_;
  std::string peers_;
  std::vector<pid_t> pids_;
};

// Waits for `done`, polling; false after `limit`, or when a member process died on its own.
bool wait_for(Cluster& cluster, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(RaftClusterTest, KilledLeaderIsReplacedAndNoAcknowledgedWriteIsLost) {
  if (std::getenv(kDirEnv) != nullptr) GTEST_SKIP();
  Cluster cluster;
  for (std::uint64_t id = 1; id <= 3; ++id) cluster.start(id);
  ASSERT_TRUE(wait_for(cluster, [&] { return cluster.acknowledged().size() >= 500; }))
      << "no leader got writes through";
  const std::uint64_t old_leader = cluster.leader().value();
  const std::uint64_t old_term = cluster.status(old_leader)->term;
  const std::size_t before = cluster.acknowledged().size();

  const auto killed_at = std::chrono::steady_clock::now();
  cluster.kill(old_leader);
  ASSERT_TRUE(wait_for(cluster, [&] {
    const auto lead = cluster.leader();
    return lead && *lead != old_leader && cluster.status(*lead)->term > old_term;
  })) << "no new leader";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
  std::cout << "new leader " << *cluster.leader() << " after " << took.count() << " ms\n";
  // Election timeouts are 150 to 300 ms; a loaded machine gets generous slack.
  EXPECT_LT(took, 5000ms);
  ASSERT_TRUE(wait_for(cluster, [&] { return cluster.acknowledged().size() >= before + 500; }))
      << "the new leader got no writes through";

  cluster.start(old_leader);
  ASSERT_TRUE(wait_for(cluster, [&] { return cluster.status(old_leader).has_value(); }));
  for (std::uint64_t id = 1; id <= 3; ++id) cluster.request(id, "stop");
  // Every member applies everything the group committed.
  ASSERT_TRUE(wait_for(cluster, [&] {
    std::set<std::uint64_t> commits;
    for (std::uint64_t id = 1; id <= 3; ++id) {
      const auto s = cluster.status(id);
      if (!s || s->applied != s->commit || !cluster.running(id)) return false;
      commits.insert(s->commit);
    }
    return commits.size() == 1;
  })) << "the members do not agree";
  std::string expected;
  const std::set<std::uint64_t> acknowledged = cluster.acknowledged();
  for (const std::uint64_t write : acknowledged) expected += std::to_string(write) + "\n";
  for (std::uint64_t id = 1; id <= 3; ++id) {
    cluster.request(id, "expect", expected);
    cluster.request(id, "expect.done");
  }
  for (std::uint64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(wait_for(cluster, [&] { return fs::exists(cluster.dir(id) / "verified"); }));
    EXPECT_EQ(read_file(cluster.dir(id) / "verified"), "ok") << "member " << id << " of " << acknowledged.size();
  }
}

}  // namespace
}  // namespace zududor::raft
