// Point get and put through the gateway against the same calls sent straight to the shard's
// leader node, side by side.
//
// Serves, in this process on loopback, one storage node and a GatewayService whose catalogue
// replica names that node as the leader of the family's one shard, and sends the same
// requests over gRPC to each: client -> node, and client -> gateway -> node. The node is the
// gateway tests' in-memory node (tests/gateway/fake_node.h), so the figures isolate what the
// gateway adds (its hop, routing, the pooled node client); with a real node both paths also
// pay the node's own cost, which makes the ratio smaller. Each run takes turns between the
// two paths in blocks, after a warm-up, and prints p50, p90 and p99 latency of each and the
// ratio gateway / direct at p50 (the goal: at most 1.3).
//
//   gateway_bench [--calls=20000] [--value-bytes=100] [--clients=1] [--rounds=5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway/fake_node.h"
#include "metadata/state.h"
#include "network/gateway_service/gateway_service.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/configured_server.h"
#include "network/metadata_client/metadata_client.h"

namespace {

using namespace zududor;
using network::grpc_service::ZududOrClient;
using Clock = std::chrono::steady_clock;

struct Settings {
  int calls = 20000;
  int value_bytes = 100;
  int clients = 1;
  int rounds = 5;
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

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = flag(arg, "calls")) settings.calls = *v;
    else if (auto v = flag(arg, "value-bytes")) settings.value_bytes = *v;
    else if (auto v = flag(arg, "clients")) settings.clients = *v;
    else if (auto v = flag(arg, "rounds")) settings.rounds = *v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  network::gateway_service::testing::ServedNode node;
  auto connected = network::metadata_client::MetadataClient::connect("http://127.0.0.1:1");
  metadata::MetadataState state;
  state.nodes[1] = metadata::NodeInfo{1, node.address(), node.address()};
  state.shards[7] = metadata::ShardInfo{7, "cf_user", "", "", 1, {1}, metadata::ShardStatus::Normal, 1};
  state.rebuild_shard_index();
  connected->client->replica()->replace(state, 1);
  auto gateway = std::make_shared<network::gateway_service::GatewayService>(connected->client);
  auto configured = network::grpc_service::configured_server();
  if (!configured.add_service(network::gateway_service::GatewayService::into_server(gateway))) return 1;
  auto running = configured.start("127.0.0.1:0");
  if (!running) return 1;

  const ZududOrClient direct = client_of(node.server->port());
  const ZududOrClient through = client_of((*running)->port());
  const std::string value(settings.value_bytes, 'v');
  const auto key = [](int i) { return fmt::format("key{:08}", i % 10000); };

  const auto put = [&](const ZududOrClient& client, std::uint64_t shard) {
    return [&, shard](int i) {
      PutRequest r;
      r.set_cf(kCf);
      r.set_key(key(i));
      r.set_value(value);
      r.set_shard_id(shard);
      r.set_shard_epoch(shard == 0 ? 0 : 1);
      return client.put(r).has_value();
    };
  };
  const auto get = [&](const ZududOrClient& client, std::uint64_t shard) {
    return [&, shard](int i) {
      GetRequest r;
      r.set_cf(kCf);
      r.set_key(key(i));
      r.set_shard_id(shard);
      r.set_shard_epoch(shard == 0 ? 0 : 1);
      return client.get(r).has_value();
    };
  };

  // Warm-up: connections, the gateway's pooled client, the keys.
  measure(10000, settings.clients, put(direct, 7));
  measure(2000, settings.clients, put(through, 0));
  measure(2000, settings.clients, get(through, 0));

  std::printf("gateway_bench: %d calls per path and round, %d rounds, %d client(s), %d-byte values, in-memory node\n",
              settings.calls, settings.rounds, settings.clients, settings.value_bytes);
  std::printf("%-4s %-8s %10s %10s %10s\n", "op", "path", "p50 us", "p90 us", "p99 us");
  for (const std::string op : {"get", "put"}) {
    std::vector<double> d, g;
    for (int round = 0; round < settings.rounds; ++round) {
      const int n = settings.calls / settings.rounds;
      auto a = op == "get" ? measure(n, settings.clients, get(direct, 7)) : measure(n, settings.clients, put(direct, 7));
      auto b = op == "get" ? measure(n, settings.clients, get(through, 0)) : measure(n, settings.clients, put(through, 0));
      d.insert(d.end(), a.begin(), a.end());
      g.insert(g.end(), b.begin(), b.end());
    }
    std::printf("%-4s %-8s %10.1f %10.1f %10.1f\n", op.c_str(), "direct", percentile(d, 0.5), percentile(d, 0.9),
                percentile(d, 0.99));
    std::printf("%-4s %-8s %10.1f %10.1f %10.1f\n", op.c_str(), "gateway", percentile(g, 0.5), percentile(g, 0.9),
                percentile(g, 0.99));
    std::printf("%-4s gateway / direct at p50: %.2f (goal <= 1.30)\n", op.c_str(), percentile(g, 0.5) / percentile(d, 0.5));
  }
  (*running)->shutdown();
  return 0;
}
