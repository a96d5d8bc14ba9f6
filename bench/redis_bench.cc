// The Redis endpoint against redis-server, side by side, with the stock redis-benchmark.
//
// Starts our RESP server in this process over the in-memory model of the key-value
// operations (so it measures the endpoint's own cost: framing, dispatch, expiry records, the
// hop to the blocking-work threads; no replication, no disk), or with --gateway=PORT measures
// the Redis endpoint of a running gateway in front of a cluster instead (see
// redis_cluster_bench.sh, which starts one; --auth gives the token its clients send with AUTH);
// starts redis-server 7.0 on another free loopback
// port with persistence off, and runs the same redis-benchmark workloads against each in turn.
//
// With --durable-dir=DIR a second redis-server runs beside it with its data in DIR, appending
// every write to its log and syncing it before it answers (appendonly yes, appendfsync always),
// as a cluster's storage nodes sync their logs before a write is acknowledged. SET is then
// compared with that durable redis-server and GET with the in-memory one.
//
// Prints requests per second and p50 latency of each server, and the ratio ours / redis-server
// (the durable one for SET when there is one). Each workload runs --repeat times on each
// server, the servers taking turns, after one short warm-up run each; the run with the median
// requests per second is shown.
//
//   redis_bench [--requests=100000] [--clients=50] [--io-threads=2] [--pipelines=1,16] [--repeat=3]
//               [--gateway=PORT [--auth=TOKEN]] [--durable-dir=DIR]
//   redis_bench --serve=PORT [--io-threads=2]     serve the model on PORT until SIGINT
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "network/redis_service/redis_server.h"
#include "common/free_port.h"
#include "redis/memory_kv_ops.h"
#include "util/logging/logging.h"

namespace {

using zududor::test_support::free_port;

using zududor::network::redis_service::RedisServer;
using zududor::network::redis_service::RedisServerOptions;
using zududor::network::redis_service::testing::MemoryKvOps;

struct Settings {
  int requests = 100000;
  int clients = 50;
  std::size_t io_threads = 2;
  std::vector<int> pipelines{1, 16};
  int repeat = 3;
  int serve_port = 0;
  int gateway_port = 0;  // measure this running endpoint instead of the in-process model
  std::string durable_dir;  // run a durable redis-server with its data here too
  std::string auth;         // what redis-benchmark sends with AUTH to our endpoint
};

std::optional<std::string> flag(std::string_view arg, std::string_view name) {
  const std::string prefix = fmt::format("--{}=", name);
  if (!arg.starts_with(prefix)) return std::nullopt;
  return std::string(arg.substr(prefix.size()));
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = flag(arg, "requests")) s.requests = std::stoi(*v);
    else if (auto v = flag(arg, "clients")) s.clients = std::stoi(*v);
    else if (auto v = flag(arg, "io-threads")) s.io_threads = std::stoul(*v);
    else if (auto v = flag(arg, "serve")) s.serve_port = std::stoi(*v);
    else if (auto v = flag(arg, "gateway")) s.gateway_port = std::stoi(*v);
    else if (auto v = flag(arg, "repeat")) s.repeat = std::max(1, std::stoi(*v));
    else if (auto v = flag(arg, "durable-dir")) s.durable_dir = *v;
    else if (auto v = flag(arg, "auth")) s.auth = *v;
    else if (auto v = flag(arg, "pipelines")) {
      s.pipelines.clear();
      std::stringstream list(*v);
      for (std::string item; std::getline(list, item, ',');) s.pipelines.push_back(std::stoi(item));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      std::exit(2);
    }
  }
  return s;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// redis-server on `port`: in memory only, or, given a folder, logging every write there and
// syncing the log before it answers. Stopped (SIGTERM to the pid it started) on destruction.
class RedisServerProcess {
 public:
  RedisServerProcess(int port, const std::string& durable_dir) : port_(port), process_(arguments(port, durable_dir)) {}
  // Waits until the server answers PING, for at most ten seconds.
  bool ready() {
    for (int i = 0; i < 200 && process_.running(); ++i) {
      if (run_command(fmt::format("redis-cli -p {} PING 2>/dev/null", port_)) == "PONG\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static std::vector<std::string> arguments(int port, const std::string& durable_dir) {
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args = {"redis-server", "--port", port_text, "--bind", "127.0.0.1", "--save", "",
                                     "--daemonize", "no", "--logfile", "/dev/null"};
    if (durable_dir.empty()) {
      args.insert(args.end(), {"--appendonly", "no"});
    } else {
      std::filesystem::create_directories(durable_dir);
      args.insert(args.end(), {"--appendonly", "yes", "--appendfsync", "always", "--dir", durable_dir});
    }
    return args;
  }

  int port_;
  zududor::bench::ChildProcess process_;
};

struct Result {
  double rps = 0;
  double p50_ms = 0;
};

// One redis-benchmark run against `port`, its clients sending AUTH `auth` first unless it is
// empty. Its CSV lines: "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms",...
std::map<std::string, Result> benchmark(int port, const std::string& auth, int requests, int clients, int pipeline) {
  const std::string out = run_command(fmt::format("redis-benchmark -p {}{} -t set,get -n {} -c {} -P {} --csv 2>/dev/null",
                                                  port, auth.empty() ? "" : fmt::format(" -a '{}'", auth), requests,
                                                  clients, pipeline));
  std::map<std::string, Result> results;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) {
      if (cell.size() >= 2 && cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
      fields.push_back(cell);
    }
    if (fields.size() < 5 || fields[0] == "test") continue;
    results[fields[0]] = Result{std::stod(fields[1]), std::stod(fields[4])};
  }
  return results;
}

// The run with the median requests per second.
Result median(std::vector<Result> runs) {
  std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) { return a.rps < b.rps; });
  return runs[runs.size() / 2];
}

int serve(const Settings& s) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  RedisServerOptions options;
  options.io_threads = s.io_threads;
  RedisServer server(std::make_shared<MemoryKvOps>(), std::move(options));
  auto port = server.start(fmt::format("127.0.0.1:{}", s.serve_port));
  if (!port) {
    std::fprintf(stderr, "Error: %s\n", port.error().c_str());
    return 1;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zududor::logging::set_filter(zududor::logging::LevelFilter(zududor::logging::Level::Warn));
  const Settings s = parse(argc, argv);
  if (s.serve_port != 0) return serve(s);

  RedisServerOptions options;
  options.io_threads = s.io_threads;
  std::optional<RedisServer> in_process;
  int our_port = s.gateway_port;
  if (our_port == 0) {
    in_process.emplace(std::make_shared<MemoryKvOps>(), std::move(options));
    const auto port = in_process->start("127.0.0.1:0");
    if (!port) {
      std::fprintf(stderr, "cannot start the endpoint: %s\n", port.error().c_str());
      return 1;
    }
    our_port = *port;
  }
  const int redis_port = free_port();
  RedisServerProcess redis(redis_port, "");
  std::optional<RedisServerProcess> durable;
  int durable_port = 0;
  if (!s.durable_dir.empty()) {
    durable_port = free_port();
    durable.emplace(durable_port, s.durable_dir);
  }
  if (!redis.ready() || (durable && !durable->ready())) {
    std::fprintf(stderr, "redis-server did not start (is the redis-server package installed?)\n");
    return 1;
  }
  std::printf("%s\n", run_command("redis-server --version").c_str());
  std::printf("machine: %s", run_command("uptime").c_str());
  std::printf("redis-benchmark -t set,get -n %d -c %d, median of %d runs; ours: ", s.requests, s.clients, s.repeat);
  if (s.gateway_port != 0) {
    std::printf("the gateway's Redis endpoint on port %d in front of\n"
                "its cluster (writes replicated and persisted by the storage nodes)",
                s.gateway_port);
  } else {
    std::printf("the endpoint in this process over the in-memory\nmodel, %zu I/O threads", s.io_threads);
  }
  std::printf("; redis: redis-server without persistence");
  if (durable) {
    std::printf(";\ndurable: redis-server with appendonly yes, appendfsync always, data in %s.\n"
                "ratio: ours / durable for SET, ours / redis for GET",
                s.durable_dir.c_str());
  } else {
    std::printf(".\nratio: ours / redis");
  }
  std::printf("\n\n%-5s %-9s %14s %12s %14s %12s", "test", "pipeline", "ours rps", "ours p50", "redis rps", "redis p50");
  if (durable) std::printf(" %14s %12s", "durable rps", "durable p50");
  std::printf(" %7s\n", "ratio");
  // Warm-up: threads, connections and allocator caches of every server.
  std::vector<int> ports{our_port, redis_port};
  if (durable) ports.push_back(durable_port);
  const auto run = [&](int port, int requests, int pipeline) {
    return benchmark(port, port == our_port ? s.auth : "", requests, s.clients, pipeline);
  };
  for (const int port : ports) run(port, s.requests / 10, 1);
  for (const int pipeline : s.pipelines) {
    // Per test, the runs of each server in the order of `ports`.
    std::map<std::string, std::vector<std::vector<Result>>> runs;
    for (int r = 0; r < s.repeat; ++r) {
      for (std::size_t server = 0; server < ports.size(); ++server) {
        for (auto& [test, result] : run(ports[server], s.requests, pipeline)) {
          auto& per_server = runs[test];
          per_server.resize(ports.size());
          per_server[server].push_back(result);
        }
      }
    }
    for (const std::string test : {"SET", "GET"}) {
      const auto& per_server = runs[test];
      if (per_server.size() != ports.size() ||
          std::any_of(per_server.begin(), per_server.end(), [](const auto& r) { return r.empty(); })) {
        std::printf("%-5s %-9d (no result)\n", test.c_str(), pipeline);
        continue;
      }
      std::vector<Result> medians;
      for (const auto& server_runs : per_server) medians.push_back(median(server_runs));
      std::printf("%-5s %-9d", test.c_str(), pipeline);
      for (const Result& m : medians) std::printf(" %14.0f %10.3fms", m.rps, m.p50_ms);
      const Result& peer = durable && test == "SET" ? medians[2] : medians[1];
      std::printf(" %6.2fx\n", medians[0].rps / peer.rps);
    }
  }
  return 0;
}
