// Point get and put sent straight to the shard's leader node, through the gateway, and
// through nginx as a plain gRPC reverse proxy, side by side.
//
// Serves, in this process on loopback, a storage node and a GatewayService whose catalogue
// replica names that node as the leader of the family's one shard, starts nginx (Debian's
// nginx-light) forwarding to the node, and sends the same requests over gRPC along each path:
// client -> node, client -> gateway -> node, and client -> nginx -> node. The gateway routes
// each call (it finds the shard and fills in its id and epoch); nginx only forwards the direct
// call, so gateway / nginx shows what routing costs beyond a proxy's hop. Two nodes are
// measured in turn:
// - the gateway tests' in-memory node (tests/gateway/fake_node.h): the figures isolate what
//   the gateway adds (its hop, routing, the pooled node client), the node itself costing next
//   to nothing;
// - a real storage node in shard mode under a catalogue member (tests/e2e/shard_node.h): its
//   shard engine, its Raft group with a synced WAL, its database; every path pays the node's
//   own cost, as clients of a deployment do.
// Both also go straight to the node as the gateway sends them, a put as a BatchWrite of one
// entry (path direct-bw), a get as a MultiGet of one key (path direct-mg), so that what the
// node spends on those requests is not taken for the gateway's own cost.
// Each run takes turns between the paths in blocks, after a warm-up, and prints p50, p90 and
// p99 latency of each, the ratio gateway / direct, the ratio gateway / nginx (the goal: at
// most 1.0, since nginx is a second hop that neither routes nor authenticates) and
// direct-bw / direct or direct-mg / direct, at p50 and p99.
//
// nginx runs with --nginx-workers worker processes (default 2), its configuration, pid file,
// logs and temporary files in a temporary folder removed afterwards; --no-nginx measures the
// first two paths only.
//
// With --gateway-process the gateway runs in a process of its own (this program again, started
// with --serve-gateway), as it does in front of real nodes, instead of sharing this one with
// the node and the client: its calls to the node then complete on its own queue thread, never
// on the node server's.
//
//   gateway_bench [--calls=20000] [--value-bytes=100] [--clients=1] [--rounds=5] [--node=both|memory|shard]
//                 [--nginx-workers=2] [--no-nginx] [--gateway-process]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cartograph/catalogue_fixture.h"
#include "child_process.h"
#include "db/db_test_util.h"
#include "e2e/shard_node.h"
#include "gateway/fake_node.h"
#include "metadata/state.h"
#include "network/gateway_service/gateway_service.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/configured_server.h"
#include "network/metadata_client/metadata_client.h"
#include "nginx_grpc_proxy.h"

namespace {

using namespace zududor;
using network::grpc_service::ZududOrClient;
using Clock = std::chrono::steady_clock;

struct Settings {
  int calls = 20000;
  int value_bytes = 100;
  int clients = 1;
  int rounds = 5;
  std::string node = "both";
  int nginx_workers = 2;
  bool nginx = true;
  bool gateway_process = false;
};

std::optional<int> flag(std::string_view arg, std::string_view name) {
  const std::string prefix = fmt::format("--{}=", name);
  if (!arg.starts_with(prefix)) return std::nullopt;
  return std::stoi(std::string(arg.substr(prefix.size())));
}

constexpr std::uint32_t kCf = 1;

ZududOrClient client_of(int port) {
  auto pool = network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", port));
  return ZududOrClient(std::move(*pool), network::grpc_service::MessageLimits::unlimited());
}

// Latencies in microseconds of `calls` calls of `op` spread over `clients` threads.
template <class Op>
std::vector<double> measure(int calls, int clients, Op op) {
  std::vector<std::vector<double>> per_client(clients);
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = c; i < calls; i += clients) {
        const auto start = Clock::now();
        if (!op(i)) failed = true;
        per_client[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "some calls failed\n");
  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  return all;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// The gateway over `metadata`, served on a loopback port.
struct ServedGateway {
  explicit ServedGateway(std::shared_ptr<network::metadata_client::MetadataClient> metadata) {
    auto configured = network::grpc_service::configured_server();
    if (!configured.add_service(network::gateway_service::GatewayService::into_server(
            std::make_shared<network::gateway_service::GatewayService>(std::move(metadata))))) {
      std::abort();
    }
    running = std::move(configured.start("127.0.0.1:0").value());
  }
  ~ServedGateway() { running->shutdown(); }
  std::unique_ptr<network::grpc_service::RunningServer> running;
};

// The catalogue replica a gateway routes by, for `source` "catalogue": one that follows the
// catalogue member at `address` once its subscription is started; for "node": one set by hand
// that names the node at `address` the leader of shard 7 (the in-memory node has no catalogue).
network::metadata_client::MetadataClient::Connected replica_for(std::string_view source, const std::string& address) {
  auto connected =
      network::metadata_client::MetadataClient::connect(source == "catalogue" ? address : "http://127.0.0.1:1");
  if (!connected) std::abort();
  if (source == "node") {
    metadata::MetadataState state;
    state.nodes[1] = metadata::NodeInfo{1, address, address};
    state.shards[7] = metadata::ShardInfo{7, "cf_user", "", "", 1, {1}, metadata::ShardStatus::Normal, 1};
    state.rebuild_shard_index();
    connected->client->replica()->replace(state, 1);
  }
  return std::move(*connected);
}

// Whether the replica holds shard `shard` at `epoch` on one node.
bool holds(const network::metadata_client::MetadataClient& metadata, std::uint64_t shard, std::uint64_t epoch) {
  const auto shards = metadata.get_all_shards();
  return shards.size() == 1 && shards[0].id == shard && shards[0].epoch == epoch &&
         shards[0].status == metadata::ShardStatus::Normal && metadata.get_all_nodes().size() == 1;
}

// A gateway over the replica for `source` and `address` (replica_for), ready once the replica
// holds the shard. As in the gateway program, the subscription starts once the server runs, so
// its stream completes on the server's queue thread: started earlier it keeps a thread of its
// own in gRPC's polling, which then wakes on every call of the process.
struct GatewayOverReplica {
  GatewayOverReplica(std::string_view source, const std::string& address, std::uint64_t shard, std::uint64_t epoch)
      : replica(replica_for(source, address)), served(replica.client) {
    if (source == "catalogue") replica.subscription->start();
    if (!db::testing::wait_until([&] { return holds(*replica.client, shard, epoch); })) std::abort();
  }

  // Declared first, so the server stops before the subscription ends.
  network::metadata_client::MetadataClient::Connected replica;
  ServedGateway served;
};

// The gateway's end of a run: served in this process, or by this program in a child process
// (--gateway-process), which writes its port into a file once its replica holds the shard.
class Gateway {
 public:
  // `source` is "catalogue" or "node", and `address` the catalogue member's or the node's.
  Gateway(const Settings& settings, std::string source, std::string address, std::uint64_t shard, std::uint64_t epoch) {
    if (!settings.gateway_process) {
      here_.emplace(source, address, shard, epoch);
      port_ = here_->served.running->port();
      return;
    }
    const std::filesystem::path port_file = folder_.path() / "port";
    child_.emplace(std::vector<std::string>{"/proc/self/exe", "--serve-gateway=" + source, address,
                                            std::to_string(shard), std::to_string(epoch), port_file.string()});
    const bool up = db::testing::wait_until([&] { return std::filesystem::exists(port_file) || !child_->running(); });
    if (!up || !child_->running()) {
      std::fprintf(stderr, "the gateway's process did not start\n");
      std::exit(1);
    }
    port_ = std::stoi(db::testing::read_file(port_file));
  }
  int port() const { return port_; }

 private:
  db::testing::TempDir folder_;
  std::optional<GatewayOverReplica> here_;
  std::optional<bench::ChildProcess> child_;
  int port_ = 0;
};

// The child of --gateway-process: serves a gateway until it is stopped.
int serve_gateway(std::string_view source, const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  const std::uint64_t shard = std::stoull(args[1]);
  const std::uint64_t epoch = std::stoull(args[2]);
  const GatewayOverReplica gateway(source, args[0], shard, epoch);
  const std::filesystem::path port_file = args[3];
  db::testing::write_file(port_file.string() + ".tmp", std::to_string(gateway.served.running->port()));
  std::filesystem::rename(port_file.string() + ".tmp", port_file);
  for (;;) ::pause();  // until SIGTERM ends the process
}

// nginx forwarding to `node_port` in a temporary folder, when the settings ask for it; exits
// the program when it does not start.
struct Proxy {
  Proxy(const Settings& settings, int node_port) {
    if (!settings.nginx) return;
    nginx.emplace(folder.path(), node_port, settings.nginx_workers);
    if (!nginx->ready()) {
      std::fprintf(stderr, "nginx did not start (is nginx-light installed? --no-nginx skips it):\n%s\n",
                   db::testing::read_file(nginx->error_log()).c_str());
      std::exit(1);
    }
  }
  std::optional<int> port() const { return nginx ? std::optional(nginx->port()) : std::nullopt; }

  db::testing::TempDir folder;
  std::optional<bench::NginxGrpcProxy> nginx;
};

// One way to the node: `routed` requests carry the shard's id and epoch (the node checks them);
// the others are routed by the gateway. A `grouped` path sends each put as a BatchWrite of one
// entry and each get as a MultiGet of one key, the requests the gateway makes of a client's.
struct Path {
  const char* name;
  ZududOrClient client;
  bool routed;
  bool grouped = false;

  const char* name_for(std::string_view op) const {
    if (!grouped) return name;
    return op == "get" ? "direct-mg" : "direct-bw";
  }
};

void print_ratio(const char* op, const char* what, const std::vector<double>& a, const std::vector<double>& b,
                 const char* goal) {
  std::printf("%-4s %s at p50: %.2f, at p99: %.2f%s\n", op, what, percentile(a, 0.5) / percentile(b, 0.5),
              percentile(a, 0.99) / percentile(b, 0.99), goal);
}

// Measures every path to one node: direct, through the gateway, through nginx when
// `nginx_port` is given, and direct as the gateway sends each call (a BatchWrite of one entry,
// a MultiGet of one key), which tells the node's cost of those requests from the gateway's own.
void compare(const Settings& settings, const char* node_label, int node_port, int gateway_port,
             std::optional<int> nginx_port, std::uint64_t shard, std::uint64_t epoch) {
  std::vector<Path> paths{{"direct", client_of(node_port), true}, {"gateway", client_of(gateway_port), false}};
  if (nginx_port) paths.push_back({"nginx", client_of(*nginx_port), true});
  paths.push_back({"grouped", client_of(node_port), true, true});
  const std::string value(settings.value_bytes, 'v');
  const auto key = [](int i) { return fmt::format("key{:08}", i % 10000); };

  const auto put = [&](const Path& path) {
    return [&](int i) {
      if (path.grouped) {
        BatchWriteRequest r;
        WriteEntry* entry = r.add_entries();
        entry->set_cf(kCf);
        entry->set_key(key(i));
        entry->set_value(value);
        r.set_shard_id(shard);
        r.set_shard_epoch(epoch);
        return path.client.batch_write(r).has_value();
      }
      PutRequest r;
      r.set_cf(kCf);
      r.set_key(key(i));
      r.set_value(value);
      if (path.routed) {
        r.set_shard_id(shard);
        r.set_shard_epoch(epoch);
      }
      return path.client.put(r).has_value();
    };
  };
  const auto get = [&](const Path& path) {
    return [&](int i) {
      if (path.grouped) {
        MultiGetRequest r;
        KeyRef* ref = r.add_keys();
        ref->set_cf(kCf);
        ref->set_key(key(i));
        r.set_shard_id(shard);
        r.set_shard_epoch(epoch);
        return path.client.multi_get(r).has_value();
      }
      GetRequest r;
      r.set_cf(kCf);
      r.set_key(key(i));
      if (path.routed) {
        r.set_shard_id(shard);
        r.set_shard_epoch(epoch);
      }
      return path.client.get(r).has_value();
    };
  };

  // Warm-up: connections, the gateway's pooled client, nginx's upstream connections, the keys.
  measure(std::min(settings.calls, 10000), settings.clients, put(paths[0]));
  for (std::size_t p = 1; p < paths.size(); ++p) {
    measure(2000, settings.clients, put(paths[p]));
    measure(2000, settings.clients, get(paths[p]));
  }

  std::printf("gateway_bench: %d calls per path, %d rounds, %d client(s), %d-byte values, %s\n", settings.calls,
              settings.rounds, settings.clients, settings.value_bytes, node_label);
  if (nginx_port) std::printf("nginx %d worker process(es), gRPC upstream with kept-alive connections\n", settings.nginx_workers);
  std::printf("%-4s %-9s %10s %10s %10s\n", "op", "path", "p50 us", "p90 us", "p99 us");
  for (const std::string op : {"get", "put"}) {
    std::vector<std::vector<double>> latencies(paths.size());
    for (int round = 0; round < settings.rounds; ++round) {
      const int n = settings.calls / settings.rounds;
      for (std::size_t p = 0; p < paths.size(); ++p) {
        auto l = op == "get" ? measure(n, settings.clients, get(paths[p])) : measure(n, settings.clients, put(paths[p]));
        latencies[p].insert(latencies[p].end(), l.begin(), l.end());
      }
    }
    for (std::size_t p = 0; p < paths.size(); ++p) {
      std::printf("%-4s %-9s %10.1f %10.1f %10.1f\n", op.c_str(), paths[p].name_for(op), percentile(latencies[p], 0.5),
                  percentile(latencies[p], 0.9), percentile(latencies[p], 0.99));
    }
    print_ratio(op.c_str(), "gateway / direct", latencies[1], latencies[0], "");
    if (nginx_port) print_ratio(op.c_str(), "gateway / nginx ", latencies[1], latencies[2], " (goal <= 1.00)");
    const std::string grouped = fmt::format("{} / direct", paths.back().name_for(op));
    print_ratio(op.c_str(), grouped.c_str(), latencies.back(), latencies[0], "");
  }
}

void in_memory_node(const Settings& settings) {
  network::gateway_service::testing::ServedNode node;
  const Gateway gateway(settings, "node", node.address(), 7, 1);
  const Proxy nginx(settings, node.server->port());
  compare(settings, "in-memory node", node.server->port(), gateway.port(), nginx.port(), 7, 1);
}

void shard_node(const Settings& settings) {
  db::testing::TempDir dir;
  cartograph_testing::CatalogueMember catalogue({});
  if (!catalogue.wait_leader()) std::abort();
  e2e_testing::ShardNode node(1, dir / "node1", catalogue);
  metadata::ShardInfo shard{1, "cf_user", "", "", 1, {1}, metadata::ShardStatus::Normal, 1};
  if (!catalogue.manager().propose(metadata::ops::CreateShard{shard})) std::abort();
  // The node opens the shard, reports it Normal and itself its leader (the next epoch); the
  // gateway's replica follows.
  if (!db::testing::wait_until([&] { return node.ready({1}, 2, 1); })) std::abort();
  const Gateway gateway(settings, "catalogue", catalogue.address(), 1, 2);
  const Proxy nginx(settings, node.running->port());
  compare(settings, "storage node in shard mode (Raft, synced WAL)", node.running->port(), gateway.port(), nginx.port(),
          1, 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with("--serve-gateway=")) {
    return serve_gateway(std::string_view(argv[1]).substr(16), std::vector<std::string>(argv + 2, argv + argc));
  }
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = flag(arg, "calls")) settings.calls = *v;
    else if (auto v = flag(arg, "value-bytes")) settings.value_bytes = *v;
    else if (auto v = flag(arg, "clients")) settings.clients = *v;
    else if (auto v = flag(arg, "rounds")) settings.rounds = *v;
    else if (auto v = flag(arg, "nginx-workers")) settings.nginx_workers = *v;
    else if (arg == "--no-nginx") settings.nginx = false;
    else if (arg == "--gateway-process") settings.gateway_process = true;
    else if (arg.starts_with("--node=")) settings.node = std::string(arg.substr(7));
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (settings.node != "both" && settings.node != "memory" && settings.node != "shard") {
    std::fprintf(stderr, "--node takes both, memory or shard\n");
    return 2;
  }
  // One idle server keeps gRPC's shared machinery up between the two runs.
  auto idle = network::grpc_service::configured_server().start("127.0.0.1:0");
  if (settings.node != "shard") in_memory_node(settings);
  if (settings.node != "memory") shard_node(settings);
  return 0;
}
