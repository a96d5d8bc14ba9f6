// Whole-system key-value throughput and latency: a running local cluster (three catalogue
// members, three storage nodes in shard mode, the gateway; bench/cluster_bench.sh starts one
// with scripts/cluster) measured through the gateway's gRPC endpoint, side by side with a
// three-member etcd 3.4 on loopback (Debian's etcd-server) that this program starts.
//
// First, family cf_user is laid out as three shards, ["", "5"), ["5", "a") and ["a", ""), led
// by nodes 1, 2 and 3 and replicated on all three (--replicas=1: each only on its leader).
// Keys are 16 hex digits of a scrambled index, so they spread evenly over the shards; values
// are --value bytes. Both sides load the same --keys keys, then each row runs puts
// (overwrites of random loaded keys) and gets (random loaded keys; a get through the gateway
// that does not find its key counts as failed; etcd's Range answers are not decoded, its
// holding the loaded keys is checked once after loading) for --seconds with 1, 16 and 64 client
// threads, our side and etcd taking turns, --rounds times; each figure of a row (rate, p50,
// p99) is the median of the rounds' own, the failed calls their sum. Both sides are called with the same client: one
// unary gRPC call per operation over a pool of four HTTP/2 connections, waiting for the
// answer. Calls go to the gateway for us (which forwards to the shard's leader node) and to
// etcd's leader for etcd (KV Put; KV Range, linearizable by default).
//
// Then a YCSB-style mix on our side only, over --ycsb-keys loaded keys (default 100000; the
// rest is loaded when more than --keys) chosen with YCSB's scrambled Zipfian distribution
// (theta 0.99), --ycsb-clients threads: A 50% reads / 50% updates, B 95/5, C reads only.
//
//   cluster_bench --gateway=PORT --catalogue=PORT [--seconds=3] [--rounds=3] [--clients=1,16,64]
//                 [--value=100] [--keys=100000] [--ycsb-keys=100000] [--ycsb-clients=64]
//                 [--replicas=3] [--no-etcd] [--dir=/tmp] [--token=TOKEN]
//
// --catalogue is the catalogue member that leads. --token is sent to the gateway with every call
// ("authorization: Bearer TOKEN") when the gateway asks for one; the catalogue is called with the
// cluster secret in ZUDUDOR_CLUSTER_SECRET, when it is set. Failed calls are not counted in the rates or
// latencies; their number is printed beside each row.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "closed_loop.h"
#include "etcd_cluster.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/client_call.h"
#include "network/grpc_service/cluster_secret.h"
#include "zududor.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace zududor;
using network::grpc_service::ChannelPool;
using network::grpc_service::MessageLimits;
using network::grpc_service::unary_call;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kUserCf = 1;

struct Settings {
  int gateway = 0;
  int catalogue = 0;
  double seconds = 3;
  int rounds = 3;
  std::vector<int> clients{1, 16, 64};
  std::size_t value_size = 100;
  std::uint64_t keys = 100000;
  std::uint64_t ycsb_keys = 100000;
  int ycsb_clients = 64;
  int replicas = 3;
  bool etcd = true;
  fs::path dir = fs::temp_directory_path();
  std::string token;
};

// The key of index `i`: 16 hex digits of a bijective 64-bit mix, so consecutive indexes land on
// unrelated keys and every hex digit leads equally often.
std::string key_of(std::uint64_t i) {
  std::uint64_t z = i + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return fmt::format("{:016x}", z ^ (z >> 31));
}

// YCSB's Zipfian generator over [0, n) with theta 0.99 (Gray et al., "Quickly generating
// billion-record synthetic databases"); the rank is then scrambled by key_of.
class Zipfian {
 public:
  explicit Zipfian(std::uint64_t n) : n_(static_cast<double>(n)) {
    for (std::uint64_t i = 1; i <= n; ++i) zetan_ += 1.0 / std::pow(static_cast<double>(i), kTheta);
    const double zeta2 = 1.0 + 1.0 / std::pow(2.0, kTheta);
    alpha_ = 1.0 / (1.0 - kTheta);
    eta_ = (1.0 - std::pow(2.0 / n_, 1.0 - kTheta)) / (1.0 - zeta2 / zetan_);
  }
  std::uint64_t next(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const double uz = u * zetan_;
    if (uz < 1.0) return 0;
    if (uz < 1.0 + std::pow(0.5, kTheta)) return 1;
    const auto rank = static_cast<std::uint64_t>(n_ * std::pow(eta_ * u - eta_ + 1.0, alpha_));
    return std::min(rank, static_cast<std::uint64_t>(n_) - 1);
  }

 private:
  static constexpr double kTheta = 0.99;
  double n_;
  double zetan_ = 0;
  double alpha_ = 0;
  double eta_ = 0;
};

// ---- measuring ----

enum class Kind { kFailed = -1, kRead = 0, kWrite = 1 };

struct Latencies {
  std::vector<double> micros;  // sorted
  double percentile(double p) const { return micros.empty() ? 0 : micros[static_cast<std::size_t>(p * (micros.size() - 1))]; }
};

struct Outcome {
  double per_second = 0;  // successful operations of both kinds
  Latencies reads, writes;
  std::uint64_t failed = 0;
};

// Runs `op(client, rng)` from `clients` threads for `seconds`; op says what it did.
template <class Op>
Outcome measure(double seconds, int clients, Op op) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::array<std::vector<double>, 2>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      std::mt19937_64 rng(0x5eed + static_cast<std::uint64_t>(c) * 7919 + static_cast<std::uint64_t>(::getpid()));
      while (!stop.load(std::memory_order_relaxed)) {
        const auto before = Clock::now();
        const Kind kind = op(c, rng);
        if (kind == Kind::kFailed) {
          failed.fetch_add(1);
          continue;
        }
        latencies[static_cast<std::size_t>(c)][static_cast<int>(kind)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Outcome outcome;
  for (auto& part : latencies) {
    outcome.reads.micros.insert(outcome.reads.micros.end(), part[0].begin(), part[0].end());
    outcome.writes.micros.insert(outcome.writes.micros.end(), part[1].begin(), part[1].end());
  }
  std::sort(outcome.reads.micros.begin(), outcome.reads.micros.end());
  std::sort(outcome.writes.micros.begin(), outcome.writes.micros.end());
  outcome.per_second = static_cast<double>(outcome.reads.micros.size() + outcome.writes.micros.size()) / elapsed;
  outcome.failed = failed;
  return outcome;
}

// Runs `write(i)` for every i in [from, to) from `clients` threads, as a loader does: a write
// that fails (a leader moving under load) is tried again, up to five times in all. Returns the
// number of keys never written; the number of retries goes to standard error.
template <class Write>
std::uint64_t load(std::uint64_t from, std::uint64_t to, int clients, Write write) {
  std::atomic<std::uint64_t> next{from}, failed{0}, retried{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&] {
      for (std::uint64_t i = next++; i < to; i = next++) {
        int attempt = 0;
        for (; attempt < 5 && !write(i); ++attempt) {
          retried.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (attempt == 5) failed.fetch_add(1);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (retried > 0) std::fprintf(stderr, "loading: %llu writes retried\n", static_cast<unsigned long long>(retried.load()));
  return failed;
}

// ---- our cluster, through the gateway ----

class Gateway {
 public:
  Gateway(int port, const std::string& token)
      : pool_(*network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", port))) {
    if (!token.empty()) metadata_.emplace("authorization", "Bearer " + token);
  }

  bool put(const std::string& key, const std::string& value) {
    PutRequest request;
    request.set_cf(kUserCf);
    request.set_key(key);
    request.set_value(value);
    PutResponse response;
    return unary_call(*pool_, "/zududor.ZududOr/Put", request, response, MessageLimits::unlimited(), nullptr, metadata_)
        .ok();
  }
  // Whether the call succeeded and found the key.
  bool get(const std::string& key) {
    GetRequest request;
    request.set_cf(kUserCf);
    request.set_key(key);
    GetResponse response;
    return unary_call(*pool_, "/zududor.ZududOr/Get", request, response, MessageLimits::unlimited(), nullptr, metadata_)
               .ok() &&
           response.found();
  }

 private:
  std::shared_ptr<ChannelPool> pool_;
  network::grpc_service::Metadata metadata_;
};

struct PlannedShard {
  const char* start;
  const char* end;
  std::uint64_t leader;
};
constexpr PlannedShard kLayout[] = {{"", "5", 1}, {"5", "a", 2}, {"a", "", 3}};
// The shards are created with ids from here on, or past the highest id cf_user holds when a
// run before laid them out: the catalogue never takes the id of a deleted shard again.
constexpr std::uint64_t kFirstShardId = 101;

class Catalogue {
 public:
  explicit Catalogue(int port) : pool_(*network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", port))) {}

  std::vector<ShardInfoProto> user_shards() {
    GetShardsRequest request;
    GetShardsResponse response;
    std::vector<ShardInfoProto> shards;
    if (!unary_call(*pool_, "/zududor.Cartograph/GetShards", request, response, MessageLimits::unlimited()).ok()) {
      return shards;
    }
    for (const auto& shard : response.shards()) {
      if (shard.cf() == "cf_user") shards.push_back(shard);
    }
    return shards;
  }
  bool propose(const std::string& op_json) {
    ProposeMetadataOpRequest request;
    request.set_op_json(op_json);
    ProposeMetadataOpResponse response;
    const bool ok =
        unary_call(*pool_, "/zududor.Cartograph/ProposeOp", request, response, MessageLimits::unlimited()).ok();
    if (ok && !response.success()) std::fprintf(stderr, "catalogue refused %s: %s\n", op_json.c_str(), response.error().c_str());
    return ok && response.success();
  }

 private:
  std::shared_ptr<ChannelPool> pool_;
};

template <class Condition>
bool wait_until(Condition condition, std::chrono::seconds patience = std::chrono::seconds(120)) {
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string byte_list(std::string_view text) {
  std::string list = "[";
  for (const char c : text) list += fmt::format("{}{}", list.size() > 1 ? "," : "", static_cast<int>(c));
  return list + "]";
}

// Replaces cf_user's shards by kLayout unless they already are laid out so, and waits until
// the gateway writes to each shard.
bool lay_out(const Settings& settings, Catalogue& catalogue, Gateway& gateway) {
  const auto laid_out = [&] {
    const auto shards = catalogue.user_shards();
    if (shards.size() != std::size(kLayout)) return false;
    for (const PlannedShard& planned : kLayout) {
      const bool found = std::any_of(shards.begin(), shards.end(), [&](const ShardInfoProto& s) {
        return s.start_key() == planned.start && s.end_key() == planned.end && s.leader_node() == planned.leader &&
               s.status() == 0;
      });
      if (!found) return false;
    }
    return true;
  };
  if (!laid_out()) {
    std::vector<ShardInfoProto> first;
    if (!wait_until([&] { return !(first = catalogue.user_shards()).empty(); })) {
      std::fprintf(stderr, "cf_user has no shard\n");
      return false;
    }
    std::uint64_t id = kFirstShardId;
    for (const auto& shard : first) {
      id = std::max(id, shard.id() + 1);
      if (!catalogue.propose(fmt::format("{{\"DeleteShard\":{}}}", shard.id()))) return false;
    }
    for (const PlannedShard& planned : kLayout) {
      const std::string replicas =
          settings.replicas == 1 ? fmt::format("[{}]", planned.leader) : std::string("[1,2,3]");
      const std::string op = fmt::format(
          "{{\"CreateShard\":{{\"id\":{},\"cf\":\"cf_user\",\"start_key\":{},\"end_key\":{},\"leader_node\":{},"
          "\"replicas\":{},\"status\":\"Normal\",\"epoch\":0}}}}",
          id++, byte_list(planned.start), byte_list(planned.end), planned.leader, replicas);
      if (!catalogue.propose(op)) return false;
    }
    if (!wait_until(laid_out)) {
      std::fprintf(stderr, "the shards of cf_user did not get their leaders\n");
      return false;
    }
  }
  for (const char* key : {"0-probe", "7-probe", "f-probe"}) {
    if (!wait_until([&] { return gateway.put(key, "ready"); })) {
      std::fprintf(stderr, "the gateway did not write %s\n", key);
      return false;
    }
  }
  return true;
}

// ---- etcd ----

class Etcd {
 public:
  explicit Etcd(ChannelPool* leader) : leader_(leader) {}
  bool put(const std::string& key, const std::string& value) {
    google::protobuf::Empty response;
    return unary_call(*leader_, "/etcdserverpb.KV/Put", bench::put_request(key, value), response,
                      MessageLimits::unlimited())
        .ok();
  }
  bool get(const std::string& key) {
    google::protobuf::Empty response;
    return unary_call(*leader_, "/etcdserverpb.KV/Range", bench::range_request(key), response,
                      MessageLimits::unlimited())
        .ok();
  }
  // Whether a Range of `key` returns a key-value (RangeResponse.kvs), read field by field.
  bool holds(const std::string& key) {
    const auto answer = bench::raw_unary(*leader_, "/etcdserverpb.KV/Range", bench::range_request(key).SerializeAsString());
    if (!answer) return false;
    google::protobuf::UnknownFieldSet fields;
    if (!fields.ParseFromString(*answer)) return false;
    for (int i = 0; i < fields.field_count(); ++i) {
      if (fields.field(i).number() == 2) return true;
    }
    return false;
  }

 private:
  ChannelPool* leader_;
};

// ---- the tables ----

struct Side {
  std::string name;
  std::function<bool(const std::string&, const std::string&)> put;
  std::function<bool(const std::string&)> get;
};

Outcome run_puts(const Settings& settings, Side& side, int clients, const std::string& value) {
  return measure(settings.seconds, clients, [&](int, std::mt19937_64& rng) {
    return side.put(key_of(rng() % settings.keys), value) ? Kind::kWrite : Kind::kFailed;
  });
}

Outcome run_gets(const Settings& settings, Side& side, int clients) {
  return measure(settings.seconds, clients, [&](int, std::mt19937_64& rng) {
    return side.get(key_of(rng() % settings.keys)) ? Kind::kRead : Kind::kFailed;
  });
}

// One side's figures in a row of puts or gets over its rounds: the median rate, p50 and p99
// (each the median of the rounds' own) and the failed calls of all rounds.
struct RowFigures {
  double per_second = 0;
  double p50 = 0;
  double p99 = 0;
  std::uint64_t failed = 0;
};

RowFigures median_of(const std::vector<Outcome>& rounds) {
  std::vector<double> rates, p50s, p99s;
  RowFigures figures;
  for (const Outcome& round : rounds) {
    const Latencies& latencies = round.writes.micros.empty() ? round.reads : round.writes;
    rates.push_back(round.per_second);
    p50s.push_back(latencies.percentile(0.5));
    p99s.push_back(latencies.percentile(0.99));
    figures.failed += round.failed;
  }
  figures.per_second = bench::median(rates);
  figures.p50 = bench::median(p50s);
  figures.p99 = bench::median(p99s);
  return figures;
}

void print_row(const char* op, int clients, const RowFigures& ours, const std::optional<RowFigures>& etcd) {
  std::printf("%-4s %7d | %10.0f %8.0f %8.0f %6llu", op, clients, ours.per_second, ours.p50, ours.p99,
              static_cast<unsigned long long>(ours.failed));
  if (etcd) {
    std::printf(" | %10.0f %8.0f %8.0f %6llu | %6.2fx", etcd->per_second, etcd->p50, etcd->p99,
                static_cast<unsigned long long>(etcd->failed),
                etcd->per_second > 0 ? ours.per_second / etcd->per_second : 0.0);
  }
  std::printf(" | %5.1f\n", bench::load_average());
  std::fflush(stdout);
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto flag = [&](std::string_view name) -> std::optional<std::string> {
      const std::string prefix = fmt::format("--{}=", name);
      if (!arg.starts_with(prefix)) return std::nullopt;
      return arg.substr(prefix.size());
    };
    if (auto v = flag("gateway")) {
      settings.gateway = std::stoi(*v);
    } else if (auto v = flag("catalogue")) {
      settings.catalogue = std::stoi(*v);
    } else if (auto v = flag("seconds")) {
      settings.seconds = std::stod(*v);
    } else if (auto v = flag("rounds")) {
      settings.rounds = std::stoi(*v);
    } else if (auto v = flag("clients")) {
      settings.clients = bench::parse_client_counts(*v);
    } else if (auto v = flag("value")) {
      settings.value_size = std::stoul(*v);
    } else if (auto v = flag("keys")) {
      settings.keys = std::stoull(*v);
    } else if (auto v = flag("ycsb-keys")) {
      settings.ycsb_keys = std::stoull(*v);
    } else if (auto v = flag("ycsb-clients")) {
      settings.ycsb_clients = std::stoi(*v);
    } else if (auto v = flag("replicas")) {
      settings.replicas = std::stoi(*v);
    } else if (auto v = flag("dir")) {
      settings.dir = *v;
    } else if (auto v = flag("token")) {
      settings.token = *v;
    } else if (arg == "--no-etcd") {
      settings.etcd = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  if (settings.gateway == 0 || settings.catalogue == 0 || settings.keys == 0 || settings.ycsb_keys < 2 ||
      (settings.replicas != 1 && settings.replicas != 3) || settings.rounds < 1) {
    std::fprintf(stderr, "cluster_bench needs --gateway=PORT --catalogue=PORT, keys > 1, replicas 1 or 3, rounds > 0\n");
    std::exit(2);
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const std::string value(settings.value_size, 'v');
  Gateway gateway(settings.gateway, settings.token);
  Catalogue catalogue(settings.catalogue);
  // Only the catalogue wants the cluster secret: once the shards are laid out, the measured
  // calls carry what any client's do.
  if (const auto used = network::grpc_service::use_cluster_secret_from_env(); !used) {
    std::fprintf(stderr, "%s\n", used.error().c_str());
    return 2;
  }
  if (!lay_out(settings, catalogue, gateway)) return 1;
  network::grpc_service::set_cluster_secret(std::nullopt);
  std::printf("cf_user: three shards led by nodes 1, 2, 3, %d replica(s) each; %zu-byte values; %.1f s per run; "
              "load average %.2f, %u cores\n",
              settings.replicas, settings.value_size, settings.seconds, bench::load_average(),
              std::thread::hardware_concurrency());

  Side ours{"ours", [&](const std::string& k, const std::string& v) { return gateway.put(k, v); },
            [&](const std::string& k) { return gateway.get(k); }};
  auto started = Clock::now();
  std::uint64_t failed = load(0, settings.keys, 64, [&](std::uint64_t i) { return gateway.put(key_of(i), value); });
  std::printf("loaded %llu keys through the gateway in %.1f s (%llu failed)\n",
              static_cast<unsigned long long>(settings.keys),
              std::chrono::duration<double>(Clock::now() - started).count(), static_cast<unsigned long long>(failed));
  if (failed > 0) return 1;

  const fs::path root = settings.dir / fmt::format("cluster_bench-{}", ::getpid());
  std::optional<bench::EtcdCluster> etcd_cluster;
  std::optional<Etcd> etcd;
  if (settings.etcd) {
    fs::create_directories(root);
    etcd_cluster.emplace(root);
    ChannelPool* leader = etcd_cluster->leader();
    if (leader == nullptr) {
      std::fprintf(stderr, "no etcd member leads\n");
      return 1;
    }
    etcd.emplace(leader);
    started = Clock::now();
    failed = load(0, settings.keys, 64, [&](std::uint64_t i) { return etcd->put(key_of(i), value); });
    std::printf("loaded %llu keys into etcd in %.1f s (%llu failed)\n", static_cast<unsigned long long>(settings.keys),
                std::chrono::duration<double>(Clock::now() - started).count(), static_cast<unsigned long long>(failed));
    if (failed > 0 || !etcd->holds(key_of(settings.keys - 1))) {
      std::fprintf(stderr, "etcd does not hold the loaded keys\n");
      return 1;
    }
  }
  Side etcd_side{"etcd", [&](const std::string& k, const std::string& v) { return etcd->put(k, v); },
                 [&](const std::string& k) { return etcd->get(k); }};

  if (etcd) {
    std::printf("\nputs and gets: medians of %d rounds, our side and etcd taking turns\n", settings.rounds);
    std::printf("%-4s %7s | %10s %8s %8s %6s | %10s %8s %8s %6s | %7s | %5s\n", "op", "clients", "ours op/s",
                "p50 us", "p99 us", "failed", "etcd op/s", "p50 us", "p99 us", "failed", "ratio", "load");
  } else {
    std::printf("\nputs and gets: medians of %d rounds\n", settings.rounds);
    std::printf("%-4s %7s | %10s %8s %8s %6s | %5s\n", "op", "clients", "ours op/s", "p50 us", "p99 us", "failed",
                "load");
  }
  // Warm-up, not reported: connections open, caches fill.
  {
    Settings warm_up = settings;
    warm_up.seconds = 0.5;
    run_puts(warm_up, ours, 16, value);
    if (etcd) run_puts(warm_up, etcd_side, 16, value);
  }
  // One row: `run(side, clients)` on our side and on etcd's in turn, --rounds times.
  const auto row = [&](const char* op, int clients, auto run) {
    std::vector<Outcome> a, b;
    for (int round = 0; round < settings.rounds; ++round) {
      a.push_back(run(ours, clients));
      if (etcd) b.push_back(run(etcd_side, clients));
    }
    print_row(op, clients, median_of(a), etcd ? std::optional(median_of(b)) : std::nullopt);
  };
  for (const int clients : settings.clients) {
    row("put", clients, [&](Side& side, int n) { return run_puts(settings, side, n, value); });
  }
  for (const int clients : settings.clients) {
    row("get", clients, [&](Side& side, int n) { return run_gets(settings, side, n); });
  }
  etcd.reset();
  etcd_cluster.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);

  // YCSB-style mixes on our side.
  if (settings.ycsb_keys > settings.keys) {
    started = Clock::now();
    failed = load(settings.keys, settings.ycsb_keys, 64, [&](std::uint64_t i) { return gateway.put(key_of(i), value); });
    std::printf("\nloaded %llu more keys through the gateway in %.1f s (%llu failed)\n",
                static_cast<unsigned long long>(settings.ycsb_keys - settings.keys),
                std::chrono::duration<double>(Clock::now() - started).count(), static_cast<unsigned long long>(failed));
    if (failed > 0) return 1;
  }
  const Zipfian zipfian(settings.ycsb_keys);
  std::printf("\nYCSB-style mixes through the gateway: %llu keys, Zipfian (theta 0.99), %d clients, %.1f s each\n",
              static_cast<unsigned long long>(settings.ycsb_keys), settings.ycsb_clients, settings.seconds);
  std::printf("%-10s | %10s | %9s %9s | %9s %9s | %6s | %5s\n", "workload", "ops/s", "read p50", "read p99", "upd p50",
              "upd p99", "failed", "load");
  struct Mix {
    const char* name;
    double read_share;
  };
  for (const Mix mix : {Mix{"A 50/50", 0.5}, Mix{"B 95/5", 0.95}, Mix{"C 100/0", 1.0}}) {
    const Outcome o = measure(settings.seconds, settings.ycsb_clients, [&](int, std::mt19937_64& rng) {
      const std::string key = key_of(zipfian.next(rng));
      if (std::uniform_real_distribution<double>(0, 1)(rng) < mix.read_share) {
        return gateway.get(key) ? Kind::kRead : Kind::kFailed;
      }
      return gateway.put(key, value) ? Kind::kWrite : Kind::kFailed;
    });
    std::printf("%-10s | %10.0f | %9.0f %9.0f | %9.0f %9.0f | %6llu | %5.1f\n", mix.name, o.per_second,
                o.reads.percentile(0.5), o.reads.percentile(0.99), o.writes.percentile(0.5), o.writes.percentile(0.99),
                static_cast<unsigned long long>(o.failed), bench::load_average());
    std::fflush(stdout);
  }
  return 0;
}
