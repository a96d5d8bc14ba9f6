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
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "closed_loop.h"
#include "etcd_cluster.h"
#include "loopback_raft_group.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/client_call.h"
#include "raft/entry_kind.h"
#include "util/logging/logging.h"

namespace {

using zududor::bench::EtcdCluster;
using zududor::bench::put_request;

namespace fs = std::filesystem;
using namespace zududor;

struct Settings {
  double seconds = 3;
  std::vector<int> clients{1, 16, 64};
  std::size_t value_size = 100;
  int repeat = 3;
  fs::path dir = fs::temp_directory_path();
};

std::string key_of(int client, std::uint64_t n) { return fmt::format("k{:03}{:012}", client % 1000, n % 1000000000000); }

bench::Outcome run_ours(const Settings& settings, bench::LoopbackRaftGroup& cluster, int clients) {
  const std::string value(settings.value_size, 'v');
  return bench::measure_closed_loop(settings.seconds, clients, [&](int client, std::uint64_t n) {
    raft::RaftNode* leader = cluster.leader();  // the current one: leadership may move under load
    if (leader == nullptr) return false;
    engine::wal::WriteBatch batch;
    batch.put_with_ttl(1, key_of(client, n), value, 0);
    return leader->propose(raft::encode_batch_entry(batch)).has_value();
  });
}

bench::Outcome run_etcd(const Settings& settings, EtcdCluster& cluster, int clients) {
  network::grpc_service::ChannelPool* leader = cluster.leader();
  if (leader == nullptr) {
    std::fprintf(stderr, "no etcd member leads\n");
    return {};
  }
  const std::string value(settings.value_size, 'v');
  return bench::measure_closed_loop(settings.seconds, clients, [&](int client, std::uint64_t n) {
    google::protobuf::Empty response;
    const grpc::Status status =
        network::grpc_service::unary_call(*leader, "/etcdserverpb.KV/Put", put_request(key_of(client, n), value),
                                          response, network::grpc_service::MessageLimits::unlimited());
    return status.ok();
  });
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string_view name) { return arg.substr(name.size()); };
    if (arg.starts_with("--seconds=")) {
      settings.seconds = std::stod(value("--seconds="));
    } else if (arg.starts_with("--clients=")) {
      settings.clients = bench::parse_client_counts(value("--clients="));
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
  const double load = bench::load_average();
  std::printf("three members on loopback, fsync on both sides, %zu-byte values, %.1f s per run, median of %d; "
              "load average %.2f, %u cores\n",
              settings.value_size, settings.seconds, settings.repeat, load, std::thread::hardware_concurrency());
  {
    bench::LoopbackRaftGroup ours(root);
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
        const bench::Outcome a = run_ours(settings, ours, clients);
        const bench::Outcome b = run_etcd(settings, etcd, clients);
        our_rate.push_back(a.per_second);
        our_p50.push_back(a.p50_us);
        our_p99.push_back(a.p99_us);
        etcd_rate.push_back(b.per_second);
        etcd_p50.push_back(b.p50_us);
        etcd_p99.push_back(b.p99_us);
      }
      const double ratio = bench::median(etcd_rate) > 0 ? bench::median(our_rate) / bench::median(etcd_rate) : 0;
      std::printf("%8d | %12.0f %9.0f %9.0f | %12.0f %9.0f %9.0f | %6.2fx\n", clients, bench::median(our_rate),
                  bench::median(our_p50), bench::median(our_p99), bench::median(etcd_rate),
                  bench::median(etcd_p50), bench::median(etcd_p99), ratio);
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
