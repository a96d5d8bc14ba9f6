// A three-member Raft group on loopback against a three-member etcd 3.4 cluster on loopback,
// side by side in one run: put throughput and latency with 1, 16 and 64 concurrent clients.
//
// Ours: three members in this process, each with its own gRPC server (RaftService), the gRPC
// transport, a Raft WAL synced before every acknowledgement, and a DbStateMachine over its
// own database. Each client is a thread proposing one write batch (one put of --value bytes
// under a 16-byte key) at the leader and waiting until it is committed and applied there.
// etcd: three `etcd` processes (Debian's etcd-server) started in a temporary directory, with
// their default durability (the WAL is fsynced before a proposal is acknowledged). Each
// client is a thread calling etcd's KV Put over gRPC at the leader, the same key and value
// sizes. Clients of ours call the leader in-process, so they skip the client's network hop
// that etcd's clients pay; that difference is part of what is measured.
//
//   raft_cluster_bench [--seconds=3] [--clients=1,16,64] [--value=100] [--repeat=3] [--dir=/tmp]
//
// After a short warm-up, each row alternates the two sides --repeat times and prints medians.
// Puts refused while leadership moves are not counted (their number goes to standard error).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/client_call.h"
#include "network/grpc_service/configured_server.h"
#include "network/raft_service/grpc_raft_service.h"
#include "network/raft_service/raft_transport.h"
#include "raft/entry_kind.h"
#include "raft/node.h"
#include "util/logging/logging.h"
#include "common/free_port.h"
#include "etcd_cluster.h"

namespace {

using zududor::test_support::free_port;
using zududor::bench::EtcdCluster;
using zududor::bench::put_request;

namespace fs = std::filesystem;
using namespace zududor;
using Clock = std::chrono::steady_clock;

struct Settings {
  double seconds = 3;
  std::vector<int> clients{1, 16, 64};
  std::size_t value_size = 100;
  int repeat = 3;
  fs::path dir = fs::temp_directory_path();
};

struct Outcome {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

std::string key_of(int client, std::uint64_t n) { return fmt::format("k{:03}{:012}", client % 1000, n % 1000000000000); }

// Runs `put(client, n)` from `clients` threads for the configured time; only puts that
// succeeded count (a put refused during a change of leader is retried by the next call).
template <class Put>
Outcome measure(const Settings& settings, int clients, Put put) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        const auto before = Clock::now();
        if (!put(c, n)) {
          refused.fetch_add(1);
          continue;
        }
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  stop = true;
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
  if (refused > 0) std::fprintf(stderr, "%llu puts refused\n", static_cast<unsigned long long>(refused.load()));
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  return {static_cast<double>(all.size()) / elapsed, all[all.size() / 2], all[all.size() * 99 / 100]};
}

// ---- ours ----

class OurCluster {
 public:
  explicit OurCluster(const fs::path& root) {
    std::string peers;
    for (int i = 1; i <= 3; ++i) peers += fmt::format("{}{}@127.0.0.1:{}", i == 1 ? "" : ",", i, free_port());
    for (std::uint64_t id = 1; id <= 3; ++id) {
      const fs::path dir = root / fmt::format("raft{}", id);
      fs::create_directories(dir);
      raft::RaftConfig config;
      config.node_id = id;
      config.peers = *raft::RaftConfig::parse_peers(peers, id);
      config.wal_path = raft::wal_path_in(dir);
      auto db = db::DBImpl::open_internal(dir / "db", {}, util::OpenOptions{});
      if (!db) throw std::runtime_error(db.error().to_string());
      auto built = raft::RaftNode::create(
          config, *db, raft::CoreDeps{.transport = std::make_shared<network::raft_service::RaftTransport>(config)});
      if (!built) throw std::runtime_error(built.error());
      auto server = network::grpc_service::configured_server();
      (void)server.add_service(network::raft_service::GrpcRaftService::into_server(built->node.clone()));
      auto running = server.start(*config.peer_addr(id));
      if (!running) throw std::runtime_error(running.error());
      built->node.spawn(std::move(built->core));
      nodes_.push_back(built->node);
      servers_.push_back(std::move(*running));
      dbs_.push_back(*db);
    }
  }
  ~OurCluster() {
    for (auto& node : nodes_) node.close();
    for (auto& server : servers_) server->shutdown();
    for (auto& db : dbs_) db->close();
  }
  raft::RaftNode* leader() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      for (auto& node : nodes_) {
        if (node.is_leader()) return &node;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

 private:
  std::vector<raft::RaftNode> nodes_;
  std::vector<std::unique_ptr<network::grpc_service::RunningServer>> servers_;
  std::vector<std::shared_ptr<db::DBImpl>> dbs_;
};

Outcome run_ours(const Settings& settings, OurCluster& cluster, int clients) {
  const std::string value(settings.value_size, 'v');
  return measure(settings, clients, [&](int client, std::uint64_t n) {
    raft::RaftNode* leader = cluster.leader();  // the current one: leadership may move under load
    if (leader == nullptr) return false;
    engine::wal::WriteBatch batch;
    batch.put_with_ttl(1, key_of(client, n), value, 0);
    return leader->propose(raft::encode_batch_entry(batch)).has_value();
  });
}

Outcome run_etcd(const Settings& settings, EtcdCluster& cluster, int clients) {
  network::grpc_service::ChannelPool* leader = cluster.leader();
  if (leader == nullptr) {
    std::fprintf(stderr, "no etcd member leads\n");
    return {};
  }
  const std::string value(settings.value_size, 'v');
  return measure(settings, clients, [&](int client, std::uint64_t n) {
    google::protobuf::Empty response;
    const grpc::Status status =
        network::grpc_service::unary_call(*leader, "/etcdserverpb.KV/Put", put_request(key_of(client, n), value),
                                          response, network::grpc_service::MessageLimits::unlimited());
    return status.ok();
  });
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string_view name) { return arg.substr(name.size()); };
    if (arg.starts_with("--seconds=")) {
      settings.seconds = std::stod(value("--seconds="));
    } else if (arg.starts_with("--clients=")) {
      settings.clients.clear();
      std::string list = value("--clients=");
      for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        settings.clients.push_back(std::stoi(list.substr(start, end - start)));
        start = end + 1;
      }
    } else if (arg.starts_with("--value=")) {
      settings.value_size = std::stoul(value("--value="));
    } else if (arg.starts_with("--repeat=")) {
      settings.repeat = std::stoi(value("--repeat="));
    } else if (arg.starts_with("--dir=")) {
      settings.dir = value("--dir=");
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  logging::set_filter(logging::LevelFilter(logging::Level::Error));
  const fs::path root = settings.dir / fmt::format("raft_cluster_bench-{}", ::getpid());
  fs::create_directories(root);
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("three members on loopback, fsync on both sides, %zu-byte values, %.1f s per run, median of %d; "
              "load average %.2f, %u cores\n",
              settings.value_size, settings.seconds, settings.repeat, load[0], std::thread::hardware_concurrency());
  {
    OurCluster ours(root);
    EtcdCluster etcd(root);
    std::printf("%8s | %12s %9s %9s | %12s %9s %9s | %7s\n", "clients", "ours puts/s", "p50 us", "p99 us",
              "etcd puts/s", "p50 us", "p99 us", "ratio");
    // Warm-up, not reported: elections settle, connections open, files and caches grow.
    Settings warm_up = settings;
    warm_up.seconds = 0.5;
    run_ours(warm_up, ours, 16);
    run_etcd(warm_up, etcd, 16);
    for (const int clients : settings.clients) {
      std::vector<double> our_rate, our_p50, our_p99, etcd_rate, etcd_p50, etcd_p99;
      for (int r = 0; r < settings.repeat; ++r) {
        const Outcome a = run_ours(settings, ours, clients);
        const Outcome b = run_etcd(settings, etcd, clients);
        our_rate.push_back(a.per_second);
        our_p50.push_back(a.p50_us);
        our_p99.push_back(a.p99_us);
        etcd_rate.push_back(b.per_second);
        etcd_p50.push_back(b.p50_us);
        etcd_p99.push_back(b.p99_us);
      }
      const double ratio = median(etcd_rate) > 0 ? median(our_rate) / median(etcd_rate) : 0;
      std::printf("%8d | %12.0f %9.0f %9.0f | %12.0f %9.0f %9.0f | %6.2fx\n", clients, median(our_rate),
                  median(our_p50), median(our_p99), median(etcd_rate), median(etcd_p50), median(etcd_p99), ratio);
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
